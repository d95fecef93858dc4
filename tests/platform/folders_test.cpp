#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures/temp_dir.hpp"
#include "platform/env.hpp"

namespace kyv::platform {
namespace {

namespace fs = std::filesystem;
using kyv::testing::TempDir;
using kyv::testing::write_file;

TEST(Env, PathVariablesMustBeAbsolute) {
    const EnvReader env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "ABS") return "/srv/data";
        if (name == "REL") return "srv/data";
        if (name == "EMPTY") return "";
        if (name == "TMPDIR") return "/var/tmp";
        return std::nullopt;
    };
    EXPECT_EQ(absolute_path_var(env, "ABS"), fs::path("/srv/data"));
    EXPECT_EQ(absolute_path_var(env, "REL"), std::nullopt);
    EXPECT_EQ(absolute_path_var(env, "EMPTY"), std::nullopt);
    EXPECT_EQ(absolute_path_var(env, "UNSET"), std::nullopt);
    EXPECT_EQ(temp_folder(env), fs::path("/var/tmp"));
    EXPECT_EQ(temp_folder([](std::string_view) { return std::optional<std::string>("tmp"); }),
              fs::path("/tmp"));
}

TEST(Folders, CreateFoldersMakesEveryMissingLevelPrivate) {
    TempDir tmp;
    ASSERT_TRUE(create_folders(tmp / "a/b/c").has_value());
    for (const char* level : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(fs::status(tmp / level).permissions(), fs::perms::owner_all) << level;
    EXPECT_TRUE(create_folders(tmp / "a/b").has_value());
    write_file(tmp / "file", "");
    EXPECT_EQ(create_folders(tmp / "file/x").error(),
              "could not use the folder " + (tmp / "file").string() + ": Not a directory");
}

TEST(Folders, PrivateFolderRefusesWhatAnotherUserCouldHavePlanted) {
    TempDir tmp;
    const fs::path open_folder = tmp / "open";
    fs::create_directory(open_folder);
    fs::permissions(open_folder,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(
        ensure_private_folder(open_folder).error(),
        "could not use the folder " + open_folder.string() + ": other users have access to it");

    fs::create_directory(tmp / "target", tmp.path());
    fs::permissions(tmp / "target", fs::perms::owner_all);
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    EXPECT_EQ(ensure_private_folder(tmp / "link").error(),
              "could not use the folder " + (tmp / "link").string() + ": it is a link");
    EXPECT_TRUE(ensure_private_folder(tmp / "target").has_value());

    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
    const fs::path foreign = tmp / "foreign";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    EXPECT_EQ(ensure_private_folder(foreign).error(),
              "could not use the folder " + foreign.string() + ": it belongs to another user");
}

}  // namespace
}  // namespace kyv::platform
