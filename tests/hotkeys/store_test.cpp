// The stored bindings on real database files: the list checks, the exact
// stored form, forgiving reads and the one-time seed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/temp_db.hpp"
#include "hotkeys/store.hpp"
#include "settings/store.hpp"

namespace kyv::hotkeys {
namespace {

using kyv::testing::SchemaDb;

// The result of `parse_combo` is dereferenced unchecked, so a test may only pass text that parses.
// Spelling is free: `alt+ctrl+s` gives the same combo as `Ctrl+Alt+S`, which the clash cases below
// rely on.
Binding bind_combo(std::string_view combo, HotkeyAction action, bool enabled = true) {
    return {*parse_combo(combo), action, enabled};
}

// Reads the setting's raw text past `store::load`, so a test sees the exact stored form. `(none)`
// keeps a setting that was never written apart from a stored empty list, which reads `[]`.
std::string stored_bindings(db::Connection& conn) {
    return settings::get(conn, settings::kHotkeyBindingsKey).value_or("(none)");
}

TEST(HotkeyStoreTest, ValidateReportsTheFirstClash) {
    using enum HotkeyAction;
    // The two clashes treat disabled bindings differently. An action may appear once in the list
    // even if its second binding is off, while a shared combo only counts when both bindings are
    // on. The last list has both faults: the second entry repeats CTRL+ALT+S before the third
    // repeats ToggleGameMode, so the combo is the one reported.
    const struct {
        std::vector<Binding> list;
        std::string expected;
    } cases[] = {
        {{}, "ok"},
        {{bind_combo("Ctrl+Alt+S", ToggleOverlay), bind_combo("Ctrl+Alt+G", ToggleOverlay, false)},
         "ToggleOverlay is bound more than once"},
        {{bind_combo("Ctrl+Alt+S", ToggleOverlay), bind_combo("alt+ctrl+s", ToggleGameMode)},
         "CTRL+ALT+S is bound to more than one action"},
        {{bind_combo("Ctrl+Alt+S", ToggleOverlay), bind_combo("alt+ctrl+s", ToggleGameMode, false)},
         "ok"},
        {{bind_combo("Ctrl+Alt+S", ToggleOverlay), bind_combo("Ctrl+Alt+S", ToggleGameMode),
          bind_combo("Ctrl+Alt+I", ToggleGameMode)},
         "CTRL+ALT+S is bound to more than one action"},
    };
    for (const auto& c : cases) {
        const auto valid = store::validate(c.list);
        EXPECT_EQ(valid ? "ok" : valid.error(), c.expected);
    }
}

TEST(HotkeyStoreTest, SavesCompactCanonicalJsonAndLoadsItBack) {
    SchemaDb tmp;
    auto conn = *settings::open(tmp.path());
    // Both combos are written out of canonical order, so the stored text must differ from the
    // input: `shift+ctrl+k` becomes CTRL+SHIFT+K, and `Win+Alt+F9` becomes ALT+SUPER+F9, with Win
    // spelled SUPER.
    const std::vector<Binding> list{
        bind_combo("shift+ctrl+k", HotkeyAction::ToggleInteractive),
        bind_combo("Win+Alt+F9", HotkeyAction::ToggleTransparentScreen, false)};
    ASSERT_TRUE(store::save(conn, list, 1234));
    EXPECT_EQ(stored_bindings(conn),
              R"([{"action":"toggleInteractive","combo":"CTRL+SHIFT+K","enabled":true},)"
              R"({"action":"toggleTransparentScreen","combo":"ALT+SUPER+F9","enabled":false}])");
    // Equality covers order and the `enabled` flag too, so a disabled binding has to survive the
    // round trip.
    EXPECT_EQ(store::load(conn), list);

    // A refused list leaves the stored one as it was.
    EXPECT_EQ(store::save(conn,
                          {bind_combo("Ctrl+Alt+S", HotkeyAction::ToggleOverlay),
                           bind_combo("Ctrl+Alt+T", HotkeyAction::ToggleOverlay)},
                          5678)
                  .error(),
              "ToggleOverlay is bound more than once");
    EXPECT_EQ(store::load(conn), list);
}

TEST(HotkeyStoreTest, LoadForgivesWhatItCannotRead) {
    SchemaDb tmp;
    auto conn = *settings::open(tmp.path());
    // The first five texts give an empty list: no JSON, an object in place of the list, text after
    // the list, a missing `enabled`, and an action name in the wrong case. In the last text the
    // records are well formed and only two combos are unusable, so ALT+F4 and a bare K go while
    // CTRL+ALT+G stays.
    const struct {
        std::string stored;
        std::vector<Binding> expected;
    } cases[] = {
        {"not json", {}},
        {R"({"action":"toggleOverlay","combo":"CTRL+ALT+S","enabled":true})", {}},
        {R"([{"action":"toggleOverlay","combo":"CTRL+ALT+S","enabled":true}] x)", {}},
        {R"([{"action":"toggleOverlay","combo":"CTRL+ALT+S"}])", {}},
        {R"([{"action":"ToggleOverlay","combo":"CTRL+ALT+S","enabled":true}])", {}},
        // Trailing blanks, other members and the array form are fine.
        {"[[\"toggleGameMode\",\"CTRL+ALT+G\",false]]  \n",
         {bind_combo("Ctrl+Alt+G", HotkeyAction::ToggleGameMode, false)}},
        {R"([{"note":1,"enabled":true,"combo":"CTRL+ALT+S","action":"toggleOverlay"}])",
         {bind_combo("Ctrl+Alt+S", HotkeyAction::ToggleOverlay)}},
        // A combo that is now reserved (or never parsed) drops that binding only.
        {R"([{"action":"toggleOverlay","combo":"ALT+F4","enabled":true},)"
         R"({"action":"toggleGameMode","combo":"CTRL+ALT+G","enabled":true},)"
         R"({"action":"toggleInteractive","combo":"K","enabled":true}])",
         {bind_combo("Ctrl+Alt+G", HotkeyAction::ToggleGameMode)}},
    };
    for (const auto& c : cases) {
        // Written straight through `settings::set`, because `store::save` takes parsed bindings
        // and could not produce these texts. Each pass overwrites the same key, so no case sees
        // the one before it.
        ASSERT_TRUE(settings::set(conn, settings::kHotkeyBindingsKey, c.stored, 1));
        EXPECT_EQ(store::load(conn), c.expected) << c.stored;
    }
}

// A record damaged after its combo was read, with a combo long enough to live
// on the heap: refused, as an argument and as the stored list, keeping nothing
// of what it read (LeakSanitizer fails this binary on a leaked combo).
TEST(HotkeyStoreTest, ARecordDamagedAfterItsComboKeepsNothingOfIt) {
    // The text has 24 characters, more than libstdc++ (15) or libc++ (22) keeps inside the string
    // object, so a lost copy is a real heap leak.
    const std::string combo = "CTRL+ALT+SHIFT+SUPER+F12";  // past the short-string buffer
    // In each record the fault sits in `enabled`, which comes after the combo: as the next key in
    // the objects and as the third element in the array form. The reader therefore already holds
    // the combo when it has to give up.
    const struct {
        std::string record;
        std::string refusal;
    } cases[] = {
        {R"({"action":"toggleOverlay","combo":")" + combo + R"("})", "missing field `enabled`"},
        {R"({"action":"toggleOverlay","combo":")" + combo + R"(","enabled":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"(["toggleOverlay",")" + combo + R"(",1])",
         "invalid type: integer `1`, expected a boolean"},
    };
    SchemaDb tmp;
    auto conn = *settings::open(tmp.path());
    for (const auto& c : cases) {
        const auto read =
            parse_arg(std::type_identity<HotkeyBindingInput>{}, nlohmann::json::parse(c.record));
        ASSERT_FALSE(read) << c.record;
        EXPECT_EQ(read.error(), c.refusal) << c.record;
        // The brackets turn the record into a list of one, so the same fault now goes through
        // `store::load`, which answers with an empty list where `parse_arg` gave an error.
        ASSERT_TRUE(settings::set(conn, settings::kHotkeyBindingsKey, "[" + c.record + "]", 1));
        EXPECT_EQ(store::load(conn), std::vector<Binding>{}) << c.record;
    }
    // The same record whole is read.
    ASSERT_TRUE(settings::set(
        conn, settings::kHotkeyBindingsKey,
        R"([{"action":"toggleOverlay","combo":")" + combo + R"(","enabled":true}])", 1));
    EXPECT_EQ(store::load(conn),
              std::vector<Binding>{bind_combo(combo, HotkeyAction::ToggleOverlay)});
}

TEST(HotkeyStoreTest, SeedsTheDefaultOnlyWhenNothingIsStored) {
    SchemaDb tmp;
    auto conn = *settings::open(tmp.path());
    EXPECT_TRUE(store::load(conn).empty());
    ASSERT_TRUE(store::seed_default(conn, 42));
    const std::string seeded =
        R"([{"action":"toggleOverlay","combo":"CTRL+ALT+S","enabled":true}])";
    EXPECT_EQ(stored_bindings(conn), seeded);

    // An empty list is stored as `[]`, which still counts as a stored value. Seeding after it
    // succeeds but writes nothing, so a cleared list does not get the default back.
    ASSERT_TRUE(store::save(conn, {}, 43));  // the operator cleared the list
    ASSERT_TRUE(store::seed_default(conn, 44));
    EXPECT_EQ(stored_bindings(conn), "[]");

    // Even unreadable text blocks the seed: what decides is whether a value exists, not whether it
    // can be loaded.
    ASSERT_TRUE(settings::set(conn, settings::kHotkeyBindingsKey, "not json", 45));
    ASSERT_TRUE(store::seed_default(conn, 46));
    EXPECT_EQ(stored_bindings(conn), "not json");
}

TEST(HotkeyStoreTest, StorageFailureIsTheSettingErrorsDebugText) {
    SchemaDb tmp;
    auto conn = *settings::open(tmp.path());
    // The trigger aborts every insert into the settings table, so the failure comes from SQLite
    // itself. The quotes in its message show the escaping: `no "writes"` comes back with a
    // backslash before each quote, inside `Database("...")`.
    ASSERT_TRUE(
        conn.exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON app_settings "
                        "BEGIN SELECT RAISE(ABORT, 'no \"writes\"'); END;"));
    EXPECT_EQ(store::save(conn, {}, 1).error(), R"(Database("no \"writes\""))");
    // The failed save left nothing stored, so seeding does try to write and meets the same
    // trigger.
    EXPECT_EQ(store::seed_default(conn, 1).error(), R"(Database("no \"writes\""))");
}

}  // namespace
}  // namespace kyv::hotkeys
