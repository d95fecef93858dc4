// Editing the floor plan on a real database file: the normalisation rules,
// patches, copies, zones, seating with its refusals in order, themes and
// the reset.
#include "office/edit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "office_db.hpp"

namespace kyv::office::edit {
namespace {

using testing::OfficeDb;

// Calls the editing functions directly and checks the row each returns, using store reads or SQL
// counts where an edit also touches other rows. SetUp creates the default layout before any agent
// exists, so a test starts with no seats and an agent added later stays unseated until
// assign_agent or reset_layout places it. New objects and zones go into layout_, and later edits
// find them by the id that was returned. The two constants here feed non-finite numbers to the
// size and position rules.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class OfficeEditTest : public ::testing::Test {
  protected:
    void SetUp() override { layout_ = store::active_layout(db_.conn()).value().layout_id; }

    OfficeObject add(ObjectKind kind, double x = 10, double y = 10) {
        auto o = add_object(db_.conn(), layout_, kind, x, y);
        // The message after << is evaluated only when the check fails, so error() is not read on a
        // success.
        EXPECT_TRUE(o) << o.error();
        return o.value_or(OfficeObject{});
    }
    // Success becomes the word ok, so a call that should have been refused shows up as a plain
    // text mismatch.
    std::string error_of(const auto& result) { return result ? "ok" : result.error(); }

    OfficeDb db_;
    std::string layout_;
};

TEST_F(OfficeEditTest, PositionsAreClampedAndRoundedToTwoDecimals) {
    // The results fit scaling by 100, rounding halves away from zero and scaling back, all in
    // doubles: 0.125 gives 12.5 and so 0.13, 2.675 gives 267.5 and so 2.68, but 1.005 gives
    // 100.49999999999999 and so 1. Non-finite input becomes 0, and that includes positive
    // infinity, which does not go to the upper limit.
    struct Case {
        double in, hi, want;
    } cases[] = {
        {120, 100, 100}, {-5, 60, 0},      {33.333, 100, 33.33}, {0.125, 100, 0.13},
        {1.005, 100, 1}, {-0.0, 100, 0},   {kNaN, 100, 0},       {kInf, 100, 0},
        {-kInf, 60, 0},  {59.999, 60, 60}, {2.675, 100, 2.68},
    };
    for (const Case& c : cases) EXPECT_EQ(clamp_coordinate(c.in, c.hi), c.want) << c.in;

    // Both coordinates lie outside the room, so they land on the limits 100 and 0, while the size
    // comes from the kind.
    const OfficeObject desk = add(ObjectKind::Desk, 120, -5);
    EXPECT_EQ(desk.x, 100);
    EXPECT_EQ(desk.y, 0);
    EXPECT_EQ(desk.w, 10);
    EXPECT_EQ(desk.h, 4);
    EXPECT_EQ(desk.label, "");
    EXPECT_EQ(desk.rotation, 0);
    EXPECT_FALSE(desk.zone_id);
    EXPECT_FALSE(desk.agent_id);
    EXPECT_EQ(desk.layout_id, layout_);
}

TEST_F(OfficeEditTest, UpdatesApplyTheRulesToTheMergedValues) {
    const OfficeObject chair = add(ObjectKind::Chair);
    const OfficeObject plant = add(ObjectKind::Plant);
    const OfficeObject desk = add(ObjectKind::Desk);
    // The desk cases run in order on one stored row, so a size or rotation carries over until a
    // later patch changes it. The chair stays 3 by 3 when asked for width 20, and the plant stays
    // at rotation 0. The smallest 64-bit integer leaves -8 when divided by 360, and adding 360
    // gives 352. A width of 0.5 rises to the desk's minimum of 4, and a NaN height becomes the
    // minimum 2 instead of keeping the old 4.
    struct Case {
        const OfficeObject* object;
        ObjectPatch patch;
        double w, h;
        std::int64_t rotation;
    } cases[] = {
        {&chair, {.w = 20}, 3, 3, 0},
        {&plant, {.rotation = 90}, 3, 3, 0},
        {&desk, {.rotation = -90}, 10, 4, 270},
        {&desk, {.rotation = 720}, 10, 4, 0},
        {&desk, {.rotation = std::numeric_limits<std::int64_t>::min()}, 10, 4, 352},
        {&desk, {.w = 0.5, .h = kNaN}, 4, 2, 352},
        {&desk, {}, 4, 2, 352},
    };
    for (const Case& c : cases) {
        const auto got = update_object(db_.conn(), c.object->object_id, c.patch);
        // ASSERT and not EXPECT, because the lines below dereference the result.
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->w, c.w) << c.object->object_id;
        EXPECT_EQ(got->h, c.h);
        EXPECT_EQ(got->rotation, c.rotation);
    }

    // Stored values outside the rules are normalised by any update.
    ASSERT_TRUE(
        db_.conn().execute("UPDATE office_objects SET x = 150.456, rotation = 400, label = 'kept' "
                           "WHERE object_id = ?1",
                           {desk.object_id}));
    // An empty patch still writes the row back through the rules: 150.456 is clamped to 100 and
    // 400 - 360 gives 40.
    auto same = update_object(db_.conn(), desk.object_id, {}).value();
    EXPECT_EQ(same.x, 100);
    EXPECT_EQ(same.rotation, 40);
    EXPECT_EQ(same.label, "kept");
    // U+3000 is the ideographic space, so trimming has to know more than the ASCII blanks to leave
    // an empty label.
    EXPECT_EQ(update_object(db_.conn(), desk.object_id, {.label = " \u3000 "}).value().label, "");
    EXPECT_EQ(error_of(update_object(db_.conn(), "nope", {})), "Query returned no rows");
}

TEST_F(OfficeEditTest, CopiesMoveThreeUnitsKeepTheZoneAndNeverTheSeat) {
    db_.add_agent("a1", "Ann");
    const OfficeObject ws = add(ObjectKind::Workstation, 99, 59);
    const OfficeZone zone = add_zone(db_.conn(), layout_, "Team", 0, 0, 10, 10).value();
    ASSERT_TRUE(set_object_zone(db_.conn(), ws.object_id, zone.zone_id));
    ASSERT_TRUE(assign_agent(db_.conn(), ws.object_id, "a1"));

    const OfficeObject copy = duplicate_object(db_.conn(), ws.object_id).value();
    EXPECT_NE(copy.object_id, ws.object_id);
    // 99 + 3 and 59 + 3 would be 102 and 62, so the copy is clamped to the room's far corner.
    EXPECT_EQ(copy.x, 100);
    EXPECT_EQ(copy.y, 60);
    EXPECT_EQ(copy.zone_id, zone.zone_id);
    EXPECT_FALSE(copy.agent_id);
    // The original must keep its agent, since an agent holds one seat at a time and the copy
    // starts without one.
    EXPECT_EQ(store::object_by_id(db_.conn(), ws.object_id).value()->agent_id, "a1");
    EXPECT_EQ(error_of(duplicate_object(db_.conn(), "nope")), "Query returned no rows");
}

TEST_F(OfficeEditTest, ZonesNamesSizesAndDeletion) {
    EXPECT_EQ(error_of(add_zone(db_.conn(), layout_, " \t ", 0, 0, 5, 5)), "a zone needs a name");
    // Each number meets a different rule: 1.234 is rounded to 1.23, 70 is clamped to 60, 0.2 is
    // raised to the smallest size 1 and 500 is cut to 60.
    const OfficeZone zone = add_zone(db_.conn(), layout_, "  Lab  ", 1.234, 70, 0.2, 500).value();
    EXPECT_EQ(zone.name, "Lab");
    EXPECT_EQ(zone.x, 1.23);
    EXPECT_EQ(zone.y, 60);
    EXPECT_EQ(zone.w, 1);
    EXPECT_EQ(zone.h, 60);
    // Non-finite sizes do not share one result: a NaN width ends as 0, below the usual minimum,
    // while negative infinity is raised to 1.
    const OfficeZone odd = add_zone(db_.conn(), layout_, "Odd", 0, 0, kNaN, -kInf).value();
    EXPECT_EQ(odd.w, 0);
    EXPECT_EQ(odd.h, 1);
    // Longer names are cut to 120 characters, not refused.
    EXPECT_EQ(add_zone(db_.conn(), layout_, std::string(130, 'z'), 0, 0, 5, 5).value().name,
              std::string(120, 'z'));

    // Both the id and the name are bad here; the name is checked before the row is looked up, so
    // its message wins.
    EXPECT_EQ(error_of(rename_zone(db_.conn(), "nope", "")), "a zone needs a name");
    EXPECT_EQ(error_of(rename_zone(db_.conn(), "nope", "New")), "Query returned no rows");
    EXPECT_EQ(rename_zone(db_.conn(), zone.zone_id, "New").value().name, "New");

    const OfficeObject desk = add(ObjectKind::Desk);
    // The zone is checked before the object. Without a zone there is nothing to check, so the next
    // call gets as far as the missing object.
    EXPECT_EQ(error_of(set_object_zone(db_.conn(), "nope", "nozone")), "no such zone");
    EXPECT_EQ(error_of(set_object_zone(db_.conn(), "nope", std::nullopt)),
              "Query returned no rows");
    EXPECT_EQ(set_object_zone(db_.conn(), desk.object_id, zone.zone_id).value().zone_id,
              zone.zone_id);
    EXPECT_TRUE(delete_zone(db_.conn(), zone.zone_id).value());
    EXPECT_FALSE(delete_zone(db_.conn(), zone.zone_id).value());
    // Deleting a zone clears the zone of the objects in it and leaves the objects themselves in
    // place.
    EXPECT_FALSE(store::object_by_id(db_.conn(), desk.object_id).value()->zone_id);
}

TEST_F(OfficeEditTest, SeatingRefusesInOrderAndMovesAnAgentWhole) {
    db_.add_agent("a1", "Ann");
    db_.add_agent("a2", "Bob", true);  // archived agents can still be seated
    const OfficeObject desk = add(ObjectKind::Desk);
    const OfficeObject wa = add(ObjectKind::Workstation);
    const OfficeObject wb = add(ObjectKind::Workstation);

    // These calls fix the order of the refusals: first the object must exist, then its kind must
    // take an agent, then the agent must exist. The unknown agent zz therefore goes unmentioned
    // until the object is a real workstation.
    EXPECT_EQ(error_of(assign_agent(db_.conn(), "nope", "zz")), "Query returned no rows");
    EXPECT_EQ(error_of(assign_agent(db_.conn(), desk.object_id, "zz")),
              "that kind of object does not belong to an agent");
    EXPECT_EQ(error_of(assign_agent(db_.conn(), desk.object_id, std::nullopt)),
              "that kind of object does not belong to an agent");
    EXPECT_EQ(error_of(assign_agent(db_.conn(), wa.object_id, "zz")), "no such agent");

    ASSERT_TRUE(assign_agent(db_.conn(), wa.object_id, "a1"));
    ASSERT_TRUE(assign_agent(db_.conn(), wb.object_id, "a2"));
    // a1 moves to B: A loses the seat, B's previous agent is unseated.
    EXPECT_EQ(assign_agent(db_.conn(), wb.object_id, "a1").value().agent_id, "a1");
    EXPECT_FALSE(store::object_by_id(db_.conn(), wa.object_id).value()->agent_id);
    // Counts over the whole table, because a2 must not be swapped into the seat that a1 left.
    EXPECT_EQ(db_.count("SELECT COUNT(*) FROM office_objects WHERE agent_id = 'a2'"), 0);
    // Seating an agent where it already sits, then unseating.
    EXPECT_EQ(assign_agent(db_.conn(), wb.object_id, "a1").value().agent_id, "a1");
    EXPECT_FALSE(assign_agent(db_.conn(), wb.object_id, std::nullopt).value().agent_id);

    // This database has no agents table, and seating must then answer as for an unknown agent
    // instead of passing on an SQL error.
    OfficeDb bare(false);
    const std::string other = store::active_layout(bare.conn()).value().layout_id;
    const OfficeObject ws = add_object(bare.conn(), other, ObjectKind::Workstation, 1, 1).value();
    EXPECT_EQ(error_of(assign_agent(bare.conn(), ws.object_id, "a1")), "no such agent");
}

TEST_F(OfficeEditTest, ThemesAndReset) {
    EXPECT_EQ(error_of(set_theme(db_.conn(), layout_, "Cozy")), "no such office theme");
    // The theme is valid here, so the refusal comes from the missing layout row.
    EXPECT_EQ(error_of(set_theme(db_.conn(), "nope", "cozy")), "Query returned no rows");
    EXPECT_EQ(set_theme(db_.conn(), layout_, "cyberpunk").value().theme, "cyberpunk");

    // Added after SetUp made the layout, so Ann has no seat yet; the one object found after the
    // reset is the seat it gives her.
    db_.add_agent("a1", "Ann");
    add(ObjectKind::Desk);
    ASSERT_TRUE(add_zone(db_.conn(), layout_, "Z", 0, 0, 5, 5));
    const OfficeLayout fresh = reset_layout(db_.conn()).value();
    EXPECT_NE(fresh.layout_id, layout_);
    EXPECT_EQ(fresh.name, "Default");
    EXPECT_EQ(fresh.theme, "minimal");
    // Counted without a filter, so this shows that the old layout is deleted and not merely made
    // inactive. The cyberpunk theme set above goes with it.
    EXPECT_EQ(db_.count("SELECT COUNT(*) FROM office_layouts"), 1);
    EXPECT_EQ(db_.count("SELECT COUNT(*) FROM office_zones"), 0);
    const auto objects = store::objects_of_layout(db_.conn(), fresh.layout_id).value();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].agent_id, "a1");
    // The count covers every layout, so the desk of the old one must be gone as well.
    EXPECT_EQ(db_.count("SELECT COUNT(*) FROM office_objects"), 1);
}

}  // namespace
}  // namespace kyv::office::edit
