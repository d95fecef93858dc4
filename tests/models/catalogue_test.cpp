// The built-in catalogue, the model-name rule with its three refusal texts,
// and the marks of an installed model.
#include "models/catalogue.hpp"

#include <gtest/gtest.h>

namespace kyv::models::catalogue {
namespace {

// Joins the suggested models into one string, so that their order, roles and default marks are
// checked together, and compares the JSON of the last one. The name tests send candidates through
// valid_name, which trims them and returns either the name or a refusal quoting the trimmed text,
// with an ending chosen by the NameRefusal value. The last test derives the marks of an installed
// model from the settings and the names of the loaded models.
TEST(Catalogue, SixSuggestionsWithTheBuiltinDefaultsMarked) {
    std::string names;
    for (const auto& entry : suggested()) {
        names += entry.name + (entry.is_builtin_default ? "*" : "") + "/" +
                 std::string(to_string(entry.role)) + " ";
    }
    EXPECT_EQ(names,
              "qwen3:14b*/REASONING qwen3:8b/REASONING qwen3:4b/REASONING llama3.1:8b/REASONING "
              "qwen2.5vl:7b*/VISION llama3.2-vision:11b/VISION ");
    EXPECT_EQ(
        nlohmann::ordered_json(suggested().back()).dump(),
        R"({"name":"llama3.2-vision:11b","role":"VISION","purpose":"A second way to give Kyv eyes, )"
        R"(from another family. Larger than the one above.","isBuiltinDefault":false})");
    // Guards the text by its length in bytes, so an edit that changes the length needs a new
    // number here.
    EXPECT_EQ(kCatalogueCaveat.size(), 312U);
}

TEST(ModelName, AcceptsAndTrims) {
    // 1 + 127 = 128 characters, the longest name accepted; the refusal test uses 129.
    const std::string longest = "a" + std::string(127, 'b');
    // Trimming covers Unicode blanks such as U+00A0 and U+3000, not only ASCII ones.
    const struct {
        std::string candidate;
        std::string name;
    } cases[] = {
        {"qwen3:14b", "qwen3:14b"},
        {" \t\u00a0llama3.2-vision:11b\u3000\n", "llama3.2-vision:11b"},
        {"qwen3", "qwen3"},  // no tag needed
        {"library/Some_Model-1.5:Q4_K_M", "library/Some_Model-1.5:Q4_K_M"},
        {longest, longest},
    };
    for (const auto& c : cases) {
        const auto name = valid_name(c.candidate, NameRefusal::Short);
        ASSERT_TRUE(name) << c.candidate << ": " << name.error();
        EXPECT_EQ(*name, c.name);
    }
}

TEST(ModelName, RefusesWithTheTrimmedTextQuoted) {
    const std::string too_long = "a" + std::string(128, 'b');
    // Only the outer blanks go: " qwen 3 " is quoted as "qwen 3" and refused for the blank inside.
    // A candidate of nothing but blanks leaves empty quotes.
    const struct {
        std::string candidate;
        std::string quoted;
    } cases[] = {
        {too_long, too_long},
        {"-qwen3:14b", "-qwen3:14b"},
        {"  ", ""},
        {"", ""},
        {" qwen 3 ", "qwen 3"},
        {"qw\u00e9n", "qw\u00e9n"},
        {"qwen3;rm", "qwen3;rm"},
        {"qwen3\x01", "qwen3\x01"},
    };
    for (const auto& c : cases) {
        const auto name = valid_name(c.candidate, NameRefusal::Short);
        ASSERT_FALSE(name) << c.candidate;
        EXPECT_EQ(name.error(), "`" + c.quoted + "` is not a model name.");
    }
}

TEST(ModelName, ThreeFormsOfTheRefusal) {
    EXPECT_EQ(valid_name(" -x ", NameRefusal::Short).error(), "`-x` is not a model name.");
    EXPECT_EQ(valid_name(" -x ", NameRefusal::WithPattern).error(),
              "`-x` is not a model name. Ollama names look like `family:tag`.");
    EXPECT_EQ(
        valid_name(" -x ", NameRefusal::WithExample).error(),
        "`-x` is not a model name. Ollama names look like `family:tag`, for example `qwen3:14b`.");
}

TEST(Catalogue, InstalledEntryMarks) {
    settings::RuntimeSettings settings;
    settings.reasoning_model = "qwen3";  // a bare family: every tag fills it
    settings.vision_model = "qwen2.5vl:7b";
    reasoning::LocalModel model{"qwen3:8b", "8.2B", std::nullopt, 5'000'000'000};
    EXPECT_EQ(
        nlohmann::ordered_json(installed_entry(model, settings, {"qwen3:14b", "qwen3:8b"})).dump(),
        R"({"name":"qwen3:8b","sizeBytes":5000000000,"parameterSize":"8.2B","quantization":null,)"
        R"("isReasoningDefault":true,"isVisionDefault":false,"loaded":true})");

    // Being loaded needs the exact name. The bare "qwen3" fills every tag as a configured default,
    // but in the loaded list it does not stand for qwen3:8b.
    const auto other_tag_loaded = installed_entry(model, settings, {"qwen3:14b", "qwen3"});
    EXPECT_FALSE(other_tag_loaded.loaded);

    // With a full tag configured, another tag of the family is no longer the default.
    settings.reasoning_model = "qwen3:14b";
    EXPECT_FALSE(installed_entry(model, settings, {}).is_reasoning_default);
    EXPECT_TRUE(installed_entry({"qwen2.5vl:7b"}, settings, {}).is_vision_default);
}

}  // namespace
}  // namespace kyv::models::catalogue
