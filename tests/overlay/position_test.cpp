// The overlay's remembered position on real database files and the real
// configuration's overlay window: what a stored value restores, and which
// moves are stored.
#include <gtest/gtest.h>

#include <string>

#include "app/app_config.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"
#include "overlay/commands.hpp"
#include "overlay/position.hpp"
#include "settings/store.hpp"

namespace kyv::overlay {
namespace {

using kyv::testing::CommandHarness;
using kyv::testing::SchemaDb;

// Opens its own connection on every call, so it sees what has reached the database file. "(none)"
// is not JSON, so a missing row can't pass for a stored position.
std::string stored_position(const SchemaDb& tmp) {
    auto conn = *settings::open(tmp.path());
    return settings::get(conn, settings::kOverlayPositionKey).value_or("(none)");
}

// The limit excludes its own bound: 19999 is restored, 20000 is not. A value is taken whole or not
// at all, so a bad x also discards a good y. An [x, y] array, reordered or extra keys and trailing
// whitespace are accepted, but fractions and trailing text are not.
TEST(OverlayPositionTest, RestoresOnlyAReadablePositionWithinTheLimit) {
    const struct {
        std::string stored;
        shell::Position expected;  // (40, 40): not restored
    } cases[] = {
        {R"({"x": -19999, "y": 19999})", {-19999, 19999}},
        {R"({"x":20000,"y":5})", {40, 40}},
        {R"({"x":5,"y":-20000})", {40, 40}},
        {"not json", {40, 40}},
        {R"({"x":5})", {40, 40}},
        {R"({"x":5.5,"y":6})", {40, 40}},
        {R"({"x":1,"y":2} x)", {40, 40}},
        {R"([7, 8])", {7, 8}},
        {"{\"y\":2,\"x\":1,\"z\":\"other\"}\n ", {1, 2}},
    };
    for (const auto& c : cases) {
        SchemaDb tmp;
        auto conn = *settings::open(tmp.path());
        // Written through settings::set rather than save_position, since only raw text can hold
        // the malformed cases.
        ASSERT_TRUE(settings::set(conn, settings::kOverlayPositionKey, c.stored, 1));
        // A new harness for each case puts the window back at its configured place, so a refused
        // value shows as (40, 40).
        CommandHarness harness(app::app_config(), {});
        position::restore_position(harness.handle(), tmp.path());
        EXPECT_EQ(*harness.handle().get_window(kOverlayLabel)->outer_position(), c.expected)
            << c.stored;
    }
}

TEST(OverlayPositionTest, StoresMovesBeyondSevenPixelsFromTheLastStored) {
    SchemaDb tmp;
    {
        auto conn = *settings::open(tmp.path());
        ASSERT_TRUE(position::save_position(conn, 100, 100, 1));
    }
    CommandHarness harness(app::app_config(), {});
    harness.poll();  // window events now arrive before set_position returns
    position::track_position(harness.handle(), tmp.path());
    auto window = *harness.handle().get_window(kOverlayLabel);
    // Distance is taken per axis from the last stored position, not from the last move. From (100,
    // 100), (107, 93) is 7 away on both axes and is skipped, while (100, 92) is 8 away on y and is
    // stored. (107, 99) is then measured from (100, 92), again 7 and 7. The last step's
    // differences don't fit in 32 bits, and it is stored even though restoring has a limit.
    const struct {
        shell::Position to;
        std::string stored;
    } steps[] = {
        {{100, 100}, R"({"x":100,"y":100})"},  // the first move is always stored
        {{107, 93}, R"({"x":100,"y":100})"},
        {{100, 92}, R"({"x":100,"y":92})"},
        {{107, 99}, R"({"x":100,"y":92})"},
        {{108, 92}, R"({"x":108,"y":92})"},
        {{-2147483648, 2147483647}, R"({"x":-2147483648,"y":2147483647})"},
    };
    // Each step moves from a different place, so every set_position emits.
    ASSERT_TRUE(window.set_position({1, 1}));
    for (const auto& step : steps) {
        ASSERT_TRUE(window.set_position(step.to));
        EXPECT_EQ(stored_position(tmp), step.stored) << step.to.x << "," << step.to.y;
    }
}

TEST(OverlayPositionTest, AFailedStoreIsTriedAgainAtTheNextMove) {
    SchemaDb tmp;
    CommandHarness harness(app::app_config(), {});
    harness.poll();
    position::track_position(harness.handle(), tmp.path());
    auto window = *harness.handle().get_window(kOverlayLabel);
    ASSERT_TRUE(window.set_position({0, 0}));
    ASSERT_EQ(stored_position(tmp), R"({"x":0,"y":0})");

    auto conn = *settings::open(tmp.path());
    // The trigger belongs to the database file, so it also binds the tracker's connection. It
    // fires only on UPDATE, which is why the move to (0, 0) has to create the row first.
    ASSERT_TRUE(conn.exec_batch(
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON app_settings BEGIN SELECT RAISE(ABORT, "
        "'refused'); END;"));
    // The move itself still succeeds when its store is refused.
    ASSERT_TRUE(window.set_position({50, 0}));
    EXPECT_EQ(stored_position(tmp), R"({"x":0,"y":0})");
    ASSERT_TRUE(conn.exec_batch("DROP TRIGGER refuse_update;"));
    // Measured from (0, 0), not from the move that failed to store.
    ASSERT_TRUE(window.set_position({53, 0}));
    EXPECT_EQ(stored_position(tmp), R"({"x":53,"y":0})");
}

TEST(OverlayPositionTest, WithoutAnOverlayWindowNothingIsRestoredOrTracked) {
    SchemaDb tmp;
    {
        auto conn = *settings::open(tmp.path());
        // A known value to compare against: had main's move to (300, 300) been tracked, it would
        // have replaced (5, 5).
        ASSERT_TRUE(position::save_position(conn, 5, 5, 1));
    }
    CommandHarness harness;  // "main" only
    harness.poll();
    position::restore_position(harness.handle(), tmp.path());
    position::track_position(harness.handle(), tmp.path());
    ASSERT_TRUE(harness.handle().get_window("main")->set_position({300, 300}));
    EXPECT_EQ(stored_position(tmp), R"({"x":5,"y":5})");
}

}  // namespace
}  // namespace kyv::overlay
