// Capture on a real X server (Xvfb with two RandR monitors) with fixture
// windows of known colours: the first display is the primary monitor and
// carries its id; a covered window is captured in its own colour and with
// its own alpha; a closed window is a text and no file; the window list and
// its titles; screenshots in the three formats; and no X display at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "environment/commands.hpp"
#include "environment/observation.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/image_decode.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/x11.hpp"

namespace kyv::environment::observation {
namespace {

using testing::FixtureWindow;
using testing::WindowSpec;

// Each test starts its own X server, puts a ScreenFacility on that server's display and places
// windows whose position, size and colour are known. The observation functions then capture
// through that facility and return either a record with the image path or an error text. The tests
// decode the written file and compare single pixels, read as 0xRRGGBBAA, with the fixture colours.
// The last test leaves this facility: it first uses one on a display that does not answer, then
// runs the commands in a child process whose DISPLAY it can change.
class X11CaptureTest : public ::testing::Test {
  protected:
    // The monitors split the 2880 pixel wide root without a gap: columns 0 to 1919 belong to the
    // first and 1920 to 2879 to the second.
    void SetUp() override {
        primary_ = x_.add_monitor("KYV-A", 0, 0, 1920, 1080, true);
        second_ = x_.add_monitor("KYV-B", 1920, 0, 960, 1080, false);
        screen_ = platform::make_x11_screen(x_.display());
    }

    // Pixels come from the file on disk, so a wrong path or a broken encoding fails a test just as
    // a wrong grab does.
    testing::Decoded read_capture(const Capture& capture) {
        return testing::decode_image(testing::read_file(capture.image_path));
    }

    // Members are destroyed in reverse order, so screen_ is gone before the server it talks to
    // stops. Keep x_ declared ahead of it.
    testing::Xvfb x_{2880, 1080};
    std::uint32_t primary_ = 0;
    std::uint32_t second_ = 0;
    std::unique_ptr<platform::ScreenFacility> screen_;
    testing::TempDir dir_;
};

TEST_F(X11CaptureTest, DisplaysAreTheMonitorsWithThePrimaryFirst) {
    // Red fills columns 100 to 399 and rows 200 to 349 of the first monitor.
    FixtureWindow red(x_.display(),
                      {.rgb = 0xFF0000, .x = 100, .y = 200, .width = 300, .height = 150});
    FixtureWindow green(x_.display(),
                        {.rgb = 0x00FF00, .x = 2000, .y = 10, .width = 50, .height = 50});

    // No display is named here, so the facility has to choose the primary one by itself.
    const auto first = capture_display(*screen_, dir_ / "c", "first");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->display, static_cast<std::int32_t>(primary_));
    EXPECT_EQ(first->width, 1920u);
    EXPECT_EQ(first->height, 1080u);
    const auto image = read_capture(*first);
    EXPECT_EQ(image.at(100, 200), 0xFF0000FFu);
    // The last pixel inside the window: 100 + 300 - 1 = 399 and 200 + 150 - 1 = 349. Column 400 is
    // already the black root, with opaque alpha.
    EXPECT_EQ(image.at(399, 349), 0xFF0000FFu);
    EXPECT_EQ(image.at(400, 200), 0x000000FFu);

    // The image has its origin at the monitor's own corner, not the root's. Green starts at root
    // column 2000, which is 2000 - 1920 = 80 here, so (90, 20) lies 10 pixels inside it both ways.
    const auto by_id =
        capture_display_png(*screen_, dir_ / "c", "second", static_cast<std::int32_t>(second_));
    ASSERT_TRUE(by_id) << by_id.error();
    EXPECT_EQ(by_id->display, static_cast<std::int32_t>(second_));
    EXPECT_EQ(by_id->width, 960u);
    EXPECT_EQ(read_capture(*by_id).at(90, 20), 0x00FF00FFu);

    // Only the file extension differs between the rounds. The sizes are compared and not the
    // colours, because JPEG does not keep exact pixel values.
    for (const char* name : {"shot.png", "shot.jpg", "shot.webp"}) {
        const std::string out = (dir_ / name).string();
        EXPECT_EQ(take_screenshot_on(*screen_, out), out);
        const auto shot = testing::decode_image(testing::read_file(out));
        EXPECT_EQ(shot.width, 1920u) << name;
        EXPECT_EQ(shot.height, 1080u) << name;
    }
}

TEST_F(X11CaptureTest, AWindowIsCapturedInItsOwnColourEvenWhenCovered) {
    FixtureWindow under(
        x_.display(),
        {.title = "Under", .rgb = 0x0000FF, .x = 10, .y = 10, .width = 120, .height = 80});
    // Created later, so it is stacked above and hides the whole of the first window, which ends at
    // column 129 and row 89.
    FixtureWindow over(
        x_.display(),
        {.title = "Over", .rgb = 0xFF0000, .x = 0, .y = 0, .width = 300, .height = 300});
    FixtureWindow glass(x_.display(), {.title = "Glass",
                                       .rgb = 0x204060,
                                       .alpha = 0x80,
                                       .x = 400,
                                       .y = 0,
                                       .width = 40,
                                       .height = 30});

    const auto covered =
        capture_window(*screen_, dir_ / "c", "under", capture_store::WindowTarget{under.id()});
    ASSERT_TRUE(covered) << covered.error();
    EXPECT_EQ(covered->window, "Under");
    EXPECT_EQ(covered->app, "x11_window");
    // A window capture belongs to no monitor, which the record shows as -1.
    EXPECT_EQ(covered->display, -1);
    EXPECT_EQ(covered->width, 120u);
    EXPECT_EQ(covered->height, 80u);
    const auto pixels = read_capture(*covered);
    EXPECT_EQ(pixels.at(0, 0), 0x0000FFFFu);
    // Coordinates are relative to the window, so the far corner of 120 by 80 is (119, 79). Red at
    // either corner would mean that the screen was read instead of the window.
    EXPECT_EQ(pixels.at(119, 79), 0x0000FFFFu);

    const auto argb =
        capture_window(*screen_, dir_ / "c", "glass", capture_store::WindowTarget{glass.id()});
    ASSERT_TRUE(argb) << argb.error();
    // The colour channels come back as the fixture gave them, with the alpha of 0x80 beside them
    // and not forced to opaque.
    EXPECT_EQ(read_capture(*argb).at(5, 5), 0x20406080u);

    const auto raw = print_window(*screen_, over.id());
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->width, 300u);
    // The raw buffer is in BGRA order, so opaque red is 00 00 FF FF. The channels are swapped only
    // on the way to an image file.
    EXPECT_EQ((std::vector<std::uint8_t>(raw->bgra.begin(), raw->bgra.begin() + 4)),
              (std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 0xFF}));

    // The id is taken before the close, so the capture asks for a handle that was valid a moment
    // ago. Neither title nor process can be read any more, hence the two "unknown" parts of the
    // text.
    const std::int64_t gone = under.id();
    under.close();
    const auto closed =
        capture_window(*screen_, dir_ / "c", "gone", capture_store::WindowTarget{gone});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(),
              "window capture for unknown window (unknown process): window no longer exists");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "c" / "gone.png"));

    // Zero is X's None, a negative number cannot be an X id, and 0x20000000 is the first value
    // above the 29 bits that X ids use.
    for (const std::int64_t handle :
         {std::int64_t{0}, std::int64_t{-1}, std::int64_t{0x20000000}}) {
        EXPECT_EQ(print_window(*screen_, handle).error(), "window no longer exists") << handle;
    }
}

TEST_F(X11CaptureTest, ListsViewableTitledWindowsWithTheirProcess) {
    const std::string long_title(600, 'x');
    // 510 units, then a character outside the BMP that takes two.
    const std::string astral = std::string(510, 'a') + "\xF0\x9F\x98\x80";
    FixtureWindow plain(x_.display(), {.title = "Plain"});
    FixtureWindow padded(x_.display(), {.title = "  padded  "});
    FixtureWindow long_one(x_.display(), {.title = long_title});
    FixtureWindow split(x_.display(), {.title = astral});
    // The title is set as WM_NAME in Latin-1, so the single byte E9 has to come back as the UTF-8
    // pair C3 A9.
    FixtureWindow legacy(x_.display(), {.title = "Legacy \xE9t\xE9", .title_as_wm_name = true});
    FixtureWindow untitled(x_.display(), {.title = std::nullopt});
    FixtureWindow blank(x_.display(), {.title = " \t "});
    FixtureWindow hidden(x_.display(), {.title = "Hidden", .mapped = false});

    std::map<std::int64_t, WindowEntry> listed;
    for (auto& entry : list_windows(*screen_)) listed[entry.handle] = entry;
    // A title is cut at 511 UTF-16 units. The astral one has 510 + 2 = 512, so the cut splits its
    // last character and the lone half reads as U+FFFD. An empty optional means that the window
    // must not be listed.
    const std::pair<const FixtureWindow*, std::optional<std::string>> cases[] = {
        {&plain, "Plain"},
        {&padded, "  padded  "},
        {&long_one, std::string(511, 'x')},
        {&split, std::string(510, 'a') + "\xEF\xBF\xBD"},
        {&legacy, "Legacy \xC3\xA9t\xC3\xA9"},
        {&untitled, std::nullopt},
        {&blank, std::nullopt},
        {&hidden, std::nullopt},
    };
    for (const auto& [window, title] : cases) {
        const auto found = listed.find(window->id());
        if (!title) {
            // The message is evaluated only when the check fails, and then found points at an
            // entry and not at end().
            EXPECT_EQ(found, listed.end()) << found->second.title;
            continue;
        }
        ASSERT_NE(found, listed.end()) << *title;
        EXPECT_EQ(found->second.title, *title);
        EXPECT_EQ(found->second.pid, static_cast<std::uint32_t>(window->pid()));
    }
    // Eight windows less the untitled, the blank and the unmapped one. The count also fails if the
    // list holds a window that the test did not create.
    EXPECT_EQ(listed.size(), 5u);

    // The capture reads the title the same way; an unmapped window has no pixels.
    const auto cut =
        capture_window(*screen_, dir_ / "c", "long", capture_store::WindowTarget{long_one.id()});
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->window, std::string(511, 'x'));
    // The hidden window is missing from the list, yet its title and process are still read for the
    // text; only the step that fetches its pixels fails.
    EXPECT_EQ(
        capture_window(*screen_, dir_ / "c", "hidden", capture_store::WindowTarget{hidden.id()})
            .error(),
        "window capture for Hidden (x11_window): XCompositeNameWindowPixmap failed");
}

// Every operation answers a text when there is no X server to talk to, and
// the commands answer through the dispatcher on the process's $DISPLAY.
TEST_F(X11CaptureTest, WithoutADisplayEveryCaptureIsATextAndTheCommandsFollowDisplay) {
    // Making the facility succeeds even with no server there; the failure appears in the calls on
    // it.
    const auto nothing = platform::make_x11_screen(":65000");
    const std::string no_server = "could not open the X display \":65000\"";
    EXPECT_EQ(capture_display(*nothing, dir_ / "c", "a").error(), no_server);
    EXPECT_EQ(
        capture_window(*nothing, dir_ / "c", "b", capture_store::WindowTarget{0x400001}).error(),
        "window capture for unknown window (unknown process): " + no_server);
    EXPECT_EQ(take_screenshot_on(*nothing, (dir_ / "x.png").string()).error(), no_server);
    // The list has no way to carry a text, so an unreachable display looks the same as one without
    // windows.
    EXPECT_TRUE(list_windows(*nothing).empty());

    const std::string out = (dir_ / "via-command.png").string();
    const std::string temp = dir_.path().string();
    const std::string display = x_.display();
    // Environment variables belong to the whole process, so the changes are made in a child and
    // cannot reach other tests. Each step has its own exit code, which tells the parent where it
    // stopped.
    const auto outcome = testing::run_in_child([&] {
        ::setenv("TMPDIR", temp.c_str(), 1);
        ::unsetenv("DISPLAY");
        testing::CommandHarness harness;
        // One pair in braces would make a two-element array, not an object.
        const nlohmann::json args = {{"outPath", out}};
        auto unset = harness.call("take_screenshot", args);
        if (testing::show(unset) != "rejected no X display: DISPLAY is not set") return 1;
        if (!list_windows(platform::x11_screen()).empty()) return 2;
        if (X11Capturer().capture_display(dir_ / "c", "d").error() !=
            "no X display: DISPLAY is not set")
            return 3;
        ::setenv("DISPLAY", display.c_str(), 1);
        // The same harness that was just refused now succeeds, so the earlier failure must not be
        // remembered once DISPLAY is set.
        if (const std::string shot = testing::show(harness.call("take_screenshot", args));
            shot != "resolved \"" + out + "\"") {
            std::fprintf(stderr, "take_screenshot: %s\n", shot.c_str());
            return 4;
        }
        if (testing::show(harness.call("env_capture_dir")) !=
            "resolved \"" + temp + "/kyv-observations\"")
            return 5;
        // Asking for the directory only names it; it must not be created by the question.
        if (std::filesystem::exists(temp + "/kyv-observations")) return 6;
        return 0;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    EXPECT_EQ(testing::decode_image(testing::read_file(out)).width, 1920u);
}

}  // namespace
}  // namespace kyv::environment::observation
