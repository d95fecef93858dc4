// Whole-file reads; atomic private writes: the mode, the replacement of an
// older file (however far it is flushed), and no temp file left behind when
// the write cannot happen.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"

namespace kyv::platform {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WriteFileAtomically, ReplacesTheFileWithTheModeAsked) {
    // What reaches the disk when differs; what readers see does not.
    for (const Durability durability :
         {Durability::Durable, Durability::FolderFlushedByCaller, Durability::ForThisRunOnly}) {
        SCOPED_TRACE(static_cast<int>(durability));
        testing::TempDir dir;
        const auto path = dir / "secret.json";
        testing::write_file(path, "old, longer content");
        ::chmod(path.c_str(), 0644);
        ASSERT_TRUE(write_file_atomically(path, "new", 0600, durability));
        EXPECT_EQ(testing::read_file(path), "new");
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
        EXPECT_TRUE(flush_folder(dir.path()));
    }
}

TEST(WriteFileAtomically, FailsLeavingNothingBehind) {
    testing::TempDir dir;
    // The target is a folder: the rename fails after the temp file was made.
    std::filesystem::create_directory(dir / "taken");
    testing::write_file(dir / "taken" / "inside", "x");
    auto written = write_file_atomically(dir / "taken", "new");
    ASSERT_FALSE(written);
    EXPECT_TRUE(
        written.error().starts_with("could not write " + (dir / "taken").string() + " (rename): "))
        << written.error();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    auto missing = write_file_atomically(dir / "no-such-folder" / "f", "new");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "could not write " + (dir / "no-such-folder" / "f").string() +
                                   " (create): No such file or directory");

    auto unflushed = flush_folder(dir / "no-such-folder");
    ASSERT_FALSE(unflushed);
    EXPECT_EQ(unflushed.error(), "could not write " + (dir / "no-such-folder").string() +
                                     " (open): No such file or directory");
}

TEST(ReadFile, WholeContentMissingAndErrors) {
    testing::TempDir dir;
    const std::string content("binary\0\r\ncontent", 16);
    testing::write_file(dir / "f", content);
    EXPECT_EQ(read_file(dir / "f"), content);
    EXPECT_EQ(read_file_if_present(dir / "f").value(), content);

    EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory");
    EXPECT_EQ(read_file_if_present(dir / "missing").value(), std::nullopt);
    EXPECT_EQ(read_file_if_present(dir / "missing" / "f").value(), std::nullopt);
    EXPECT_EQ(read_file_if_present(dir.path()).error(), "Is a directory");
}

// Writing without following a link: an exclusive new file, or a replaced one;
// a link or a folder at the path is never written through.
TEST(WriteFileNoFollow, CreatesOrReplacesButNeverFollowsALink) {
    testing::TempDir dir;
    const auto path = dir / "shot.png";
    ASSERT_TRUE(write_file_no_follow(path, "one", IfExists::Fail));
    EXPECT_EQ(mode_of(path), 0600u);
    auto again = write_file_no_follow(path, "two", IfExists::Fail);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "could not write " + path.string() + " (create): File exists");
    EXPECT_EQ(testing::read_file(path), "one");
    ASSERT_TRUE(write_file_no_follow(path, "2", IfExists::Replace));
    EXPECT_EQ(testing::read_file(path), "2");

    const auto victim = dir / "victim";
    testing::write_file(victim, "keep");
    const auto link = dir / "link.png";
    std::filesystem::create_symlink(victim, link);
    for (const auto if_exists : {IfExists::Fail, IfExists::Replace}) {
        EXPECT_FALSE(write_file_no_follow(link, "evil", if_exists));
    }
    EXPECT_EQ(testing::read_file(victim), "keep");
    std::filesystem::create_directory(dir / "folder");
    EXPECT_FALSE(write_file_no_follow(dir / "folder", "x", IfExists::Replace));
    auto missing = write_file_no_follow(dir / "nowhere" / "x.png", "x", IfExists::Fail);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().ends_with("No such file or directory")) << missing.error();
}

}  // namespace
}  // namespace kyv::platform
