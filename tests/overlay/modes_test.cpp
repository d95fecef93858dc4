// Switching the overlay among its modes through the dispatcher, on the real
// application configuration's overlay window: the window flags, the Game
// Mode guard, the geometry kept around transparentScreen and the event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "fixtures/command_harness.hpp"
#include "overlay/commands.hpp"

namespace kyv::overlay {
namespace {

using kyv::testing::CommandHarness;
using kyv::testing::show;
using nlohmann::json;

// Sends mode switches through the dispatcher and compares three things: the answer text, the
// overlay window's own state and the stored OverlayState. The fixture builds its harness from the
// application's configuration, so the overlay window is really there, and it puts the state under
// management before asking for a pointer to it. Through that pointer a test can read the mode
// during an event, or set one without the steps that the command takes. The last test uses a plain
// harness to show what happens without the window.
class OverlayModesTest : public ::testing::Test {
  protected:
    OverlayModesTest() : harness_(app::app_config(), {}) {
        harness_.handle().manage(OverlayState{});
        // A borrowed pointer: the handle keeps the state, so state_ is valid as long as harness_
        // lives and must not be deleted.
        state_ = harness_.handle().try_state<OverlayState>();
        harness_.poll();
    }

    std::string set_mode(std::string_view mode, bool operator_initiated) {
        return show(harness_.call("overlay_set_mode",
                                  json{{"mode", mode}, {"operatorInitiated", operator_initiated}}));
    }
    // Relies on the application's configuration listing a window under kOverlayLabel, as the
    // lookup is dereferenced at once.
    shell::Window overlay_window() { return *harness_.handle().get_window(kOverlayLabel); }

    CommandHarness harness_;
    OverlayState* state_ = nullptr;
};

TEST_F(OverlayModesTest, EachModeAppliesItsRowToTheWindow) {
    // Compared as whole text, so the names and the order of the properties are fixed along with
    // their values.
    EXPECT_EQ(
        set_mode("gameMode", true),
        R"(resolved {"mode":"gameMode","properties":{"visible":true,"ignoreCursorEvents":true,)"
        R"("alwaysOnTop":true,"skipTaskbar":true,"canTakeFocus":false,"reducedMotion":true,)"
        R"("gpuHeavyAllowed":false}})");
    EXPECT_EQ(
        set_mode("normal", true),
        R"(resolved {"mode":"normal","properties":{"visible":false,"ignoreCursorEvents":true,)"
        R"("alwaysOnTop":false,"skipTaskbar":false,"canTakeFocus":true,"reducedMotion":false,)"
        R"("gpuHeavyAllowed":true}})");
    // Every switch is marked as asked for by the operator, which keeps the Game Mode guard out of
    // the way whatever order the modes come in.
    for (const OverlayMode mode : kOverlayModes) {
        const std::string word(to_string(mode));
        ASSERT_TRUE(set_mode(word, true).starts_with("resolved")) << word;
        const OverlayWindowProperties row = properties_of(mode);
        // Taken anew after each switch. Four of the seven properties are compared with the window
        // here; the other three are seen only in the answers above.
        const shell::WindowSnapshot window = overlay_window().snapshot();
        EXPECT_EQ(window.config.visible, row.visible) << word;
        EXPECT_EQ(window.ignore_cursor_events, row.ignore_cursor_events) << word;
        EXPECT_EQ(window.config.always_on_top, row.always_on_top) << word;
        EXPECT_EQ(window.config.skip_taskbar, row.skip_taskbar) << word;
        EXPECT_EQ(show(harness_.call("overlay_mode", json::object())), "resolved \"" + word + "\"");
    }
}

TEST_F(OverlayModesTest, GameModeRefusesOnlyAnInteractiveTheOperatorDidNotAskFor) {
    // Entering Game Mode needs no operator, since the guard concerns the way from it to
    // interactive.
    ASSERT_TRUE(set_mode("gameMode", false).starts_with("resolved"));
    EXPECT_EQ(set_mode("interactive", false),
              "rejected Game Mode is active. Kyv will not take input on its own initiative while a "
              "game is running -- ask directly if you want to interact with it right now.");
    // A refused switch must leave no trace: the stored mode is unchanged and the window has not
    // taken the focus.
    EXPECT_EQ(state_->mode(), OverlayMode::GameMode);
    EXPECT_FALSE(overlay_window().is_focused());

    // The same request with the flag set goes through and also gives the window the focus.
    EXPECT_TRUE(set_mode("interactive", true).starts_with(R"(resolved {"mode":"interactive")"));
    EXPECT_TRUE(overlay_window().is_focused());

    ASSERT_TRUE(set_mode("gameMode", false).starts_with("resolved"));
    // Back in Game Mode, a mode other than interactive is accepted without the operator.
    EXPECT_TRUE(set_mode("overlay", false).starts_with(R"(resolved {"mode":"overlay")"));
}

TEST_F(OverlayModesTest, EventGoesOutBeforeTheModeIsStored) {
    std::vector<std::string> seen;
    // The listener reads the stored mode while the event is being delivered, so each entry shows
    // what was stored at that moment. The first one says normal because clickThrough is stored
    // only after the event.
    harness_.handle().listen_any([&](const std::string& event, const nlohmann::ordered_json& p) {
        seen.push_back(event + " " + p.dump() + " while " + std::string(to_string(state_->mode())));
    });
    ASSERT_TRUE(set_mode("clickThrough", false).starts_with("resolved"));
    ASSERT_TRUE(set_mode("clickThrough", false).starts_with("resolved"));  // again: same steps
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(kyv://overlay-mode {"mode":"clickThrough"} while normal)",
                        R"(kyv://overlay-mode {"mode":"clickThrough"} while clickThrough)"}));
}

TEST_F(OverlayModesTest, TransparentScreenCoversTheMonitorAndGivesTheFirstGeometryBack) {
    // The monitors lie side by side, and the window placed at x 2000 is on the right one, which
    // spans 1920 to 4480. Covering the first monitor in the list would give position 0,0 and fail
    // below.
    harness_.handle().set_monitors(
        {{"left", {0, 0}, {1920, 1080}, 1.0}, {"right", {1920, 0}, {2560, 1440}, 1.0}});
    auto window = overlay_window();
    ASSERT_TRUE(window.set_position({2000, 300}));
    ASSERT_TRUE(window.set_size({500, 200}));

    ASSERT_TRUE(set_mode("transparentScreen", false).starts_with("resolved"));
    EXPECT_EQ(*window.outer_position(), (shell::Position{1920, 0}));
    EXPECT_EQ(*window.outer_size(), (shell::Size{2560, 1440}));
    // Entering again keeps what the first entry saved.
    ASSERT_TRUE(set_mode("transparentScreen", false).starts_with("resolved"));
    // By the second entry the window already fills the monitor, so saving again would overwrite
    // 2000,300 and 500 by 200 with the full-screen geometry and lose the way back.
    EXPECT_EQ(state_->saved_geometry(), (SavedGeometry{2000, 300, 500, 200}));

    ASSERT_TRUE(set_mode("overlay", false).starts_with("resolved"));
    EXPECT_EQ(*window.outer_position(), (shell::Position{2000, 300}));
    EXPECT_EQ(*window.outer_size(), (shell::Size{500, 200}));
    // The saved geometry is used up on leaving, so a later entry saves the place the window has by
    // then.
    EXPECT_EQ(state_->saved_geometry(), std::nullopt);

    // Leaving with nothing saved: the configured start place.
    state_->set_mode(OverlayMode::TransparentScreen);
    // The mode was set directly on the state, so no geometry was saved. Moving the window away
    // from its start place makes sure that the 40,40 below comes from the switch.
    ASSERT_TRUE(window.set_position({700, 700}));
    ASSERT_TRUE(set_mode("normal", false).starts_with("resolved"));
    EXPECT_EQ(*window.outer_position(), (shell::Position{40, 40}));
    EXPECT_EQ(*window.outer_size(), (shell::Size{360, 140}));
}

TEST_F(OverlayModesTest, ArgumentsAreReadStrictly) {
    // Mode words are matched exactly, and the capital G is enough to refuse one even with the
    // operator flag set.
    EXPECT_EQ(set_mode("GameMode", true),
              "rejected invalid args `mode` for command `overlay_set_mode`: unknown variant "
              "`GameMode`, expected one of `normal`, `overlay`, `interactive`, `clickThrough`, "
              "`gameMode`, `transparentScreen`");
    // The flag has no default: leaving it out is an error, not a silent false.
    EXPECT_EQ(show(harness_.call("overlay_set_mode", json{{"mode", "overlay"}})),
              "rejected invalid args `operatorInitiated` for command `overlay_set_mode`: command "
              "overlay_set_mode missing required key operatorInitiated");
    // Neither refused call got as far as the state, which still has its initial mode.
    EXPECT_EQ(state_->mode(), OverlayMode::Normal);
}

TEST(OverlayWithoutWindowTest, EverySwitchFailsAndTheModeStays) {
    CommandHarness harness;  // a "main" window only
    // The state is managed here as well, so the missing window is the one thing that can make the
    // switch fail.
    harness.handle().manage(OverlayState{});
    EXPECT_EQ(show(harness.call("overlay_set_mode",
                                json{{"mode", "overlay"}, {"operatorInitiated", true}})),
              "rejected no \"overlay\" window -- check the window list of app::app_config "
              "(src/app/app_config.cpp)");
    // Asking for the mode needs only the state, so it still answers without a window, and the
    // failed switch has stored nothing.
    EXPECT_EQ(show(harness.call("overlay_mode", json::object())), "resolved \"normal\"");
}

}  // namespace
}  // namespace kyv::overlay
