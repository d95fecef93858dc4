/*
 * Runs create_folders and ensure_private_folder on real directories and compares permissions and
 * exact error texts. The first makes missing levels, while the second judges a folder that already
 * exists. Each refused folder has a single thing wrong with it, so the text shows which check
 * refused it.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures/temp_dir.hpp"

namespace kyv::platform {
namespace {

namespace fs = std::filesystem;
using kyv::testing::TempDir;
using kyv::testing::write_file;

TEST(Folders, CreateFoldersMakesEveryMissingLevelPrivate) {
    TempDir tmp;
    ASSERT_TRUE(create_folders(tmp / "a/b/c").has_value());
    for (const char* level : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(fs::status(tmp / level).permissions(), fs::perms::owner_all) << level;
    EXPECT_TRUE(create_folders(tmp / "a/b").has_value());
    write_file(tmp / "file", "");
    // The error names the component in the way, "file", not the path asked for.
    EXPECT_EQ(create_folders(tmp / "file/x").error(),
              "could not use the folder " + (tmp / "file").string() + ": Not a directory");
}

TEST(Folders, PrivateFolderRefusesWhatAnotherUserCouldHavePlanted) {
    TempDir tmp;
    const fs::path open_folder = tmp / "open";
    fs::create_directory(open_folder);
    // Mode 0750: group read and search are enough to be refused, even without write.
    fs::permissions(open_folder,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(
        ensure_private_folder(open_folder).error(),
        "could not use the folder " + open_folder.string() + ": other users have access to it");

    fs::create_directory(tmp / "target", tmp.path());
    fs::permissions(tmp / "target", fs::perms::owner_all);
    // The target passes on its own below, so the link alone causes the refusal.
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    EXPECT_EQ(ensure_private_folder(tmp / "link").error(),
              "could not use the folder " + (tmp / "link").string() + ": it is a link");
    EXPECT_TRUE(ensure_private_folder(tmp / "target").has_value());

    // Skipping leaves the test here, after the checks that need no root have run.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
    const fs::path foreign = tmp / "foreign";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms::owner_all);
    // The mode stays 0700, leaving the owner as the only difference.
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    EXPECT_EQ(ensure_private_folder(foreign).error(),
              "could not use the folder " + foreign.string() + ": it belongs to another user");
}

}  // namespace
}  // namespace kyv::platform
