#include "schedule/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collab/collab_db.hpp"
#include "collab/teams.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/schema.hpp"
#include "fixtures/civil_time.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_db.hpp"
#include "schedule/calendar.hpp"

namespace kyv::schedule::store {
namespace {

using I64 = std::int64_t;
using kyv::testing::utc_ms;
const I64 kNow = utc_ms(2026, 3, 10, 12, 0);  // a Tuesday

class ScheduleStoreTest : public ::testing::Test {
  protected:
    Result<TaskSchedule> put(const NewSchedule& input, I64 now = kNow) {
        return insert(s.conn, input, cal, now);
    }
    // A NOTIFY schedule every day at 09:00 UTC.
    static NewSchedule daily(std::string title = "Stretch") {
        return set_rule(new_draft("operator", std::move(title), "UTC"), "daily", "", "09:00");
    }
    TaskSchedule stored(std::string_view id) { return get(s.conn, id).value().value(); }
    void set(std::string_view id, std::string_view assignments) {
        ASSERT_TRUE(s.conn.execute(
            fmt::format("UPDATE task_schedules SET {} WHERE schedule_id = ?1", assignments), {id}));
    }
    static std::vector<std::string> ids(const std::vector<TaskSchedule>& list) {
        std::vector<std::string> out;
        for (const TaskSchedule& schedule : list) out.push_back(schedule.schedule_id);
        return out;
    }

    collab::testing::CollabDb s;
    calendar::Calendar cal{"UTC"};
};

TEST_F(ScheduleStoreTest, InsertRefusesInCheckOrderWithExactTexts) {
    s.add_agent("ann");
    s.add_agent("old", /*archived=*/true);
    const auto team = [&](std::string id, std::vector<std::string> members, bool archived) {
        ASSERT_TRUE(collab::teams::create(s.conn, {.name = id, .team_id = id}));
        for (const auto& agent : members) {
            ASSERT_TRUE(collab::teams::add_member(s.conn, id, agent, ""));
        }
        if (archived) {
            ASSERT_TRUE(collab::teams::set_archived(s.conn, id, true));
        }
    };
    team("crew", {"ann"}, false);
    team("ops", {"old"}, false);  // its only member is archived
    team("gone", {"ann"}, true);  // an archived team with an active member
    team("empty", {}, false);

    const auto with = [](NewSchedule n, auto change) {
        change(n);
        return n;
    };
    const std::string no_agent =
        ": work directed at an agent that is archived or does not exist can never be claimed by "
        "anyone";
    const std::string no_member =
        " has no active member: work directed at an archived or empty team can never be claimed "
        "by anyone";
    struct Case {
        NewSchedule input;
        std::string refusal;
    };
    // Each case also carries a fault that a later check would refuse.
    const std::vector<Case> cases = {
        {with(daily(),
              [](auto& n) {
                  n.action = "notify";
                  n.catch_up = "x";
              }),
         "unknown action notify"},
        {with(for_workflow(daily(), ""), [](auto& n) { n.catch_up = "x"; }),
         "a workflow schedule needs a workflow id in assigned_to"},
        {with(daily(),
              [](auto& n) {
                  n.action = "WORKFLOW";
                  n.catch_up = "x";
              }),
         "a workflow schedule needs a workflow id in assigned_to"},
        {with(set_catch_up(daily(), "all"),
              [](auto& n) {
                  n.catch_up = "latest";
                  n.tz = "EST";
              }),
         "unknown catch_up policy latest"},
        {with(daily(),
              [](auto& n) {
                  n.tz = " EST";
                  n.action = "AGENT_TASK";
              }),
         "unknown time zone  EST"},
        {with(daily(),
              [](auto& n) {
                  n.action = "AGENT_TASK";
                  n.rule = "x";
              }),
         "scheduled agent work has to say who does it: name an agent or a team"},
        {for_team(for_agent(daily(), "ann"), "crew"),
         "scheduled agent work names an agent or a team, not both"},
        {with(for_agent(daily(), "old"), [](auto& n) { n.rule = "NEVER"; }),
         "there is no active agent old" + no_agent},
        {for_agent(daily(), "nobody"), "there is no active agent nobody" + no_agent},
        {for_agent(daily(), " ann"), "there is no active agent  ann" + no_agent},
        {for_team(daily(), "ops"), "team ops" + no_member},
        {for_team(daily(), "gone"), "team gone" + no_member},
        {for_team(daily(), "empty"), "team empty" + no_member},
        {with(set_rule(daily(), "weekly", "xx", "09:00"), [](auto& n) { n.channels = {"a\x1f"}; }),
         "rule WEEKLY 'xx' at '09:00' never fires"},
        {with(daily(), [](auto& n) { n.rule = "fortnightly"; }),
         "rule fortnightly '' at '09:00' never fires"},
        {set_rule(daily(), "daily", "", "24:00"), "rule DAILY '' at '24:00' never fires"},
        {with(daily(),
              [](auto& n) {
                  n.channels = {"sms",
                                "in\x1f"
                                "box"};
              }),
         "a channel name cannot contain U+001F"},
    };
    for (const Case& c : cases) {
        const auto result = put(c.input);
        ASSERT_FALSE(result) << c.refusal;
        EXPECT_EQ(result.error(), c.refusal);
    }
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM task_schedules"), 0);
}

TEST_F(ScheduleStoreTest, StoresANotifyScheduleAndSendsItAsExactJson) {
    NewSchedule input = new_draft("operator", "Call \"mum\"", "UTC+02:00");
    input.schedule_id = "s1";
    input.rule = "daily";  // the insert itself upper-cases the rule
    input.local_time = "09:00";
    const TaskSchedule schedule = put(input).value();
    const I64 next = utc_ms(2026, 3, 11, 7, 0);  // 09:00 at UTC+2 on the next day
    EXPECT_EQ(nlohmann::ordered_json(schedule).dump(),
              fmt::format(R"({{"scheduleId":"s1","title":"Call \"mum\"","description":"",)"
                          R"("creator":"operator","action":"NOTIFY","assignedTo":null,)"
                          R"("assignedTeam":null,"priority":"NORMAL","rule":"DAILY",)"
                          R"("ruleDetail":"","localTime":"09:00","tz":"UTC+02:00",)"
                          R"("nextFireAt":{},"lastFiredAt":null,"graceMs":3600000,)"
                          R"("catchUp":"LATEST","missedCount":0,"channels":[],)"
                          R"("createdAt":{},"updatedAt":{},"cancelledAt":null}})",
                          next, kNow, kNow));
    EXPECT_EQ(stored("s1"), schedule);

    // Without an id the store makes one.
    const TaskSchedule fresh = put(daily()).value();
    EXPECT_EQ(fresh.schedule_id.size(), 32u);
    EXPECT_EQ(fresh.schedule_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(put(daily()).value().schedule_id, fresh.schedule_id);

    // Under an existing id the stored row comes back unchanged.
    input.title = "Other";
    EXPECT_EQ(put(input, kNow + 5).value(), schedule);
}

TEST_F(ScheduleStoreTest, ChannelsAreJoinedByTheUnitSeparatorAndReadBackWithoutEmptyNames) {
    NewSchedule input = daily();
    input.schedule_id = "c1";
    input.channels = {"sms", "", "inbox"};
    const TaskSchedule schedule = put(input).value();
    EXPECT_EQ(schedule.channels, (std::vector<std::string>{"sms", "inbox"}));
    EXPECT_EQ(nlohmann::ordered_json(schedule)["channels"].dump(), R"(["sms","inbox"])");

    const auto hex = kyv::testing::run_program(
        {"sqlite3", s.db.path().string(),
         "SELECT schedule_id || ' ' || hex(channels) FROM task_schedules"});
    ASSERT_EQ(hex.exit_code, 0) << hex.err;
    EXPECT_EQ(hex.out, "c1 736D731F1F696E626F78\n");
}

TEST_F(ScheduleStoreTest, AcceptsWhatOnlyTheCallerCanJudge) {
    s.add_agent("ann");
    ASSERT_TRUE(collab::teams::create(s.conn, {.name = "crew", .team_id = "crew"}));
    ASSERT_TRUE(collab::teams::add_member(s.conn, "crew", "ann", "lead"));

    // A first fire instant is taken as given, even in the past and even for
    // a rule that never fires.
    NewSchedule past = set_rule(daily(), "weekly", "xx", "09:00");
    past.first_fire_at = kNow - 86'400'000;
    EXPECT_EQ(put(past).value().next_fire_at, kNow - 86'400'000);

    // A single blank is a workflow id; NOTIFY assignees are stored unchecked.
    EXPECT_EQ(put(for_workflow(daily(), " ")).value().assigned_to, " ");
    NewSchedule notify = daily();
    notify.assigned_to = "ghost";
    notify.assigned_team = "nowhere";
    const TaskSchedule kept = put(notify).value();
    EXPECT_EQ(kept.action, "NOTIFY");
    EXPECT_EQ(kept.assigned_to, "ghost");
    EXPECT_EQ(kept.assigned_team, "nowhere");

    const TaskSchedule agent_work = put(for_agent(daily(), "ann")).value();
    EXPECT_EQ(agent_work.action, "AGENT_TASK");
    EXPECT_EQ(agent_work.assigned_team, std::nullopt);
    EXPECT_EQ(put(for_team(daily(), "crew")).value().assigned_team, "crew");

    // Zero and negative grace, a lower-case priority: stored as given.
    NewSchedule odd = set_catch_up(daily(), "skip");
    odd.grace_ms = -1;
    odd.priority = "urgent";
    const TaskSchedule oddly = put(odd).value();
    EXPECT_EQ(oddly.grace_ms, -1);
    EXPECT_EQ(oddly.priority, "urgent");
    EXPECT_EQ(oddly.catch_up, "SKIP");
}

TEST_F(ScheduleStoreTest, FirstFireTimesComeFromTheCalendarWithoutOverflow) {
    constexpr I64 kMax = std::numeric_limits<I64>::max();
    const auto every = [](std::string ms) {
        return set_rule(new_draft("operator", "Tick", "nonsense"), "interval", std::move(ms), "");
    };
    // INTERVAL reads neither the local time nor (for the fire time) the zone,
    // but the zone must still be known.
    EXPECT_EQ(put(every("60000")).error(), "unknown time zone nonsense");
    const auto tick = [&](std::string ms) {
        NewSchedule n = every(std::move(ms));
        n.tz = "Z";
        return n;
    };
    EXPECT_EQ(put(tick("60000")).value().next_fire_at, kNow + 60'000);
    EXPECT_EQ(put(tick("1000"), kMax - 1000).value().next_fire_at, kMax);
    EXPECT_EQ(put(tick("1000"), kMax - 999).error(), "rule INTERVAL '1000' at '' never fires");
    EXPECT_EQ(put(daily(), kMax).error(), "rule DAILY '' at '09:00' never fires");
    NewSchedule once = set_rule(daily(), "once", "2026-03-10", "12:00");
    EXPECT_EQ(put(once).error(), "rule ONCE '2026-03-10' at '12:00' never fires");
    EXPECT_EQ(put(once, kNow - 1).value().next_fire_at, kNow);
}

TEST_F(ScheduleStoreTest, ListsActiveSchedulesByNextFireTimeThenId) {
    for (const auto& [id, at] : std::vector<std::pair<std::string, I64>>{
             {"b", 100}, {"a", 100}, {"c", 50}, {"cancelled", 10}, {"finished", 20}}) {
        NewSchedule input = daily();
        input.schedule_id = id;
        input.first_fire_at = at;
        ASSERT_TRUE(put(input));
    }
    set("cancelled", "cancelled_at = 1, next_fire_at = NULL");
    set("finished", "next_fire_at = NULL");
    EXPECT_EQ(ids(list_active(s.conn).value()), (std::vector<std::string>{"c", "a", "b"}));

    // A row that does not hold the declared types fails the whole listing.
    set("a", "title = x'00'");
    EXPECT_EQ(list_active(s.conn).error(), "Invalid column type Blob at index: 1, name: title");
    EXPECT_EQ(get(s.conn, "nope").value(), std::nullopt);
}

// A row damaged in a late column, after texts long enough to live on the heap:
// the read fails with that column and keeps nothing of the row (LeakSanitizer
// fails this binary on a leaked text).
TEST_F(ScheduleStoreTest, ARowDamagedLateKeepsNothingOfWhatWasRead) {
    const std::string id(40, 'i');
    NewSchedule input = daily(std::string(40, 't'));
    input.schedule_id = id;
    ASSERT_TRUE(put(input));
    set(id, "created_at = 'soon'");
    EXPECT_EQ(get(s.conn, id).error(), "Invalid column type Text at index: 18, name: created_at");
    set(id, "created_at = 1");
    EXPECT_EQ(stored(id).title, std::string(40, 't'));
}

TEST_F(ScheduleStoreTest, UpdateRecomputesTheNextFireTimeFromNowAndKeepsEverythingElse) {
    NewSchedule input = set_catch_up(daily(), "ALL");
    input.schedule_id = "u1";
    input.first_fire_at = 5;  // far from the rule's own times
    input.grace_ms = 0;
    input.channels = {"sms"};
    input.description = "neck";
    ASSERT_TRUE(put(input));
    set("u1", "last_fired_at = 4, missed_count = 3");
    const TaskSchedule before = stored("u1");

    const I64 later = kNow + 86'400'000;  // Wednesday 12:00
    const auto title_only = update(s.conn, "u1", {.title = "Stretch more"}, cal, later).value();
    TaskSchedule expected = before;
    expected.title = "Stretch more";
    expected.next_fire_at = utc_ms(2026, 3, 12, 9, 0);
    expected.updated_at = later;
    EXPECT_EQ(title_only, expected);
    EXPECT_EQ(stored("u1"), expected);

    // New timing, the rule upper-cased; an empty text is a value.
    const auto weekly =
        update(s.conn, "u1", {.rule = "weekly", .rule_detail = "fri", .tz = "UTC-05:00"}, cal,
               later)
            .value()
            .value();
    EXPECT_EQ(weekly.rule, "WEEKLY");
    EXPECT_EQ(weekly.next_fire_at, utc_ms(2026, 3, 13, 14, 0));
    const auto emptied = update(s.conn, "u1", {.rule_detail = ""}, cal, later).value().value();
    EXPECT_EQ(emptied.next_fire_at, std::nullopt);

    // An unknown zone is refused and nothing is written.
    const TaskSchedule kept = stored("u1");
    EXPECT_EQ(update(s.conn, "u1", {.tz = "EST"}, cal, later).error(), "unknown time zone EST");
    EXPECT_EQ(stored("u1"), kept);
    EXPECT_EQ(update(s.conn, "nope", {}, cal, later).value(), std::nullopt);
}

TEST_F(ScheduleStoreTest, UpdateFinishesAPassedOnceScheduleAndLeavesCancelledOnesAlone) {
    NewSchedule once = set_rule(daily(), "ONCE", "2026-03-11", "08:30");
    once.schedule_id = "o1";
    ASSERT_TRUE(put(once));
    const I64 after = utc_ms(2026, 3, 12, 0, 0);
    const auto finished = update(s.conn, "o1", {.title = "Too late"}, cal, after).value();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->next_fire_at, std::nullopt);
    EXPECT_EQ(finished->cancelled_at, std::nullopt);
    EXPECT_EQ(finished->title, "Too late");
    EXPECT_TRUE(list_active(s.conn).value().empty());
    // A later date makes it active again.
    const auto again = update(s.conn, "o1", {.rule_detail = "2026-03-13"}, cal, after).value();
    EXPECT_EQ(again->next_fire_at, utc_ms(2026, 3, 13, 8, 30));
    EXPECT_EQ(ids(list_active(s.conn).value()), std::vector<std::string>{"o1"});

    set("o1", "cancelled_at = 7, next_fire_at = NULL");
    const TaskSchedule cancelled = stored("o1");
    EXPECT_EQ(update(s.conn, "o1", {.title = "x", .tz = "EST"}, cal, after).value(), std::nullopt);
    EXPECT_EQ(stored("o1"), cancelled);
}

TEST(ScheduleBuilders, DraftDefaultsBuildersAndAssigneeTrimming) {
    const NewSchedule draft = new_draft("workflow", "Water", "UTC");
    EXPECT_EQ(draft, (NewSchedule{.title = "Water",
                                  .creator = "workflow",
                                  .action = "NOTIFY",
                                  .priority = "NORMAL",
                                  .rule = "ONCE",
                                  .tz = "UTC",
                                  .catch_up = "LATEST",
                                  .grace_ms = 3'600'000}));
    const NewSchedule both = for_team(for_agent(draft, "a1"), "t9");
    EXPECT_EQ(both.action, "AGENT_TASK");
    EXPECT_EQ(both.assigned_to, "a1");
    EXPECT_EQ(both.assigned_team, "t9");
    const NewSchedule flow = set_catch_up(set_rule(draft, "weekly ", "Mon", "9:5"), "all");
    EXPECT_EQ(flow.rule, "WEEKLY ");
    EXPECT_EQ(flow.rule_detail, "Mon");
    EXPECT_EQ(flow.local_time, "9:5");
    EXPECT_EQ(flow.catch_up, "ALL");
    EXPECT_EQ(set_description(draft, "d").description, "d");

    using Ids = std::pair<std::optional<std::string>, std::optional<std::string>>;
    EXPECT_EQ(trim_assignees("  a1  ", "   "), (Ids{"a1", std::nullopt}));
    EXPECT_EQ(trim_assignees(std::nullopt, " t9 "), (Ids{std::nullopt, "t9"}));
    EXPECT_EQ(trim_assignees("\u00a0a\u3000", ""), (Ids{"a", std::nullopt}));
    EXPECT_EQ(trim_assignees(std::nullopt, std::nullopt), (Ids{}));
}

// The schedule columns of migration 2 (db::schema::ensure_task_schedules).
TEST(ScheduleSchema, EnsuringTwiceChangesNothingAndAddsOnlyMissingTaskColumns) {
    kyv::testing::TempDb db;
    auto conn = db.connect();
    // The schedule columns extend the agents' task table, which must exist.
    EXPECT_EQ(db::schema::ensure_task_schedules(conn).error(), "no such table: agent_tasks");

    ASSERT_TRUE(conn.exec_batch(db::schema::kAgentsTables));
    ASSERT_TRUE(conn.exec_batch("ALTER TABLE agent_tasks ADD COLUMN schedule_id BLOB"));
    ASSERT_TRUE(db::schema::ensure_task_schedules(conn));
    const std::string once = kyv::testing::schema_of(conn);
    ASSERT_TRUE(db::schema::ensure_task_schedules(conn));
    EXPECT_EQ(kyv::testing::schema_of(conn), once);
    const auto columns = conn.query_all(
        "SELECT name || ' ' || type FROM pragma_table_info('agent_tasks') "
        "WHERE name IN ('schedule_id', 'fire_at', 'not_before') ORDER BY cid",
        [](const db::Row& row) { return row.text(0); });
    EXPECT_EQ(columns.value(), (std::vector<std::string>{"schedule_id BLOB", "fire_at INTEGER",
                                                         "not_before INTEGER"}));
}

TEST(ScheduleSchema, OpenerAddsNothingToAMigratedFile) {
    kyv::testing::TempDb migrated;
    auto conn = migrated.connect();
    ASSERT_TRUE(db::migrations::run(conn, migrated.path()));
    const std::string before = kyv::testing::schema_of(conn);
    ASSERT_TRUE(open(migrated.path()));
    EXPECT_EQ(kyv::testing::schema_of(conn), before);

    EXPECT_FALSE(open(migrated.dir().path()));  // a folder is not a database
}

}  // namespace
}  // namespace kyv::schedule::store
