// What the help says of a record or an enumeration is what its reader reads:
// for every record argument of the table, a sample made from its shape (with
// and without its optional members, every variant, every word, nested shapes
// too) is accepted by the command's own argument reader, each required
// member left out is refused as missing, and a word or a tag the shape does
// not name is refused (a word accepted, where the shape says what becomes of
// other words; a member it does not name accepted where a record's shape
// says what becomes of that).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/command_table.hpp"
#include "fixtures/command_harness.hpp"

namespace kyv::app {
using namespace kyv::command;
namespace {

using kyv::testing::CommandHarness;
using nlohmann::json;

// A value of a member's type word.
json shape_sample_of_type(std::string_view type) {
    if (type == "text") return "x";
    if (type == "bool") return true;
    if (type == "i32" || type == "i64" || type == "u64") return 1;
    if (type == "f64") return 1.5;
    if (type == "list of text") return json::array({"x"});
    if (type == "map of f64") return json{{"x", 1.5}};
    ADD_FAILURE() << "no sample for the type word " << type;
    return nullptr;
}

json shape_sample(const ArgShape& shape, bool optional_too = true);

json member_sample(const MemberShape& member) {
    return member.shape != nullptr ? shape_sample(member.shape())
                                   : shape_sample_of_type(member.type);
}

json members_sample(const std::vector<MemberShape>& members, bool optional_too) {
    json out = json::object();
    for (const MemberShape& member : members)
        if (member.required || optional_too) out[std::string(member.key)] = member_sample(member);
    return out;
}

json shape_sample(const ArgShape& shape, bool optional_too) {
    if (!shape.variants.empty()) {
        json out = members_sample(shape.variants.front().members, optional_too);
        out[std::string(shape.tag_key)] = shape.variants.front().tag;
        return out;
    }
    if (!shape.members.empty()) return members_sample(shape.members, optional_too);
    return shape.words.empty() ? json("x") : json(shape.words.front());
}

// One value to read and what must come of it: accepted, or refused with a
// text that holds `refusal` ("" accepted; "*" any refusal).
struct ShapeCase {
    std::string what;
    json value;
    std::string refusal;
};

std::vector<ShapeCase> shape_cases(const ArgShape& shape);

// The cases of a record's members, on top of `base` (the whole sample).
void member_cases(const std::vector<MemberShape>& members, const json& base,
                  std::vector<ShapeCase>& out) {
    for (const MemberShape& member : members) {
        const std::string key(member.key);
        json without = base;
        without.erase(key);
        if (member.required)
            out.push_back({key + " left out", without, fmt::format("missing field `{}`", key)});
        else
            out.push_back({key + " left out", without, ""});
        if (member.shape == nullptr) continue;
        for (ShapeCase& inner : shape_cases(member.shape())) {
            json with = base;
            with[key] = std::move(inner.value);
            out.push_back({key + ": " + inner.what, std::move(with), inner.refusal});
        }
    }
}

std::vector<ShapeCase> shape_cases(const ArgShape& shape) {
    std::vector<ShapeCase> out;
    if (!shape.variants.empty()) {
        const std::string tag(shape.tag_key);
        for (const VariantShape& variant : shape.variants) {
            json base = members_sample(variant.members, true);
            base[tag] = variant.tag;
            out.push_back({std::string(variant.tag), base, ""});
            json required = members_sample(variant.members, false);
            required[tag] = variant.tag;
            out.push_back({std::string(variant.tag) + " without optional members", required, ""});
            member_cases(variant.members, base, out);
        }
        json unknown = shape_sample(shape);
        unknown[tag] = "no such variant";
        out.push_back({"an unknown variant", unknown, "*"});
        return out;
    }
    if (!shape.members.empty()) {
        const json base = shape_sample(shape);
        out.push_back({"every member", base, ""});
        out.push_back({"the required members", shape_sample(shape, false), ""});
        member_cases(shape.members, base, out);
        // A record that says what becomes of what it does not name takes that.
        if (!shape.others.empty()) {
            json more = base;
            more["no such member"] = json::array({1});
            out.push_back({"a member it does not name", std::move(more), ""});
        }
        return out;
    }
    for (const std::string_view word : shape.words) out.push_back({std::string(word), word, ""});
    out.push_back({"an unknown word", "no such word", shape.others.empty() ? "*" : ""});
    return out;
}

// Well-typed values of the other arguments.
json plain_sample(const ArgSpec& arg) {
    switch (arg.type) {
        case ArgType::Text:
        case ArgType::OptText:
            return arg.shape != nullptr ? shape_sample(arg.shape()) : json("x");
        case ArgType::Bool:
        case ArgType::OptBool:
            return true;
        case ArgType::U32:
        case ArgType::OptU32:
        case ArgType::U64:
        case ArgType::OptU64:
        case ArgType::I64:
        case ArgType::OptI64:
            return 1;
        case ArgType::F64:
            return 1.5;
        case ArgType::TextList:
        case ArgType::OptTextList:
            return json::array({"x"});
        case ArgType::NumberMap:
        case ArgType::OptNumberMap:
            return shape_sample_of_type("map of f64");
        case ArgType::Object:
        case ArgType::OptObject:
            return json::object();
        case ArgType::Record:
            return shape_sample(arg.shape());
        case ArgType::RecordList:
            return json::array({shape_sample(arg.shape())});
    }
    return nullptr;
}

TEST(CommandShapes, EveryRecordOfTheTableReadsAsItsShapeSays) {
    CommandHarness harness;
    std::size_t records = 0;
    for (const CommandRow& row : command_rows()) {
        json args = json::object();
        for (std::size_t i = 0; i < row.arg_count; ++i)
            args[std::string(row.args[i].key)] = plain_sample(row.args[i]);
        for (std::size_t i = 0; i < row.arg_count; ++i) {
            const ArgSpec& arg = row.args[i];
            if (arg.type != ArgType::Record && arg.type != ArgType::RecordList) {
                if (arg.shape != nullptr) {
                    EXPECT_FALSE(arg.shape().words.empty() && arg.shape().others.empty())
                        << arg.key;
                }
                continue;
            }
            ++records;
            ASSERT_NE(arg.shape, nullptr) << row.name << " " << arg.key;
            EXPECT_EQ(arg.record, arg.shape().name) << row.name;
            for (const ShapeCase& c : shape_cases(arg.shape())) {
                SCOPED_TRACE(
                    fmt::format("{} {}: {} = {}", row.name, arg.key, c.what, c.value.dump()));
                json call = args;
                call[std::string(arg.key)] =
                    arg.type == ArgType::Record ? c.value : json::array({c.value});
                const auto answers = harness.run(row, shell::Payload(call), row.probe);
                ASSERT_EQ(answers.size(), 1u);
                const std::string shown = testing::show(answers[0]);
                if (c.refusal.empty())
                    EXPECT_TRUE(shown.starts_with("resolved [")) << shown;
                else if (c.refusal == "*")
                    EXPECT_TRUE(shown.starts_with("rejected invalid args `")) << shown;
                else
                    EXPECT_NE(shown.find(c.refusal), std::string::npos) << shown;
            }
        }
    }
    EXPECT_GT(records, 0u);
}

}  // namespace
}  // namespace kyv::app
