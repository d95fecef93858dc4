// Registration passes, presses and the hotkey commands through the
// dispatcher, on the shell's in-process shortcut registry and the real
// configuration's overlay window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"
#include "hotkeys/hotkey_states.hpp"
#include "settings/store.hpp"

namespace kyv::hotkeys {
namespace {

using kyv::testing::CommandHarness;
using kyv::testing::SchemaDb;
using kyv::testing::show;
using nlohmann::json;
using overlay::OverlayMode;

// Bindings are sent as JSON through the command dispatcher, stored in a temporary database and
// registered by a pass, and the tests read the result back from the command answers, the shortcut
// registry and the overlay mode. A start is imitated by seeding the default and running a pass;
// hotkeys_set then stores new bindings and runs another. Most tests share a fixture whose registry
// has no system grabber behind it. One test plugs in a grabber that can be made to block, to look
// at the status halfway through a pass. The states must be managed on the app before the first
// pass or press.
json binding_input(std::string_view action, std::string_view combo, bool enabled = true) {
    return {{"action", action}, {"combo", combo}, {"enabled", enabled}};
}

class HotkeyRegistrarTest : public ::testing::Test {
  protected:
    // The empty second member leaves out the grabber factory, so nothing is grabbed from the
    // system. on_shortcut is the real handler, so a press takes the same way to the overlay as in
    // the application.
    HotkeyRegistrarTest()
        : harness_(app::app_config(), {shell::GlobalShortcutPlugin{registrar::on_shortcut, {}}}) {
        const auto app = harness_.handle();
        overlay_ = kyv::testing::manage_hotkey_states(app, tmp_.path());
        shortcuts_ = app.global_shortcuts();
        harness_.poll();  // presses are handled before press() returns
    }

    // What a start does: seed, then a pass.
    std::vector<RegistrationOutcome> start() {
        kyv::testing::seed_default_hotkey(tmp_.path());
        return registrar::register_all(harness_.handle(), tmp_.path());
    }
    std::string call(std::string command, json args = json::object()) {
        return show(harness_.call(std::move(command), std::move(args)));
    }
    std::string set(json bindings) { return call("hotkeys_set", json{{"bindings", bindings}}); }
    // True only if the combo is registered at that moment. The parse result is dereferenced
    // unchecked, so pass only combos that the shell can parse.
    bool press(std::string_view combo) { return shortcuts_->press(*shell::parse_shortcut(combo)); }
    std::string registered() {
        std::string out;
        for (const auto& s : shortcuts_->registered()) out += s.to_string() + ";";
        return out;
    }

    // Declared before the harness so that the database outlives the application that uses it.
    SchemaDb tmp_;
    CommandHarness harness_;
    // Both pointers lead into objects that the application owns; they are valid only as long as
    // harness_.
    overlay::OverlayState* overlay_ = nullptr;
    shell::GlobalShortcuts* shortcuts_ = nullptr;
};

TEST_F(HotkeyRegistrarTest, FirstStartRegistersTheDefault) {
    const auto outcomes = start();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].debug(), R"(Registered { action: ToggleOverlay, combo: "CTRL+ALT+S" })");
    EXPECT_EQ(
        call("hotkeys_status"),
        R"(resolved [{"outcome":"registered","action":"toggleOverlay","combo":"CTRL+ALT+S"}])");
    EXPECT_EQ(registered(), "CTRL+ALT+S;");
}

TEST_F(HotkeyRegistrarTest, APassGivesOneOutcomePerBindingInOrder) {
    (void)start();
    // Makes the registry refuse this one combo, as if another program had taken it.
    shortcuts_->hold_elsewhere(*shell::parse_shortcut("CTRL+ALT+G"));
    // The set resolves although two of the bindings cannot be registered: the answer gives what
    // was stored, in canonical text, and registration failures appear only in the status.
    EXPECT_EQ(set({binding_input("toggleOverlay", "ctrl+alt+s"),
                   binding_input("toggleInteractive", "Ctrl+Alt+Foo"),
                   binding_input("toggleGameMode", "alt+ctrl+g"),
                   binding_input("toggleTransparentScreen", "Ctrl+Alt+T", false)}),
              R"(resolved [{"action":"toggleOverlay","combo":"CTRL+ALT+S","enabled":true},)"
              R"({"action":"toggleInteractive","combo":"CTRL+ALT+FOO","enabled":true},)"
              R"({"action":"toggleGameMode","combo":"CTRL+ALT+G","enabled":true},)"
              R"({"action":"toggleTransparentScreen","combo":"CTRL+ALT+T","enabled":false}])");
    // One failure does not stop the pass. FOO got through the combo grammar and fails at the
    // shell's parser, G is taken, and the disabled binding is skipped without being tried.
    EXPECT_EQ(call("hotkeys_status"),
              R"(resolved [{"outcome":"registered","action":"toggleOverlay","combo":"CTRL+ALT+S"},)"
              R"({"outcome":"failed","action":"toggleInteractive","combo":"CTRL+ALT+FOO",)"
              R"("because":"shortcut \"CTRL+ALT+FOO\" names an unknown key \"FOO\""},)"
              R"({"outcome":"failed","action":"toggleGameMode","combo":"CTRL+ALT+G",)"
              R"("because":"CTRL+ALT+G is held by another program"},)"
              R"({"outcome":"skipped","action":"toggleTransparentScreen","combo":"CTRL+ALT+T"}])");
    EXPECT_EQ(registrar::last_outcomes(harness_.handle())[1].debug(),
              R"(Failed { action: ToggleInteractive, combo: "CTRL+ALT+FOO", because: )"
              R"("shortcut \"CTRL+ALT+FOO\" names an unknown key \"FOO\"" })");
    EXPECT_EQ(registered(), "CTRL+ALT+S;");
    EXPECT_FALSE(press("Ctrl+Alt+T"));
}

TEST_F(HotkeyRegistrarTest, PressesToggleTheOverlayAndReleasesDoNothing) {
    (void)start();
    ASSERT_TRUE(press("Ctrl+Alt+S"));
    EXPECT_EQ(overlay_->mode(), OverlayMode::Overlay);
    ASSERT_TRUE(press("Ctrl+Alt+S"));
    EXPECT_EQ(overlay_->mode(), OverlayMode::Normal);
    // trigger answers true because the combo is registered; it is the handler that ignores the
    // release.
    ASSERT_TRUE(
        shortcuts_->trigger(*shell::parse_shortcut("CTRL+ALT+S"), shell::ShortcutState::Released));
    EXPECT_EQ(overlay_->mode(), OverlayMode::Normal);

    // A hotkey is the operator's own request: the Game Mode guard lets it in.
    ASSERT_TRUE(set({binding_input("toggleInteractive", "Ctrl+Alt+I")}).starts_with("resolved"));
    // The mode is set directly, to start from GameMode. The second press leads to Overlay and not
    // back to GameMode: a toggle does not remember where it came from.
    overlay_->set_mode(OverlayMode::GameMode);
    ASSERT_TRUE(press("Ctrl+Alt+I"));
    EXPECT_EQ(overlay_->mode(), OverlayMode::Interactive);
    ASSERT_TRUE(press("Ctrl+Alt+I"));
    EXPECT_EQ(overlay_->mode(), OverlayMode::Overlay);
}

TEST(HotkeyNextModeTest, EachActionTogglesBetweenItsPair) {
    using enum HotkeyAction;
    using enum OverlayMode;
    // An action leads to its own mode, or back out of it if that mode is already on. Interactive
    // falls back to Overlay, game mode and transparent screen to Normal. ToggleOverlay turns on
    // Normal instead: from GameMode it gives Normal, not Overlay.
    const struct {
        HotkeyAction action;
        OverlayMode from, to;
    } cases[] = {
        {ToggleOverlay, Normal, Overlay},
        {ToggleOverlay, GameMode, Normal},
        {ToggleInteractive, Interactive, Overlay},
        {ToggleInteractive, Normal, Interactive},
        {ToggleGameMode, GameMode, Normal},
        {ToggleGameMode, ClickThrough, GameMode},
        {ToggleTransparentScreen, TransparentScreen, Normal},
        {ToggleTransparentScreen, Overlay, TransparentScreen},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_mode(c.action, c.from), c.to)
            << debug_name(c.action) << " from " << overlay::to_string(c.from);
}

TEST_F(HotkeyRegistrarTest, ARefusedSetChangesNothing) {
    (void)start();
    const std::string stored = call("hotkeys_list");
    // The first binding is fine by itself, but one refusal drops the whole set. The text quotes
    // the combo as typed, blanks included, and then names its canonical form.
    EXPECT_EQ(
        set({binding_input("toggleGameMode", "Ctrl+Alt+G"),
             binding_input("toggleOverlay", " Alt+F4 ")}),
        R"(rejected " Alt+F4 ": ALT+F4 is reserved by Windows or by nearly every application)");
    // A disabled binding still counts as a use of its action, so the second one is a duplicate.
    EXPECT_EQ(set({binding_input("toggleOverlay", "Ctrl+Alt+G"),
                   binding_input("toggleOverlay", "Ctrl+Alt+H", false)}),
              "rejected ToggleOverlay is bound more than once");
    // These two fail while the arguments are decoded, before any combo is looked at. Items are
    // counted from 0, and action names are case-sensitive.
    EXPECT_EQ(
        set({binding_input("toggleOverlay", "Ctrl+Alt+G"), json{{"action", "toggleGameMode"}}}),
        "rejected invalid args `bindings` for command `hotkeys_set`: item 1: missing field "
        "`combo`");
    EXPECT_EQ(set({binding_input("ToggleOverlay", "Ctrl+Alt+G")}),
              "rejected invalid args `bindings` for command `hotkeys_set`: item 0: unknown variant "
              "`ToggleOverlay`, expected one of `toggleOverlay`, `toggleInteractive`, "
              "`toggleGameMode`, `toggleTransparentScreen`");
    // Both the stored list and the live registration must be as they were before the four
    // attempts.
    EXPECT_EQ(call("hotkeys_list"), stored);
    EXPECT_EQ(registered(), "CTRL+ALT+S;");
}

TEST_F(HotkeyRegistrarTest, AClearedListStaysClearedAcrossARestart) {
    (void)start();
    // A cleared list has to stay distinguishable from a database that was never seeded, or the
    // next start would bring the default back.
    EXPECT_EQ(call("hotkeys_clear"), "resolved null");
    EXPECT_EQ(registered(), "");
    EXPECT_EQ(call("hotkeys_status"), "resolved []");
    EXPECT_FALSE(press("Ctrl+Alt+S"));
    EXPECT_TRUE(start().empty());  // the next start seeds nothing
    EXPECT_EQ(call("hotkeys_list"), "resolved []");
}

// A system grabber whose grabs wait while its gate is shut, as a display
// that does not answer keeps them waiting.
class GatedGrabber final : public platform::KeyGrabber {
  public:
    // Shared by the test and the grabber, because the grabber itself is handed over to the plugin
    // and the test keeps no pointer to it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool shut = false;  // guarded by mutex
        int waiting = 0;    // guarded by mutex: grabs held at the gate
    };

    explicit GatedGrabber(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

    Result<void> grab(std::uint8_t, const std::string&, std::string_view) override {
        // The wait releases this mutex, so the test can read the count and open the gate while a
        // grab is held. With the gate open the condition holds at once and the grab succeeds
        // without waiting.
        std::unique_lock lock(gate_->mutex);
        ++gate_->waiting;
        gate_->changed.wait(lock, [&] { return !gate_->shut; });
        --gate_->waiting;
        return {};
    }
    // Ungrabbing does not wait even when the gate is shut, so a pass can drop its old bindings and
    // then stop at the first grab.
    void ungrab(std::uint8_t, const std::string&) override {}
    void ungrab_all() override {}

  private:
    std::shared_ptr<Gate> gate_;
};

// While a pass waits for the facility to take a binding, the status says its
// registration is under way, never that the binding the pass dropped is
// registered; once taken, it is registered.
TEST(HotkeyPassUnderWayTest, TheStatusSaysWhatIsRegisteredWhileAPassWaits) {
    SchemaDb tmp;
    const auto gate = std::make_shared<GatedGrabber::Gate>();
    CommandHarness harness(
        app::app_config(),
        {shell::GlobalShortcutPlugin{
            registrar::on_shortcut, [gate](platform::KeyEventSink, platform::KeysChangedSink) {
                return std::unique_ptr<platform::KeyGrabber>(std::make_unique<GatedGrabber>(gate));
            }}});
    (void)kyv::testing::manage_hotkey_states(harness.handle(), tmp.path());
    kyv::testing::seed_default_hotkey(tmp.path());
    (void)registrar::register_all(harness.handle(), tmp.path());
    // This binding is disabled and needs no grab, so its outcome is the same during the pass and
    // after it.
    const std::string skipped =
        R"({"outcome":"skipped","action":"toggleGameMode","combo":"CTRL+ALT+G"})";
    EXPECT_EQ(
        show(harness.call("hotkeys_status")),
        R"(resolved [{"outcome":"registered","action":"toggleOverlay","combo":"CTRL+ALT+S"}])");

    {
        // Shut only after the first pass is done, since that pass needs its grab to go through,
        // and before the second starts, or it could finish unseen.
        const std::lock_guard lock(gate->mutex);
        gate->shut = true;
    }
    // Started and not called: a call would wait for an answer that cannot come until the gate
    // opens below.
    auto set = harness.start("hotkeys_set",
                             json{{"bindings",
                                   {binding_input("toggleOverlay", "Ctrl+Alt+S"),
                                    binding_input("toggleGameMode", "Ctrl+Alt+G", false)}}});
    harness.run_until(
        [&] {
            // A count of 1 proves that the pass is inside grab. Without this wait the status could
            // still be read from before the pass.
            const std::lock_guard lock(gate->mutex);
            return gate->waiting == 1;
        },
        "the pass to wait for the facility");
    // The status has to answer while the pass is blocked. The combo was registered a moment ago
    // and is the same in the new set, but it has been dropped and not yet taken again, so it must
    // not be reported as registered.
    EXPECT_EQ(show(harness.call("hotkeys_status")),
              R"(resolved [{"outcome":"failed","action":"toggleOverlay","combo":"CTRL+ALT+S",)"
              R"("because":"its registration is under way"},)" +
                  skipped + "]");
    {
        // Changed under the mutex so that the waiting grab cannot miss it between testing the
        // condition and going to sleep.
        const std::lock_guard lock(gate->mutex);
        gate->shut = false;
    }
    gate->changed.notify_all();
    // Collects the answer of the set started above, so the pass has finished before the status is
    // read again.
    EXPECT_TRUE(show(harness.await(set, "hotkeys_set")).starts_with("resolved ["));
    EXPECT_EQ(
        show(harness.call("hotkeys_status")),
        R"(resolved [{"outcome":"registered","action":"toggleOverlay","combo":"CTRL+ALT+S"},)" +
            skipped + "]");
}

TEST(HotkeyListTest, ListsWhatIsStoredWithoutSeeding) {
    SchemaDb tmp;
    CommandHarness harness;
    harness.handle().manage(command::DbPath{tmp.path()});
    // Nothing is stored yet. Reading the list must not write the default as a start does.
    EXPECT_EQ(show(harness.call("hotkeys_list", json::object())), "resolved []");
    {
        // Written straight into the settings, past the checks of hotkeys_set. The block closes the
        // connection before the command reads the database.
        auto conn = *settings::open(tmp.path());
        ASSERT_TRUE(
            settings::set(conn, settings::kHotkeyBindingsKey,
                          R"([{"action":"toggleOverlay","combo":"SUPER+D","enabled":true},)"
                          R"({"action":"toggleGameMode","combo":"CTRL+ALT+G","enabled":false}])",
                          1));
    }
    // The SUPER+D row is left out and the other is kept although it is disabled: rows are filtered
    // on reading, and dropping one does not cost the rest of the list.
    EXPECT_EQ(show(harness.call("hotkeys_list", json::object())),
              R"(resolved [{"action":"toggleGameMode","combo":"CTRL+ALT+G","enabled":false}])");
    // No facility and no outcomes registered: the status is empty.
    EXPECT_EQ(show(harness.call("hotkeys_status", json::object())), "resolved []");
}

}  // namespace
}  // namespace kyv::hotkeys
