// The X11 key grabber on a real X server (Xvfb): what its sink hears of a
// grabbed combination pressed through XTest, and that an ungrab gives the
// combination back to the display.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/wait.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/x11_display.hpp"
#include "platform/x11_keys.hpp"

namespace kyv::platform {
namespace {

// What the grabber's thread reported, as "press 5 K" / "release 5 K".
class GrabbedKeyLog {
  public:
    KeyEventSink sink() {
        return [this](std::uint8_t modifiers, const std::string& key, bool pressed) {
            std::lock_guard lock(mutex_);
            lines_.push_back(
                fmt::format("{} {} {}", pressed ? "press" : "release", modifiers, key));
        };
    }
    // Counts what the grabber tells of its connection.
    KeysChangedSink changed() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++changes_;
        };
    }
    // Waits until the grabber has told `count` changes.
    void wait_for_changes(int count) {
        kyv::testing::wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                return changes_ >= count;
            },
            "the grabber to tell of its connection");
    }
    std::vector<std::string> wait_for(std::size_t count) {
        kyv::testing::wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                return lines_.size() >= count;
            },
            "the grabbed keys' events");
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
    int changes_ = 0;                 // guarded by mutex_
};

TEST(X11KeyGrabberTest, HearsPressAndReleaseAndGivesTheKeyBack) {
    kyv::testing::Xvfb xvfb(320, 240);
    GrabbedKeyLog log;
    auto grabber = make_x11_key_grabber(xvfb.display(), log.sink(), log.changed());
    ASSERT_TRUE(grabber) << grabber.error();
    log.wait_for_changes(1);  // opened
    const std::uint8_t ctrl_shift = kKeyCtrl | kKeyShift;
    ASSERT_TRUE((*grabber)->grab(ctrl_shift, "K", "CTRL+SHIFT+K"));
    ASSERT_TRUE((*grabber)->grab(kKeySuper, "F9", "SUPER+F9"));

    kyv::testing::press_keys(xvfb.display(), {"Shift_L", "Control_R", "k"});
    kyv::testing::press_keys(xvfb.display(), {"Super_L", "F9"});
    EXPECT_EQ(log.wait_for(4),
              (std::vector<std::string>{"press 5 K", "release 5 K", "press 8 F9", "release 8 F9"}));

    // Given back: another client may take it, and then it is refused to us.
    (*grabber)->ungrab(ctrl_shift, "K");
    kyv::testing::ForeignKeyGrab other(xvfb.display(), ctrl_shift, "k");
    EXPECT_EQ((*grabber)->grab(ctrl_shift, "K", "CTRL+SHIFT+K").error(),
              "CTRL+SHIFT+K is held by another program");
    EXPECT_TRUE((*grabber)->grab(kKeySuper, "F9", "SUPER+F9"));  // ours already: no clash
}

// A connection being opened to a display that never answers keeps no work
// on another connection waiting: the grabber's display answers its grab
// within the bound (5 s) while the opening still waits.
TEST(X11KeyGrabberTest, AnOpeningThatWaitsKeepsNoGrabWaiting) {
    kyv::testing::Xvfb xvfb(320, 240);
    GrabbedKeyLog log;
    auto grabber = make_x11_key_grabber(xvfb.display(), log.sink(), log.changed());
    ASSERT_TRUE(grabber) << grabber.error();
    log.wait_for_changes(1);  // opened
    auto silent = std::make_unique<kyv::testing::SilentDisplay>();
    auto opening = std::async(std::launch::async, [name = silent->display()] {
        auto display = x11_open_display(name);
        if (display) x11_close_display(*display);
        return display.has_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(opening.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    auto grabbed = std::async(std::launch::async, [&grabber] {
        return (*grabber)->grab(kKeyCtrl | kKeyShift, "J", "CTRL+SHIFT+J");
    });
    EXPECT_EQ(grabbed.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the grab waited for the opening";
    EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Refused by the listener going, the opening fails.
    silent.reset();
    EXPECT_FALSE(kyv::testing::wait_for_value(opening, "the opening to fail"));
    const auto grab = kyv::testing::wait_for_value(grabbed, "the grab");
    EXPECT_TRUE(grab) << grab.error();
}

// The display is opened on the grabber's own thread: a grab fails at once
// with why the keys wait, there being no display to open.
TEST(X11KeyGrabberTest, ADisplayThatCannotBeOpenedIsAnError) {
    GrabbedKeyLog log;
    auto grabber = make_x11_key_grabber(std::string("/nonexistent:0"), log.sink(), log.changed());
    ASSERT_TRUE(grabber) << grabber.error();
    log.wait_for_changes(1);
    EXPECT_EQ((*grabber)->grab(kKeyCtrl, "K", "CTRL+K").error(),
              "waiting for the X display: could not open the X display \"/nonexistent:0\"");
}

}  // namespace
}  // namespace kyv::platform
