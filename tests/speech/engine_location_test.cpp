// Where the engine is looked for, in real folders: which folders the
// environment names, which folder decides, the model's place, and the three
// statuses as the front end reads them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/env.hpp"
#include "fixtures/temp_dir.hpp"
#include "speech/whisper/engine_location.hpp"

namespace kyv::speech::whisper {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "x");
}

// ordered_json keeps keys in the order they were inserted, so the dumped text pins the key order
// as well as the values. The 16000 passed here shows up only in a READY status, as sampleRate.
std::string status_json(const EngineLocation& location) {
    return nlohmann::ordered_json(status_of(location, 16000)).dump();
}

// Each row lays out files, names its variables and states the whole status text. A READY text
// names no folder, so rows about which folder was chosen mostly leave the model out: MODEL_MISSING
// spells the folder in searchedIn.
TEST(Locate, FoldersFromTheEnvironmentAndWhichOneDecides) {
    const struct {
        std::string name;
        // Lays out files below the home folder and the tools folder; gives the
        // variables besides HOME.
        std::function<std::map<std::string, std::string>(const fs::path& home,
                                                         const fs::path& tools)>
            setup;
        // The expected status, with {home} for the home folder and {tools}.
        std::string status;
    } cases[] = {
        {"both files in Release",
         [](const fs::path& home, const fs::path&) {
             touch(home / ".kyv-tools/whisper/Release/whisper-cli");
             touch(home / ".kyv-tools/whisper/Release/ggml-base.en.bin");
             return std::map<std::string, std::string>{};
         },
         R"({"status":"READY","model":"ggml-base.en.bin","sampleRate":16000})"},
        {"executable without model in Release decides, though the parent has both",
         [](const fs::path& home, const fs::path&) {
             // The first folder holding whisper-cli settles the search. Release comes before its
             // parent, so the complete pair in the parent is not used and the missing model is
             // reported for Release.
             touch(home / ".kyv-tools/whisper/Release/whisper-cli");
             touch(home / ".kyv-tools/whisper/whisper-cli");
             touch(home / ".kyv-tools/whisper/ggml-base.en.bin");
             return std::map<std::string, std::string>{};
         },
         R"({"status":"MODEL_MISSING","searchedIn":"{home}/.kyv-tools/whisper/Release",)"
         R"("expectedModel":"ggml-base.en.bin"})"},
        {"only the deprecated build in Release",
         [](const fs::path& home, const fs::path&) {
             // With no whisper-cli in either folder, finding main changes the reason given, not
             // the outcome: the status stays UNAVAILABLE but names the deprecated build and its
             // folder.
             touch(home / ".kyv-tools/whisper/Release/main");
             return std::map<std::string, std::string>{};
         },
         R"({"status":"UNAVAILABLE","reason":"main in {home}/.kyv-tools/whisper/Release is the )"
         "deprecated build \u2014 it prints a warning and produces no transcript. whisper-cli "
         R"(is the one to use, and it is not there"})"},
        {"deprecated build in Release, both files in the parent",
         [](const fs::path& home, const fs::path&) {
             // Unlike a whisper-cli without its model, main does not settle the search. It is
             // passed over and the parent still answers READY.
             touch(home / ".kyv-tools/whisper/Release/main");
             touch(home / ".kyv-tools/whisper/whisper-cli");
             touch(home / ".kyv-tools/whisper/ggml-base.en.bin");
             return std::map<std::string, std::string>{};
         },
         R"({"status":"READY","model":"ggml-base.en.bin","sampleRate":16000})"},
        {"nothing anywhere",
         [](const fs::path&, const fs::path&) { return std::map<std::string, std::string>{}; },
         R"({"status":"UNAVAILABLE","reason":"whisper-cli was not found in )"
         R"({home}/.kyv-tools/whisper/Release, {home}/.kyv-tools/whisper"})"},
        {"a folder named whisper-cli is not the executable",
         [](const fs::path& home, const fs::path&) {
             // A directory is made where the file should be, with the model beside it, so only the
             // kind of the whisper-cli entry can cause the refusal.
             fs::create_directories(home / ".kyv-tools/whisper/Release/whisper-cli");
             touch(home / ".kyv-tools/whisper/Release/ggml-base.en.bin");
             return std::map<std::string, std::string>{};
         },
         R"({"status":"UNAVAILABLE","reason":"whisper-cli was not found in )"
         R"({home}/.kyv-tools/whisper/Release, {home}/.kyv-tools/whisper"})"},
        {"KYV_WHISPER_DIR alone is searched, even without the executable",
         [](const fs::path& home, const fs::path& tools) {
             // The home folder gets a complete install on purpose: falling back to it would answer
             // READY. The expected reason lists the tools folder alone.
             touch(home / ".kyv-tools/whisper/Release/whisper-cli");
             touch(home / ".kyv-tools/whisper/Release/ggml-base.en.bin");
             return std::map<std::string, std::string>{{"KYV_WHISPER_DIR", tools.string()}};
         },
         R"({"status":"UNAVAILABLE","reason":"whisper-cli was not found in {tools}"})"},
        {"blank KYV_WHISPER_DIR is ignored",
         [](const fs::path& home, const fs::path&) {
             // Only the executable is laid out, so the status has to name the folder it came from
             // and shows that the home folders were searched after all.
             touch(home / ".kyv-tools/whisper/whisper-cli");
             return std::map<std::string, std::string>{{"KYV_WHISPER_DIR", " \t"}};
         },
         R"({"status":"MODEL_MISSING","searchedIn":"{home}/.kyv-tools/whisper",)"
         R"("expectedModel":"ggml-base.en.bin"})"},
        {"relative KYV_WHISPER_DIR",
         [](const fs::path& home, const fs::path&) {
             touch(home / ".kyv-tools/whisper/whisper-cli");
             // A relative value is dropped like a blank one, and the search goes on to the home
             // folders instead of depending on the working directory.
             return std::map<std::string, std::string>{{"KYV_WHISPER_DIR", "whisper"}};
         },
         R"({"status":"MODEL_MISSING","searchedIn":"{home}/.kyv-tools/whisper",)"
         R"("expectedModel":"ggml-base.en.bin"})"},
        {"KYV_WHISPER_DIR not UTF-8",
         [](const fs::path& home, const fs::path& tools) {
             touch(home / ".kyv-tools/whisper/whisper-cli");
             // The byte 0xFF occurs nowhere in UTF-8. It is appended to an absolute path, so
             // neither the blank nor the relative rule explains why the value is dropped.
             return std::map<std::string, std::string>{
                 {"KYV_WHISPER_DIR", tools.string() + "\xff"}};
         },
         R"({"status":"MODEL_MISSING","searchedIn":"{home}/.kyv-tools/whisper",)"
         R"("expectedModel":"ggml-base.en.bin"})"},
        {"an empty USERPROFILE leaves no folder, whatever HOME holds",
         [](const fs::path& home, const fs::path&) {
             // The whisper-cli below HOME would be found if an empty USERPROFILE counted as unset.
             // Being set is enough for it to take precedence, and being empty it yields no folder.
             touch(home / ".kyv-tools/whisper/Release/whisper-cli");
             return std::map<std::string, std::string>{{"USERPROFILE", ""}};
         },
         R"({"status":"UNAVAILABLE","reason":"no directory to search for whisper-cli; set )"
         R"(KYV_WHISPER_DIR"})"},
        {"KYV_WHISPER_MODEL as an absolute path shows its file name",
         [](const fs::path&, const fs::path& tools) {
             // The model lies outside the folder of the executable, which an absolute path allows.
             // The status shows only ggml-small.bin, without the folders before it.
             touch(tools / "whisper-cli");
             touch(tools / "models/ggml-small.bin");
             return std::map<std::string, std::string>{
                 {"KYV_WHISPER_DIR", tools.string()},
                 {"KYV_WHISPER_MODEL", (tools / "models/ggml-small.bin").string()}};
         },
         R"({"status":"READY","model":"ggml-small.bin","sampleRate":16000})"},
        {"KYV_WHISPER_MODEL with a folder part is below the executable's folder",
         [](const fs::path&, const fs::path& tools) {
             // The model sits right beside the executable while the variable asks for
             // models/ggml-tiny.bin. Looking it up by file name alone would wrongly give READY;
             // expectedModel keeps the folder part.
             touch(tools / "whisper-cli");
             touch(tools / "ggml-tiny.bin");
             return std::map<std::string, std::string>{
                 {"KYV_WHISPER_DIR", tools.string()},
                 {"KYV_WHISPER_MODEL", "models/ggml-tiny.bin"}};
         },
         R"({"status":"MODEL_MISSING","searchedIn":"{tools}",)"
         R"("expectedModel":"models/ggml-tiny.bin"})"},
        {"blank KYV_WHISPER_MODEL means the default",
         [](const fs::path&, const fs::path& tools) {
             // Two spaces count as no name at all, so expectedModel falls back to
             // ggml-base.en.bin.
             touch(tools / "whisper-cli");
             return std::map<std::string, std::string>{{"KYV_WHISPER_DIR", tools.string()},
                                                       {"KYV_WHISPER_MODEL", "  "}};
         },
         R"({"status":"MODEL_MISSING","searchedIn":"{tools}","expectedModel":"ggml-base.en.bin"})"},
    };
    for (const auto& c : cases) {
        // Fresh folders for each row keep the files of one layout from deciding the next. They
        // must outlive the locate call below, which looks at the real disk.
        testing::TempDir home, tools;
        auto vars = c.setup(home.path(), tools.path());
        // The row's variables come first and emplace does not overwrite, so a row that sets its
        // own HOME would keep it.
        vars.emplace("HOME", home.path().string());
        std::string expected = c.status;
        // The real paths are known only now, so the placeholders are filled in here. The inner
        // loop replaces each occurrence, as {home} can appear twice in one status; it ends because
        // the inserted path does not contain the placeholder.
        for (const auto& [key, value] :
             {std::pair{"{home}", home.path().string()}, {"{tools}", tools.path().string()}})
            for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key))
                expected.replace(at, std::string_view(key).size(), value);
        // The nullopt says that no folder was given directly, which leaves the choice to the
        // variables.
        EXPECT_EQ(status_json(locate(std::nullopt, testing::env_from(vars))), expected) << c.name;
    }
}

TEST(Locate, AFolderGivenIsTheOnlyOneAndNoHomeMeansNoFolder) {
    testing::TempDir home, given;
    touch(home.path() / ".kyv-tools/whisper/whisper-cli");
    // Both variables point at the home folder, which has an executable below it, so the given
    // folder has to win over each of them.
    const auto env = testing::env_from(
        {{"HOME", home.path().string()}, {"KYV_WHISPER_DIR", home.path().string()}});
    // The given folder is empty and is still listed: search_dirs says where to look, not what is
    // there.
    EXPECT_EQ(search_dirs(given.path(), env), std::vector<fs::path>{given.path()});
    EXPECT_TRUE(search_dirs(std::nullopt, testing::env_from({})).empty());
    // A relative home yields no folder, the same rule as for a relative KYV_WHISPER_DIR.
    EXPECT_TRUE(home_dirs("relative/home").empty());
    // The order matters as much as the names, since the first folder with the executable decides.
    EXPECT_EQ(home_dirs("/home/op"), (std::vector<fs::path>{"/home/op/.kyv-tools/whisper/Release",
                                                            "/home/op/.kyv-tools/whisper"}));
}

TEST(ModelLabel, FileNameOrTheWholePath) {
    EXPECT_EQ(model_label("/models/ggml-base.en.bin"), "ggml-base.en.bin");
    // A path ending in a slash has an empty file name, so the whole path is shown rather than an
    // empty label.
    EXPECT_EQ(model_label("/models/"), "/models/");
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, and the dot after it cannot continue
    // one. The lone byte becomes U+FFFD, written EF BF BD, which keeps the label valid for JSON.
    EXPECT_EQ(model_label("/models/caf\xe9.bin"), "caf\xEF\xBF\xBD.bin");
}

}  // namespace
}  // namespace kyv::speech::whisper
