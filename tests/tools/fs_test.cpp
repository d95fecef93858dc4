// The file-system tools on real files in a temp folder: what they answer, the
// extension filter, how far a failing move gets, and what a deletion must
// never touch (link targets; the root, home and data folders).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/command_harness.hpp"
#include "fixtures/env.hpp"
#include "fixtures/temp_dir.hpp"
#include "tools/fs.hpp"

namespace kyv::tools {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Directory iteration has no promised order, so listings are compared sorted on both sides. The
// vector comes in by value, which leaves the caller's list as it was.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Existence is that of the link's target: a link to a folder answers true and one to a missing
// path false. The function returns a plain answer, so a path that cannot be resolved is also just
// false.
TEST(FsExists, FollowsLinksAndNeverFails) {
    TempDir dir;
    testing::write_file(dir / "file", "x");
    fs::create_symlink(dir / "missing", dir / "broken");
    fs::create_symlink(dir.path(), dir / "to-folder");
    EXPECT_TRUE(fs_exists((dir / "file").string()));
    EXPECT_TRUE(fs_exists(dir.path().string()));
    EXPECT_TRUE(fs_exists((dir / "to-folder").string()));
    EXPECT_FALSE(fs_exists((dir / "broken").string()));
    EXPECT_FALSE(fs_exists((dir / "missing").string()));
    // Here a regular file stands where a folder is needed, which the system reports as "not a
    // directory" and not as "not found"; the answer is still false.
    EXPECT_FALSE(fs_exists((dir / "file").string() + "/inside"));
    // The explicit length keeps the NUL and the x after it in the string. Handed on as a C string
    // it would end at /tmp, a folder that normally exists, and the answer would be wrongly true.
    EXPECT_FALSE(fs_exists(std::string("/tmp\0x", 6)));
}

TEST(FsListDir, ExtensionFilterTable) {
    TempDir dir;
    for (const char* name : {"a.TXT", "b.txt", ".txt", "notes.", "plain", "c.tx", "d.txt.bak"})
        testing::write_file(dir / name, "");
    // The filter looks at names alone, so a folder with a matching name is listed like a file.
    fs::create_directory(dir / "photos.txt");
    // File names are bytes and need not be UTF-8. The listing answers each ill-formed byte as
    // U+FFFD, so this name comes back changed, yet its intact extension still matches txt; in the
    // next name the bad byte is in the extension, and only the unfiltered listing has it.
    testing::write_file(dir / "bad\xff.txt", "");
    testing::write_file(dir / "e.t\xffxt", "");
    const std::string base = dir.path().string();
    // Turns bare names into the full paths the tool answers, sorted like the listing they are
    // compared with.
    auto in = [&](std::vector<std::string> names) {
        for (auto& n : names) n = base + "/" + n;
        return sorted(names);
    };

    const struct {
        std::optional<std::string> filter;
        std::vector<std::string> names;
    } cases[] = {
        {"txt", {"a.TXT", "b.txt", "photos.txt", "bad\xEF\xBF\xBD.txt"}},
        {"TxT", {"a.TXT", "b.txt", "photos.txt", "bad\xEF\xBF\xBD.txt"}},
        {".txt", {}},
        {"", {"notes."}},
        {"bak", {"d.txt.bak"}},
        {" txt", {}},
        {std::nullopt,
         {"a.TXT", "b.txt", ".txt", "notes.", "plain", "c.tx", "d.txt.bak", "photos.txt",
          "bad\xEF\xBF\xBD.txt", "e.t\xEF\xBF\xBDxt"}},
    };
    for (const auto& c : cases) {
        auto listed = fs_list_dir(base, c.filter);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(sorted(*listed), in(c.names)) << c.filter.value_or("(none)");
    }
    // A final separator is not doubled.
    EXPECT_EQ(fs_list_dir(base + "/", "bak").value(), std::vector{base + "/d.txt.bak"});
}

// An error is one string: a code, then the system's text and errno. Only some errno values have a
// code of their own; "not a directory" falls under the general TOOL_FAILURE.
TEST(FsListDir, FailuresAreToolErrors) {
    TempDir dir;
    testing::write_file(dir / "file", "x");
    EXPECT_EQ(fs_list_dir((dir / "missing").string(), std::nullopt).error(),
              "NOT_FOUND: No such file or directory (os error 2)");
    EXPECT_EQ(fs_list_dir((dir / "file").string(), std::nullopt).error(),
              "TOOL_FAILURE: Not a directory (os error 20)");
    fs::create_directory(dir / "closed");
    fs::permissions(dir / "closed", fs::perms::none);
    // Root passes over permission bits and could list the closed folder, so the check makes sense
    // for other users only.
    if (::geteuid() != 0) {
        EXPECT_EQ(fs_list_dir((dir / "closed").string(), std::nullopt).error(),
                  "PERMISSION_DENIED: Permission denied (os error 13)");
    }
}

TEST(FsMoveFiles, MovesInOrderAndAnswersTheNewPaths) {
    TempDir dir;
    testing::write_file(dir / "a.txt", "A");
    fs::create_directories(dir / "tree" / "inner");
    testing::write_file(dir / "tree" / "inner" / "f", "F");
    const std::string dest = (dir / "out" / "deep").string();
    // The name under the destination comes from the source path once its trailing "/./" is
    // dropped, so the folder arrives as dest/tree. The destination and its parent do not exist
    // yet; the move makes both.
    auto moved = fs_move_files({(dir / "a.txt").string(), (dir / "tree").string() + "/./"}, dest);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, (std::vector{dest + "/a.txt", dest + "/tree"}));
    EXPECT_EQ(testing::read_file(dir / "out" / "deep" / "a.txt"), "A");
    EXPECT_EQ(testing::read_file(dir / "out" / "deep" / "tree" / "inner" / "f"), "F");
    EXPECT_FALSE(fs::exists(dir / "a.txt"));

    // An empty list only makes the folder; a final separator is not doubled.
    EXPECT_EQ(fs_move_files({}, (dir / "empty").string()).value(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(dir / "empty"));
    testing::write_file(dir / "b", "B");
    EXPECT_EQ(fs_move_files({(dir / "b").string()}, dest + "/").value(), std::vector{dest + "/b"});
}

// A move of several paths is not undone as a whole. With the second source missing, the first
// stays at its new place, the third is not tried, and the caller gets the error without the list
// of what did move.
TEST(FsMoveFiles, StopsAtTheFirstFailureKeepingWhatMoved) {
    TempDir dir;
    testing::write_file(dir / "one", "1");
    testing::write_file(dir / "three", "3");
    const std::string dest = (dir / "dest").string();
    EXPECT_EQ(fs_move_files(
                  {(dir / "one").string(), (dir / "two").string(), (dir / "three").string()}, dest)
                  .error(),
              "NOT_FOUND: No such file or directory (os error 2)");
    EXPECT_EQ(testing::read_file(dir / "dest" / "one"), "1");
    EXPECT_FALSE(fs::exists(dir / "one"));
    EXPECT_EQ(testing::read_file(dir / "three"), "3");
    EXPECT_FALSE(fs::exists(dir / "dest" / "three"));

    // None of these sources ends in a name that could be used under the destination. The counter
    // gives each its own folder, made0 to made4, so that the check below sees what this very call
    // created: the destination is made even though the source is then rejected.
    int n = 0;
    for (const char* source : {"/", "", ".", "x/..", "/.//"}) {
        const fs::path made = dir / ("made" + std::to_string(n++));
        EXPECT_EQ(fs_move_files({source}, made.string()).error(),
                  "INVALID_STATE: invalid source path")
            << source;
        EXPECT_TRUE(fs::is_directory(made)) << source;
    }

    // The destination cannot be made: nothing moves.
    testing::write_file(dir / "blocker", "");
    // The parent of the wanted folder is a regular file, so creating the destination fails before
    // a source is touched.
    EXPECT_EQ(fs_move_files({(dir / "three").string()}, (dir / "blocker" / "sub").string()).error(),
              "TOOL_FAILURE: Not a directory (os error 20)");
    EXPECT_TRUE(fs::exists(dir / "three"));
}

// A target that exists is an error and both sides keep their content. POSIX rename would silently
// replace the file, so the refusal has to come from the move itself.
TEST(FsMoveFiles, NeverReplacesAnExistingTarget) {
    TempDir dir;
    fs::create_directory(dir / "dest");
    testing::write_file(dir / "f", "new");
    testing::write_file(dir / "dest" / "f", "old");
    EXPECT_EQ(fs_move_files({(dir / "f").string()}, (dir / "dest").string()).error(),
              "INVALID_STATE: File exists (os error 17)");
    EXPECT_EQ(testing::read_file(dir / "f"), "new");
    EXPECT_EQ(testing::read_file(dir / "dest" / "f"), "old");
    // Nor an empty folder of the name, which a plain rename would replace.
    fs::create_directories(dir / "d");
    fs::create_directories(dir / "dest" / "d");
    EXPECT_EQ(fs_move_files({(dir / "d").string()}, (dir / "dest").string()).error(),
              "INVALID_STATE: File exists (os error 17)");
    EXPECT_TRUE(fs::is_directory(dir / "d"));
}

// Creating is idempotent for folders: one that exists, and even the empty path, count as success.
// A regular file in the way is an error, worded differently when it is the last part of the path
// (File exists) and when it is a parent (Not a directory).
TEST(FsCreateFolder, CreatesParentsAndAcceptsWhatExists) {
    TempDir dir;
    EXPECT_TRUE(fs_create_folder((dir / "a" / "b" / "c").string() + "/"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs_create_folder((dir / "a").string()));
    EXPECT_TRUE(fs_create_folder(""));
    testing::write_file(dir / "file", "");
    EXPECT_EQ(fs_create_folder((dir / "file").string()).error(),
              "INVALID_STATE: File exists (os error 17)");
    EXPECT_EQ(fs_create_folder((dir / "file" / "sub").string()).error(),
              "TOOL_FAILURE: Not a directory (os error 20)");
    EXPECT_EQ(testing::read_file(dir / "file"), "");
}

// Gives each test a home and a data folder inside its own temp folder, with HOME pointing there.
// The guards work from the environment passed in, so the tests can aim at guarded folders without
// touching the real ones.
class FsDeletePath : public ::testing::Test {
  protected:
    FsDeletePath()
        : home(dir / "home"),
          data(home / ".local" / "share" / "com.vemar.kyv-agent"),
          env(testing::env_from({{"HOME", home.string()}})) {
        fs::create_directories(data);
        testing::write_file(data / "kyv.db", "db");
    }
    // Passes the path text on unchanged, a final separator included, since the tests depend on how
    // the path is spelled.
    Result<void> remove(const fs::path& path) { return delete_path(path.string(), env); }

    // The order of these members matters: home is built from dir, data from home and env from
    // home, and C++ initializes members in the order of declaration.
    TempDir dir;
    fs::path home;
    fs::path data;
    platform::EnvReader env;
};

// The tree holds one link to a folder and one to a file, both leading to keep. A recursion that
// followed the first would empty keep, which the file precious would show.
TEST_F(FsDeletePath, RemovesTreesWithoutFollowingLinks) {
    fs::create_directories(dir / "keep");
    testing::write_file(dir / "keep" / "precious", "p");
    fs::create_directories(dir / "tree" / "a" / "b");
    testing::write_file(dir / "tree" / "a" / "b" / "f", "");
    fs::create_directory_symlink(dir / "keep", dir / "tree" / "a" / "link");
    fs::create_symlink(dir / "keep" / "precious", dir / "tree" / "file-link");
    ASSERT_TRUE(remove(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(testing::read_file(dir / "keep" / "precious"), "p");

    // A link to a folder, named with or without a final separator, goes as a
    // link; its target stays whole.
    fs::create_directory_symlink(dir / "keep", dir / "to-keep");
    ASSERT_TRUE(remove((dir / "to-keep").string() + "/"));
    // symlink_status asks about the link itself; a plain exists would follow it and answer for the
    // folder behind it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "to-keep")));
    EXPECT_EQ(testing::read_file(dir / "keep" / "precious"), "p");

    ASSERT_TRUE(remove(dir / "keep" / "precious"));
    EXPECT_FALSE(fs::exists(dir / "keep" / "precious"));
}

// The message quotes the caller's text, not a normalized form, so "nope/./x/" keeps its dot and
// final separator. A link whose target is missing is reported as missing too.
TEST_F(FsDeletePath, MissingPathNamesThePathAsGiven) {
    EXPECT_EQ(fs_delete_path("nope/./x/").error(),
              "NOT_FOUND: cannot delete 'nope/./x/': path does not exist");
    fs::create_symlink(dir / "missing", dir / "broken");
    EXPECT_EQ(remove(dir / "broken").error(),
              "NOT_FOUND: cannot delete '" + (dir / "broken").string() + "': path does not exist");
}

// The guard must judge where a path leads, not how it is written: home/sub/.. is home, and
// home-link/sub/.. gets there through a link. It also looks upward, since deleting .local or the
// temp folder would take the data folder along.
TEST_F(FsDeletePath, RefusesTheRootHomeAndDataFoldersAndWhatHoldsThem) {
    fs::create_directories(home / "sub");
    fs::create_directory_symlink(home, dir / "home-link");
    const std::string refused = "': it is the root, home or data folder, or holds one";
    const std::vector<std::string> paths = {"/",
                                            "/.",
                                            "//",
                                            home.string(),
                                            home.string() + "/",
                                            (home / "sub" / "..").string(),
                                            (dir / "home-link").string() + "/sub/..",
                                            data.string(),
                                            (home / ".local").string(),
                                            dir.path().string()};
    for (const auto& path : paths) {
        EXPECT_EQ(delete_path(path, env).error(),
                  "PERMISSION_DENIED: cannot delete '" + path + refused)
            << path;
    }
    EXPECT_EQ(testing::read_file(data / "kyv.db"), "db");
    // What lies beside or below them is the operator's to delete, and so is
    // a link to them.
    ASSERT_TRUE(remove(home / "sub"));
    ASSERT_TRUE(remove(dir / "home-link"));
    EXPECT_TRUE(fs::is_directory(home));
}

// Kyv's own files: nothing inside the data folder or the key folder moves or
// goes, however the path reaches it; the operator's images in the key
// folder's artifacts do, and so does a link that merely leads there.
TEST_F(FsDeletePath, KyvsOwnFilesNeitherMoveNorGo) {
    // The key folder lies under .config and so apart from the data folder; each has its own
    // wording for a path inside it.
    const fs::path keys = home / ".config" / "kyv-agent";
    fs::create_directories(keys / "providers");
    fs::create_directories(keys / "artifacts");
    fs::create_directories(data / "sub");
    testing::write_file(keys / "providers" / "image.key", "k");
    fs::create_directory_symlink(data, dir / "data-link");
    fs::create_directory_symlink(keys, dir / "keys-link");
    // Not created here: the first move_files call makes it, although that call is refused.
    const fs::path away = dir / "away";
    const std::string inside_data = "it lies inside Kyv's data folder";
    const std::string inside_keys = "it lies inside the folder of Kyv's keys";
    // Each path is tried with both delete and move, which must give the same reason. The last rows
    // name a guarded folder itself or one that holds it, and get another reason than the paths
    // inside.
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {(data / "kyv.db").string(), inside_data},
        {(data / "sub").string(), inside_data},
        {(data / "sub" / ".." / "kyv.db").string(), inside_data},
        {(dir / "data-link" / "kyv.db").string(), inside_data},
        {(dir / "data-link" / "sub" / ".." / "kyv.db").string(), inside_data},
        {(keys / "providers").string(), inside_keys},
        {(dir / "keys-link" / "providers" / "image.key").string(), inside_keys},
        {keys.string(), "it is the folder of Kyv's keys, or holds it"},
        {(home / ".config").string(), "it is the folder of Kyv's keys, or holds it"},
        {data.string() + "/.", "it is the root, home or data folder, or holds one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(delete_path(c.path, env).error(),
                  "PERMISSION_DENIED: cannot delete '" + c.path + "': " + c.why);
        EXPECT_EQ(move_files({c.path}, away.string(), env).error(),
                  "PERMISSION_DENIED: cannot move '" + c.path + "': " + c.why);
    }
    EXPECT_EQ(testing::read_file(data / "kyv.db"), "db");
    EXPECT_EQ(testing::read_file(keys / "providers" / "image.key"), "k");
    // Shows that no refused move left anything behind. It also needs the folder to exist, because
    // is_empty throws on a missing path.
    EXPECT_TRUE(fs::is_empty(away));

    // The images are the operator's; links to the guarded folders go as links.
    testing::write_file(keys / "artifacts" / "image-0001.png", "png");
    // One image goes by its direct path and the other through keys-link, so the exception for
    // artifacts must hold after links are resolved, just as the refusals do.
    testing::write_file(keys / "artifacts" / "image-0002.png", "png");
    ASSERT_TRUE(move_files({(keys / "artifacts" / "image-0001.png").string()}, away.string(), env));
    ASSERT_TRUE(delete_path((dir / "keys-link" / "artifacts" / "image-0002.png").string(), env));
    EXPECT_TRUE(fs::is_empty(keys / "artifacts"));
    // Only the link changes place: away/data-link still leads to the data folder, and deleting it
    // there removes the link alone. The two reads at the end would fail if either step had
    // followed it.
    ASSERT_TRUE(move_files({(dir / "data-link").string()}, away.string(), env));
    ASSERT_TRUE(delete_path((away / "data-link").string(), env));
    ASSERT_TRUE(delete_path((dir / "keys-link").string(), env));
    EXPECT_EQ(testing::read_file(data / "kyv.db"), "db");
    EXPECT_EQ(testing::read_file(keys / "providers" / "image.key"), "k");
}

// Goes through the command names and JSON arguments instead of the C++ functions. A null filter
// means no filter, a command without a result resolves to null, and a failure rejects with the
// same text the function returns. The calls share f.md, so its deletion comes after the calls that
// need it.
TEST(FsCommands, ReplyAndRejectionThroughTheDispatcher) {
    TempDir dir;
    testing::write_file(dir / "f.md", "");
    testing::CommandHarness harness;
    using nlohmann::json;
    const std::string base = dir.path().string();
    EXPECT_EQ(testing::show(
                  harness.call("fs_list_dir", json{{"path", base}, {"extensionFilter", nullptr}})),
              "resolved " + json::array({base + "/f.md"}).dump());
    EXPECT_EQ(testing::show(harness.call("fs_exists", json{{"path", base + "/f.md"}})),
              "resolved true");
    EXPECT_EQ(testing::show(harness.call("fs_create_folder", json{{"path", base + "/f.md"}})),
              "rejected INVALID_STATE: File exists (os error 17)");
    EXPECT_EQ(testing::show(harness.call("fs_delete_path", json{{"path", base + "/f.md"}})),
              "resolved null");
    // The root has no name to move under, so this is INVALID_STATE, not the PERMISSION_DENIED that
    // deleting it gives.
    EXPECT_EQ(testing::show(harness.call(
                  "fs_move_files", json{{"paths", json::array({"/"})}, {"destDir", base + "/d"}})),
              "rejected INVALID_STATE: invalid source path");
}

}  // namespace
}  // namespace kyv::tools
