// Capture on a scripted screen facility: which display a number chooses and
// what the capture then carries, the window capture's texts and pixel
// handling, the private capture folder and its exclusive files, and
// take_screenshot's answers. The real X server is in x11_capture_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "environment/observation.hpp"
#include "fixtures/image_decode.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/screen.hpp"

namespace kyv::environment::observation {
namespace {

using platform::DisplayInfo;
using platform::WindowPixels;

// A screen whose answers the test sets. A display's pixels are all the low
// byte of its id, so a picture tells which display it came from.
class ScriptedScreen final : public platform::ScreenFacility {
  public:
    // A test may store a failure here as well as a list. The initial empty list is itself a
    // success, so it stands for a facility that answers but has no display.
    Result<std::vector<DisplayInfo>> list = std::vector<DisplayInfo>{};
    std::optional<std::string> title;
    std::optional<std::uint32_t> pid;
    // Starts as a failure, so a window capture yields pixels only after a test has set them.
    Result<WindowPixels> pixels = fail(std::string(platform::kWindowGone));

    Result<std::vector<DisplayInfo>> displays() override { return list; }
    // The buffer holds width * height * 4 equal bytes, 160 for the 10x4 display. Widening to
    // size_t first keeps the product out of 32-bit arithmetic.
    Result<platform::RgbaImage> capture(const DisplayInfo& display) override {
        const auto byte = static_cast<std::uint8_t>(display.id & 0xFF);
        return platform::RgbaImage{.rgba = std::vector<std::uint8_t>(
                                       std::size_t{display.width} * display.height * 4, byte),
                                   .width = display.width,
                                   .height = display.height};
    }
    // The window number is ignored here and in the next two methods, so the 42 the tests pass
    // carries no meaning.
    std::optional<std::string> window_title(std::int64_t) override { return title; }
    std::optional<std::uint32_t> window_pid(std::int64_t) override { return pid; }
    Result<WindowPixels> window_pixels(std::int64_t) override { return pixels; }
    std::vector<platform::WindowInfo> windows() override { return {}; }
};

// Widths count up from 10 in list order while the height stays 4. With ids 7 and 1 the first
// display is 10 wide and the second 11, so a picture's width tells its position as its bytes tell
// its id.
std::vector<DisplayInfo> displays_with(std::initializer_list<std::uint32_t> ids) {
    std::vector<DisplayInfo> out;
    std::uint32_t width = 10;
    for (const auto id : ids) out.push_back({.id = id, .width = width++, .height = 4});
    return out;
}

// lstat reports on a link itself, not on its target. The mask drops the file type bits, and a path
// that can't be read gives 0, which equals neither mode the tests expect.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder that was never created counts as empty. Without this check directory_iterator would
// throw, and a refused capture may leave no folder at all.
std::size_t files_in(const std::filesystem::path& folder) {
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(CaptureDisplay, ChoosesByIdentifierThenPositionAndCarriesTheIdentifier) {
    struct Case {
        std::vector<DisplayInfo> displays;
        std::int32_t number;
        std::optional<std::int32_t> display;  // the captured display's id, read as signed
        std::string error;
    };
    // -1 takes the first display. With ids 7 and 9, the number 7 matches an id, while 1 matches
    // none and so takes position 1, counted from 0, which is id 9. With no displays, -1 has an
    // error text of its own. A nullopt display marks a row that must fail.
    const Case cases[] = {
        {displays_with({7, 1}), -1, 7, ""},
        {displays_with({7, 1}), 1, 1, ""},
        {displays_with({7, 9}), 1, 9, ""},
        {displays_with({7, 9}), 7, 7, ""},
        {displays_with({0xFFFFFFFE}), -1, -2, ""},
        {displays_with({7}), 1, std::nullopt, "no display with id/index 1"},
        {{}, 0, std::nullopt, "no display with id/index 0"},
        {{}, -1, std::nullopt, "no display found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "number " << c.number << " of " << c.displays.size());
        // Each row needs its own folder: they all write "cap1", and an existing file of that name
        // makes a capture fail.
        testing::TempDir dir;
        const auto folder = dir / "captures";
        ScriptedScreen screen;
        screen.list = c.displays;
        const auto got = capture_display_png(screen, folder, "cap1", c.number);
        if (!c.display) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
            EXPECT_EQ(files_in(folder), 0u);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->display, *c.display);
        // The result is dereferenced unchecked, so a row that expects success must name an id from
        // its own list. The signed cast lets -2 find 0xFFFFFFFE.
        const auto& chosen = *std::find_if(c.displays.begin(), c.displays.end(), [&](auto& d) {
            return static_cast<std::int32_t>(d.id) == *c.display;
        });
        EXPECT_EQ(got->width, chosen.width);
        EXPECT_EQ(got->height, 4u);
        EXPECT_EQ(got->app, std::nullopt);
        EXPECT_EQ(got->window, std::nullopt);
        EXPECT_EQ(got->image_path, (folder / "cap1.png").string());
        const auto decoded = testing::decode_image(testing::read_file(got->image_path));
        EXPECT_EQ(decoded.width, chosen.width);
        const auto byte = chosen.id & 0xFF;
        // The scripted byte fills alpha too, so id 7 must decode as 0x07070707. Any change to a
        // channel on the way through the PNG would show.
        EXPECT_EQ(decoded.at(0, 0), byte << 24 | byte << 16 | byte << 8 | byte);
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(mode_of(got->image_path), 0600u);
        EXPECT_EQ(files_in(folder), 1u);
    }
}

TEST(CaptureDisplay, NeverWritesThroughAPlantedFileOrFolderLink) {
    testing::TempDir dir;
    ScriptedScreen screen;
    screen.list = displays_with({1});
    const auto folder = dir / "captures";
    ASSERT_TRUE(capture_display(screen, folder, "same"));
    // Same name, same folder: the second capture has to fail rather than replace the first
    // picture. Only the end of the message is compared, which is the system's text for EEXIST.
    const auto again = capture_display(screen, folder, "same");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().ends_with("File exists")) << again.error();

    // A link where the capture folder should be is refused, not followed.
    const auto elsewhere = dir / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    // The link leads to a real, writable folder, so a capture that followed it would succeed and
    // leave a file in elsewhere.
    std::filesystem::create_directory_symlink(elsewhere, dir / "linked");
    EXPECT_FALSE(capture_display(screen, dir / "linked", "x"));
    EXPECT_EQ(files_in(elsewhere), 0u);
}

TEST(CaptureWindow, FailureTextsNameWhatCouldBeRead) {
    // The test's own process is certainly running, so its name can be read and dereferenced at
    // once.
    const std::string me = *process_name(static_cast<std::uint32_t>(::getpid()));
    struct Case {
        std::optional<std::string> title;
        std::optional<std::uint32_t> pid;
        std::string failure;
        std::string error;
    };
    // Title and process fall back separately, to "unknown window" and "unknown process". Pid 0 has
    // no name, so it reads the same as a missing pid. The facility's own text follows the last
    // colon unchanged.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "window no longer exists",
         "window capture for unknown window (unknown process): window no longer exists"},
        {"Editor", static_cast<std::uint32_t>(::getpid()), "XCompositeNameWindowPixmap failed",
         "window capture for Editor (" + me + "): XCompositeNameWindowPixmap failed"},
        {"Editor", 0, "could not read window size",
         "window capture for Editor (unknown process): could not read window size"},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        ScriptedScreen screen;
        screen.title = c.title;
        screen.pid = c.pid;
        screen.pixels = fail(c.failure);
        const auto got =
            capture_window(screen, dir / "captures", "w", capture_store::WindowTarget{42});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
        // A failed pixel read must not leave even the capture folder behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "captures"));
    }
}

TEST(CaptureWindow, WritesTheWindowPixelsAsRgbaWithTheirAlpha) {
    testing::TempDir dir;
    ScriptedScreen screen;
    // The outer spaces are deliberate: the title has to come back untrimmed.
    screen.title = "  Notes  ";
    screen.pid = static_cast<std::uint32_t>(::getpid());
    // Two pixels: blue, green, red, alpha.
    screen.pixels = WindowPixels{
        .bgra = {0x30, 0x20, 0x10, 0x40, 0xFF, 0x00, 0x00, 0xFF}, .width = 2, .height = 1};
    const auto got = capture_window(screen, dir / "c", "w1", capture_store::WindowTarget{42});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->window, "  Notes  ");
    EXPECT_EQ(got->app, process_name(static_cast<std::uint32_t>(::getpid())));
    // A window capture belongs to no display, which the result shows as -1.
    EXPECT_EQ(got->display, -1);
    EXPECT_EQ(got->width, 2u);
    const auto decoded = testing::decode_image(testing::read_file(got->image_path));
    // Blue and red change places: bytes 30 20 10 40 become red 10, green 20, blue 30, alpha 40.
    // The colours are not scaled by the alpha. The second pixel, FF 00 00 FF, is opaque blue.
    EXPECT_EQ(decoded.at(0, 0), 0x10203040u);
    EXPECT_EQ(decoded.at(1, 0), 0x0000FFFFu);

    // Fewer bytes than the dimensions claim.
    screen.pixels = WindowPixels{.bgra = std::vector<std::uint8_t>(12), .width = 2, .height = 2};
    // A 2x2 picture needs 16 bytes and only 12 are given. The folder exists already from the first
    // capture, so the check below looks for the file alone.
    const auto short_buffer =
        capture_window(screen, dir / "c", "w2", capture_store::WindowTarget{42});
    ASSERT_FALSE(short_buffer);
    EXPECT_EQ(short_buffer.error(), kBufferMismatch);
    EXPECT_FALSE(std::filesystem::exists(dir / "c" / "w2.png"));

    // A SCREEN target is a display capture.
    screen.list = displays_with({5, 6});
    // No display has id 1, so the number falls back to position 1, which is id 6.
    const auto display = capture_window(screen, dir / "c", "s", capture_store::ScreenTarget{1});
    ASSERT_TRUE(display) << display.error();
    EXPECT_EQ(display->display, 6);
}

TEST(TakeScreenshot, AnswersThePathOrWhyNot) {
    testing::TempDir dir;
    ScriptedScreen screen;
    // The scripted list is still empty here, a success without displays, and that has its own
    // error. The failed list set next must pass its text through unchanged.
    EXPECT_EQ(take_screenshot_on(screen, (dir / "a.png").string()).error(), kNoScreenFound);
    screen.list = fail(std::string("could not open the X display \":99\""));
    EXPECT_EQ(take_screenshot_on(screen, (dir / "a.png").string()).error(),
              "could not open the X display \":99\"");

    screen.list = displays_with({3, 4});
    const std::string out = (dir / "shot.png").string();
    // Unlike a capture into the private folder, a screenshot replaces a file that is already at
    // its path.
    testing::write_file(out, "an older file");
    EXPECT_EQ(take_screenshot_on(screen, out), out);
    EXPECT_EQ(testing::decode_image(testing::read_file(out)).width, 10u);  // the first display

    // The missing parent folder is not created, so the system's error for it comes back.
    const auto missing = take_screenshot_on(screen, (dir / "no" / "shot.png").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().ends_with("No such file or directory")) << missing.error();
    // An extension other than the accepted ones fails, and no file may be left under that name.
    const auto unknown = take_screenshot_on(screen, (dir / "shot.gif").string());
    ASSERT_FALSE(unknown);
    EXPECT_FALSE(std::filesystem::exists(dir / "shot.gif"));

    // A link at the target is not followed.
    testing::write_file(dir / "victim", "keep");
    std::filesystem::create_symlink(dir / "victim", dir / "link.png");
    EXPECT_FALSE(take_screenshot_on(screen, (dir / "link.png").string()));
    EXPECT_EQ(testing::read_file(dir / "victim"), "keep");
}

TEST(ProcessName, NamesRunningProcessesOnly) {
    // The expected name is that of the running test program, so renaming its build target breaks
    // this line. Pid 0 and 0xFFFFFFF0, far above the largest Linux pid, name no process.
    EXPECT_EQ(process_name(static_cast<std::uint32_t>(::getpid())), "test_environment");
    EXPECT_EQ(process_name(0), std::nullopt);
    EXPECT_EQ(process_name(0xFFFFFFF0u), std::nullopt);
    EXPECT_EQ(capture_folder().filename(), "kyv-observations");
    EXPECT_EQ(backend_name(), "x11");
}

}  // namespace
}  // namespace kyv::environment::observation
