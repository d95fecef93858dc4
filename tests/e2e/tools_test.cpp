// The machine tools in the real binary, given what a careless or hostile
// caller sends: strings with a NUL byte start no program and name no other
// file, a tree deeper than the process may hold descriptors is deleted while
// other calls are answered, and Kyv's own files stay where they are while it
// runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/build_paths.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "platform/image.hpp"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::string_literals;
using testing::KyvProcess;
using testing::TempDir;

// Everything below `folder`, as paths relative to it, sorted.
std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out.push_back(fs::relative(entry.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ToolsEndToEnd, AStringWithANulStartsNoProgramAndNamesNoOtherFile) {
    TempDir home;
    // "powershell" records its arguments when it starts.
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    fs::create_symlink(std::string(testing::fake_bin_dir()) + "/record_args", bin / "powershell");
    const fs::path started = home / "started";
    KyvProcess kyv(home.path(), {"/usr/bin/env", "PATH=" + bin.string(),
                                 "KYV_RECORD_ARGS_TO=" + started.string()});

    const fs::path root = home / ".config" / "kyv-agent" / "artifacts";
    fs::create_directories(root);
    const std::vector<std::uint8_t> rgba(3 * 2 * 4, 99);
    testing::write_file(root / "small.png",
                        *platform::encode_image(platform::ImageFormat::Png, {rgba, 3, 2}));
    const fs::path files = home / "files";
    fs::create_directories(files);
    testing::write_file(files / "a.txt", "a");
    const auto artifacts_before = tree_of(root);
    const auto files_before = tree_of(files);

    const std::string program = (bin / "powershell").string() + "\0x"s;
    const std::string image = (root / "small.png").string() + "\0zzz"s;
    const std::string text = (files / "a.txt").string() + "\0x"s;
    // Refused at the door, with the argument named.
    const auto nul = [](const char* key, const char* command, const char* where = "") {
        return "rejected invalid args `"s + key + "` for command `" + command + "`: " + where +
               "text contains a NUL character";
    };
    const struct {
        const char* command;
        json args;
        std::string reply;
    } cases[] = {
        {"run_powershell", {{"command", "a\0b"s}}, nul("command", "run_powershell")},
        {"run_powershell",
         {{"command", "Stop-Process -Name x\0 -WhatIf"s}},
         nul("command", "run_powershell")},
        {"process_launch", {{"appPathOrName", program}}, nul("appPathOrName", "process_launch")},
        {"image_verify", {{"path", image}}, nul("path", "image_verify")},
        {"image_upscale", {{"path", image}}, nul("path", "image_upscale")},
        {"fs_list_dir",
         {{"path", files.string() + "\0x"s}, {"extensionFilter", nullptr}},
         nul("path", "fs_list_dir")},
        {"fs_create_folder",
         {{"path", (files / "new").string() + "\0x"s}},
         nul("path", "fs_create_folder")},
        {"fs_move_files",
         {{"paths", json::array({text})}, {"destDir", (files / "moved").string()}},
         nul("paths", "fs_move_files", "item 0: ")},
        {"fs_move_files",
         {{"paths", json::array({(files / "a.txt").string()})},
          {"destDir", (files / "moved").string() + "\0x"s}},
         nul("destDir", "fs_move_files")},
        {"fs_delete_path", {{"path", text}}, nul("path", "fs_delete_path")},
        {"fs_exists", {{"path", text}}, nul("path", "fs_exists")},
        {"take_screenshot",
         {{"outPath", (files / "shot.png").string() + "\0x"s}},
         nul("outPath", "take_screenshot")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(kyv.call(c.command, c.args.dump()), c.reply);
    }
    EXPECT_FALSE(fs::exists(started));
    EXPECT_EQ(tree_of(root), artifacts_before);
    EXPECT_EQ(tree_of(files), files_before);

    // Without the NUL the same program starts, with its argument whole.
    EXPECT_EQ(kyv.call("run_powershell", R"({"command":"a b"})"), R"(resolved "")");
    EXPECT_EQ(testing::read_file(started), "-NoProfile\n-Command\na b\n");
}

// A chain of `depth` folders named "d" below `top`, made relative to each
// other (its paths are far longer than the system takes whole).
void make_deep_tree(const fs::path& top, int depth) {
    fs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
    }
    ::close(fd);
}

// Far more levels than the process may hold descriptors: the deletion keeps
// a bounded number open, so it finishes and the other calls go on meanwhile.
TEST(ToolsEndToEnd, ATreeFortyThousandFoldersDeepIsDeletedWhileOtherCallsAreAnswered) {
    constexpr unsigned kOpenFiles = 512;
    TempDir home;
    // In memory where the system offers it: on a disk that discards every
    // freed block, removing 40,000 folders takes over a minute whoever does it.
    std::error_code no_shm;
    const TempDir trees(fs::is_directory("/dev/shm", no_shm) ? fs::path("/dev/shm")
                                                             : fs::temp_directory_path());
    const fs::path top = trees / "deep";
    make_deep_tree(top, 40'000);
    KyvProcess kyv(home.path(), kOpenFiles);

    testing::KyvClient deletion(
        home.path(), {"call", "fs_delete_path", json{{"path", top.string()}}.dump()}, "deletion");
    int answered = 0;
    testing::wait_until(
        [&] {
            const std::string health = kyv.call("boot_health");
            EXPECT_TRUE(health.starts_with("resolved {")) << health;
            ++answered;
            return !deletion.out().empty();
        },
        // Some 14 s under the sanitizers alone, several times that on a busy machine.
        "the deep tree's deletion to answer", std::chrono::minutes(3));
    const auto run = deletion.wait();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "null\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_GE(answered, 1);
    EXPECT_TRUE(kyv.call("boot_health").starts_with("resolved {"));
}

// While Kyv runs, none of its files moves or goes through the file tools,
// however the path reaches them; the database is whole at the next start.
TEST(ToolsEndToEnd, KyvsOwnFilesNeitherMoveNorGoWhileItRuns) {
    TempDir home;
    fs::path data;
    {
        KyvProcess kyv(home.path());
        data = kyv.data_dir();
        ASSERT_EQ(kyv.call("set_context", R"({"key":"kept","value":"yes"})"), "resolved null");
        const fs::path keys = home / ".config" / "kyv-agent";
        fs::create_directories(keys / "providers");
        testing::write_file(keys / "providers" / "image.key", "k-1\n");
        fs::create_directory_symlink(data, home / "data-link");
        fs::create_directories(data / "sub");
        // Remote access makes its certificates when first asked.
        ASSERT_EQ(kyv.call_resolved("remote_status", json::object())["running"], true);
        const auto data_before = tree_of(data);

        const std::string inside_data = "it lies inside Kyv's data folder";
        const struct {
            std::string path;
            std::string why;
        } cases[] = {
            {(data / "kyv.db").string(), inside_data},
            {(data / "kyv.db-wal").string(), inside_data},
            {(data / "remote-ca-key.pem").string(), inside_data},
            {(data / "sub" / ".." / "kyv.db").string(), inside_data},
            {(home / "data-link" / "kyv.db").string(), inside_data},
            {(keys / "providers" / "image.key").string(),
             "it lies inside the folder of Kyv's keys"},
            {data.string(), "it is the root, home or data folder, or holds one"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(kyv.call("fs_move_files", json{{"paths", json::array({c.path})},
                                                     {"destDir", (home / "away").string()}}
                                                    .dump()),
                      "rejected PERMISSION_DENIED: cannot move '" + c.path + "': " + c.why);
            EXPECT_EQ(kyv.call("fs_delete_path", json{{"path", c.path}}.dump()),
                      "rejected PERMISSION_DENIED: cannot delete '" + c.path + "': " + c.why);
        }
        EXPECT_EQ(tree_of(data), data_before);
        EXPECT_EQ(testing::read_file(keys / "providers" / "image.key"), "k-1\n");
        EXPECT_TRUE(fs::is_empty(home / "away"));
        ASSERT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    KyvProcess again(home.path());
    EXPECT_EQ(again.call("get_context", R"({"key":"kept"})"), R"(resolved "yes")");
}

}  // namespace
}  // namespace kyv
