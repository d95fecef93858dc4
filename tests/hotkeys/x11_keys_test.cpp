// Hotkeys on a real X server (Xvfb): the registry sits on the X11 key
// grabber, keys are pressed through XTest and another client's grab is real.
#include <gtest/gtest.h>

#include <string>

#include "app/app_config.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/xvfb.hpp"
#include "hotkeys/hotkey_states.hpp"
#include "platform/x11_keys.hpp"

namespace kyv::hotkeys {
namespace {

using kyv::testing::CommandHarness;
using kyv::testing::ForeignKeyGrab;
using kyv::testing::press_keys;
using kyv::testing::SchemaDb;
using kyv::testing::show;
using kyv::testing::Xvfb;
using nlohmann::json;
using overlay::OverlayMode;

// The display name is captured by value, so the factory can outlive the argument; the display is
// only opened when the factory is called. A failure is recorded with EXPECT, since ASSERT cannot
// be used in a lambda that returns a value, and the caller then gets a null grabber.
shell::SystemKeysFactory x11_keys_on(const std::string& display) {
    return [display](platform::KeyEventSink sink,
                     platform::KeysChangedSink changed) -> std::unique_ptr<platform::KeyGrabber> {
        auto grabber = platform::make_x11_key_grabber(display, std::move(sink), std::move(changed));
        EXPECT_TRUE(grabber) << grabber.error();
        return grabber ? std::move(*grabber) : nullptr;
    };
}

class X11HotkeysTest : public ::testing::Test {
  protected:
    // Ready once the grabber has opened the display (it tells that it can
    // take keys).
    X11HotkeysTest()
        : harness_(app::app_config(),
                   {shell::GlobalShortcutPlugin{registrar::on_shortcut,
                                                x11_keys_on(xvfb_.display()),
                                                [this](const shell::AppHandle&) { ++told_; }}}) {
        overlay_ = kyv::testing::manage_hotkey_states(harness_.handle(), tmp_.path());
        // Puts the default binding, CTRL+ALT+S for ToggleOverlay, into the file, so that
        // `register_all` has the one outcome the tests read at index 0.
        kyv::testing::seed_default_hotkey(tmp_.path());
        harness_.run_until([&] { return told_ > 0; }, "the grabber to open the display");
    }

    // Key presses reach the overlay through the X server and the event loop, so the mode does not
    // change by the time `press_keys` returns. The loop has to be run until it does.
    void wait_for_mode(OverlayMode mode) {
        harness_.run_until([&] { return overlay_->mode() == mode; },
                           "the overlay to reach " + std::string(overlay::to_string(mode)));
    }

    // The order of these members matters. The server must be up before the harness is built, since
    // the constructor passes on its display name, and `told_` must exist before a callback can
    // count in it. Destruction runs in reverse, so the harness goes before all three.
    Xvfb xvfb_{640, 480};
    int told_ = 0;  // on the event loop
    SchemaDb tmp_;
    CommandHarness harness_;
    overlay::OverlayState* overlay_ = nullptr;
};

TEST_F(X11HotkeysTest, RealKeyPressesToggleTheOverlayWhateverTheLockKeys) {
    ASSERT_EQ(registrar::register_all(harness_.handle(), tmp_.path())[0].debug(),
              R"(Registered { action: ToggleOverlay, combo: "CTRL+ALT+S" })");
    press_keys(xvfb_.display(), {"Control_L", "Alt_L", "s"});
    wait_for_mode(OverlayMode::Overlay);
    // X11 matches a grab against the exact modifier state, and Caps Lock adds a bit to it. A grab
    // for Ctrl+Alt alone would miss the next press, and the overlay would stay in Overlay mode
    // until the wait gives up.
    press_keys(xvfb_.display(), {"Caps_Lock"});  // Caps Lock is on from here
    press_keys(xvfb_.display(), {"Control_L", "Alt_L", "s"});
    wait_for_mode(OverlayMode::Normal);
}

TEST_F(X11HotkeysTest, AComboAnotherClientHoldsFailsWithItsReason) {
    const std::string held =
        R"(Failed { action: ToggleOverlay, combo: "CTRL+ALT+S", because: "CTRL+ALT+S is held by )"
        R"(another program" })";
    {
        // X11 lets only one client grab a given key and modifier pair. The block ends this grab,
        // after which the same registration succeeds without a restart.
        ForeignKeyGrab other(xvfb_.display(), platform::kKeyCtrl | platform::kKeyAlt, "s");
        EXPECT_EQ(registrar::register_all(harness_.handle(), tmp_.path())[0].debug(), held);
    }
    EXPECT_EQ(registrar::register_all(harness_.handle(), tmp_.path())[0].debug(),
              R"(Registered { action: ToggleOverlay, combo: "CTRL+ALT+S" })");

    // A clear gives the key back to the display: another client can take it.
    EXPECT_EQ(show(harness_.call("hotkeys_clear", json::object())), "resolved null");
    ForeignKeyGrab other(xvfb_.display(), platform::kKeyCtrl | platform::kKeyAlt, "s");
    // The command resolves although the key is taken: a refused grab does not reject the call but
    // shows up as a Failed entry in `last_outcomes`, checked next.
    EXPECT_TRUE(show(harness_.call("hotkeys_set",
                                   json{{"bindings", json::array({json{{"action", "toggleOverlay"},
                                                                       {"combo", "Ctrl+Alt+S"},
                                                                       {"enabled", true}}})}}))
                    .starts_with("resolved"));
    EXPECT_EQ(registrar::last_outcomes(harness_.handle())[0].debug(), held);
}

}  // namespace
}  // namespace kyv::hotkeys
