// The office store on a real database file: the default layout and its
// seating, reads that skip rows of unknown kinds, ordering, and the freeing
// of seats whose agent is gone.
#include "office/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "office/edit.hpp"
#include "office_db.hpp"

namespace kyv::office::store {
namespace {

using testing::OfficeDb;

// Each seat as "agent@x,y wxh [label]", in order of agent id (objects made at
// the same moment come in order of their random ids).
std::string seats(std::vector<OfficeObject> objects) {
    // An empty optional sorts before any value, so seats without an agent come first, printed with
    // a dash.
    std::ranges::sort(objects, {}, [](const OfficeObject& o) { return o.agent_id; });
    std::string out;
    for (const auto& o : objects)
        out += fmt::format("{}@{},{} {}x{} [{}]\n", o.agent_id.value_or("-"), o.x, o.y, o.w, o.h,
                           o.label);
    return out;
}

TEST(OfficeStore, FirstUseSeatsEveryActiveAgentInIdOrder) {
    OfficeDb db;
    // Added out of order, so the seating below must come from the ids. The names try the label
    // rules: blanks around Cleo are trimmed, the 200 letters are cut to 120, and the archived
    // agent gets no seat.
    db.add_agent("c", "  Cleo\t");
    db.add_agent("a", "Ann");
    db.add_agent("b", std::string(200, 'x') + "\u00e9");
    db.add_agent("arch", "Archived", true);

    const OfficeLayout layout = active_layout(db.conn()).value();
    EXPECT_EQ(layout.name, "Default");
    EXPECT_EQ(layout.theme, "minimal");
    EXPECT_EQ(layout.room_w, 100);
    EXPECT_EQ(layout.room_h, 60);
    EXPECT_TRUE(layout.active);
    // Seats start at x 14 and go on in steps of 24, so a, b and c stand at 14, 38 and 62 in the
    // first row, y 22.
    EXPECT_EQ(
        seats(objects_of_layout(db.conn(), layout.layout_id).value()),
        "a@14,22 10x6 [Ann]\nb@38,22 10x6 [" + std::string(120, 'x') + "]\nc@62,22 10x6 [Cleo]\n");
    const auto objects = objects_of_layout(db.conn(), layout.layout_id).value();
    for (const auto& o : objects) {
        EXPECT_EQ(o.kind, ObjectKind::Workstation);
        EXPECT_EQ(o.rotation, 0);
        EXPECT_FALSE(o.zone_id);
    }

    // A second call finds the same layout and seats nobody new.
    db.add_agent("d", "Dan");
    EXPECT_EQ(active_layout(db.conn()).value().layout_id, layout.layout_id);
    // Dan came after the layout was made, so the count stays at the three seats of the first call.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM office_objects"), 3);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM office_layouts"), 1);
}

TEST(OfficeStore, ThirteenAgentsFillThreeRowsThenStackOnTheLast) {
    OfficeDb db;
    // The ids are padded to two digits so that text order matches number order; without that, a10
    // would come before a2.
    for (int i = 0; i < 14; ++i) db.add_agent(fmt::format("a{:02}", i), "n");
    const OfficeLayout layout = active_layout(db.conn()).value();
    auto objects = objects_of_layout(db.conn(), layout.layout_id).value();
    std::ranges::sort(objects, {}, [](const OfficeObject& o) { return o.agent_id; });
    std::string got;
    for (const auto& o : objects) got += fmt::format("{},{} ", o.x, o.y);
    // Four seats make a row and rows are 16 apart, at y 22, 38 and 54. A fourth row would be at
    // 70, outside the room of height 60, so the last two agents are held at 54 and share the
    // places of a08 and a09.
    EXPECT_EQ(got,
              "14,22 38,22 62,22 86,22 14,38 38,38 62,38 86,38 14,54 38,54 62,54 86,54 "
              "14,54 38,54 ");
}

TEST(OfficeStore, WithoutAnAgentsTableTheLayoutIsEmptyAndNothingIsFreed) {
    OfficeDb db(false);
    const OfficeLayout layout = active_layout(db.conn()).value();
    EXPECT_TRUE(objects_of_layout(db.conn(), layout.layout_id).value().empty());
    EXPECT_FALSE(agents_table_exists(db.conn()).value());
    // With no agents table there is nothing to compare seats with, so the answer is 0 and not an
    // error.
    EXPECT_EQ(free_orphan_seats(db.conn()).value(), 0);
}

TEST(OfficeStore, RowsOfUnknownKindAreAbsentAndTiesGoByIdText) {
    OfficeDb db;
    // Every row gets the same creation time, 7, which leaves the id as the only thing to order by.
    // The layout L has no row of its own; reading by layout id does not need one.
    const auto insert = [&](const char* id, const char* kind) {
        ASSERT_TRUE(db.conn().execute(
            "INSERT INTO office_objects (object_id, layout_id, kind, x, y, w, h, created_at, "
            "updated_at) VALUES (?1, 'L', ?2, 1, 2, 3, 4, 7, 7)",
            {id, kind}));
    };
    insert("b", "desk");
    insert("odd", "sofa");
    insert("a", "lamp");
    const auto objects = objects_of_layout(db.conn(), "L").value();
    std::string ids;
    for (const auto& o : objects) ids += o.object_id;
    // Inserted as b, odd, a: the two known kinds come back in id order and the sofa is left out.
    EXPECT_EQ(ids, "ab");
    // The read itself succeeds and holds an empty optional, so a row of unknown kind looks the
    // same as a row that is not there.
    EXPECT_FALSE(object_by_id(db.conn(), "odd").value());
    // An integer stored in a REAL column reads as a number.
    EXPECT_EQ(object_by_id(db.conn(), "a").value()->w, 3.0);

    // Inserted in reverse with equal creation times, so z1 can come first only through its id.
    for (const char* id : {"z2", "z1"}) {
        ASSERT_TRUE(db.conn().execute(
            "INSERT INTO office_zones (zone_id, layout_id, name, x, y, w, h, created_at, "
            "updated_at) VALUES (?1, 'L', 'n', 0, 0, 1, 1, 5, 5)",
            {id}));
    }
    // A zone's agents are collected from the objects placed in it. There is no agents row for ag,
    // and it is listed all the same.
    ASSERT_TRUE(
        db.conn().execute("UPDATE office_objects SET zone_id = 'z1', agent_id = 'ag' "
                          "WHERE object_id = 'b'"));
    const auto zones = zones_of_layout(db.conn(), "L").value();
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0].zone.zone_id, "z1");
    EXPECT_EQ(zones[0].agent_ids, std::vector<std::string>{"ag"});
    // A zone without seats is still returned, with an empty list.
    EXPECT_TRUE(zones[1].agent_ids.empty());
}

TEST(OfficeStore, OnlySeatsOfDeletedAgentsAreFreed) {
    OfficeDb db;
    db.add_agent("gone", "G");
    db.add_agent("kept", "K");
    // The layout has to be made while both agents exist, otherwise there would be no seat to
    // orphan.
    const OfficeLayout layout = active_layout(db.conn()).value();
    ASSERT_TRUE(db.conn().execute("DELETE FROM agents WHERE agent_id = 'gone'"));
    // Archiving keeps the agents row, so this seat does not count as orphaned; a deleted row is
    // what frees one.
    ASSERT_TRUE(db.conn().execute("UPDATE agents SET archived_at = 1 WHERE agent_id = 'kept'"));
    EXPECT_EQ(free_orphan_seats(db.conn()).value(), 1);
    EXPECT_EQ(free_orphan_seats(db.conn()).value(), 0);
    // Only the agent is cleared: the freed seat keeps its place, its size and the label G.
    EXPECT_EQ(seats(objects_of_layout(db.conn(), layout.layout_id).value()),
              "-@14,22 10x6 [G]\nkept@38,22 10x6 [K]\n");
}

}  // namespace
}  // namespace kyv::office::store
