/*
 * Drives the schedule commands against a temporary database and checks the values, refusals and
 * task states that come back. A typical test creates a schedule whose first fire time lies one
 * second in the past, runs a tick through the fixture's runner so that the occurrence becomes a
 * task, then cancels, skips or lists it and reads the history. The commands and the tests' own
 * connections share state through the database file, so a step sees what earlier steps wrote
 * there.
 */
#include "schedule/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/store.hpp"
#include "collab/tasks.hpp"
#include "db/connection.hpp"
#include "fixtures/temp_db.hpp"
#include "inbox/reminder.hpp"
#include "schedule/calendar.hpp"
#include "util/clock.hpp"
#include "workflows/runner.hpp"

namespace kyv::schedule {
namespace {

using I64 = std::int64_t;
using std::nullopt;

class ScheduleCommandsTest : public ::testing::Test {
  protected:
    // A reminder (or agent work) with only the given fields set.
    Result<store::TaskSchedule> create(std::string tz = "UTC",
                                       std::optional<std::string> catch_up = nullopt,
                                       std::optional<std::string> assign_to = nullopt,
                                       std::optional<std::string> assign_team = nullopt,
                                       std::optional<I64> first_fire_at = nullopt,
                                       std::string rule = "daily") {
        // The rule goes in as lower-case text and comes back as DAILY, so the command does the
        // normalising, not this helper.
        return schedules_create(path, "Stretch", nullopt, std::move(rule), nullopt, "09:00",
                                std::move(tz), first_fire_at, std::move(catch_up), nullopt, nullopt,
                                std::move(assign_to), std::move(assign_team));
    }
    // A failed ASSERT returns from this helper alone; the calling test records the failure and
    // runs on.
    void add_agent(const std::string& id, bool archived = false) {
        auto conn = store::open(db.path()).value();
        agents::Agent agent = agents::store::new_record(id, "tester");
        // Overwrites the id the new record carries, so that tests can assign work to a known one.
        agent.id = id;
        ASSERT_TRUE(agents::store::insert(conn, agent));
        if (archived) {
            ASSERT_TRUE(agents::store::set_archived(conn, id, true));
        }
    }

    // Must stay ahead of path and runner: both are initialised from db.path(), and members are
    // built in the order they are declared.
    kyv::testing::SchemaDb db;
    command::DbPath path{db.path()};
    ScheduleRunner runner{db.path(), std::make_shared<inbox::ReminderDeliverer>(db.path()),
                          std::make_shared<workflows::Launcher>(db.path())};
};

TEST(ScheduleCommands, LocalZoneIsRefusedBeforeAnyDatabaseWork) {
    kyv::testing::TempDb db;  // not made yet, and it stays so
    const command::DbPath path{db.path()};
    const std::string refusal(calendar::kLocalZoneRefusal);
    // The three calls spell the zone " local ", "LOCAL" and "Local", so the refusal has to ignore
    // case and surrounding blanks.
    EXPECT_EQ(schedules_create(path, "Stretch", nullopt, "daily", nullopt, "09:00", " local ",
                               nullopt, nullopt, nullopt, nullopt, nullopt, nullopt)
                  .error(),
              refusal);
    EXPECT_EQ(schedules_create_for_workflow(path, "wf", "Run", nullopt, "daily", nullopt, "09:00",
                                            "LOCAL", nullopt, nullopt, nullopt)
                  .error(),
              refusal);
    // No schedule has this id. Getting the zone refusal rather than an empty answer shows that the
    // zone is checked before the lookup.
    EXPECT_EQ(schedules_update(path, "any", nullopt, nullopt, nullopt, nullopt, "Local").error(),
              refusal);
    // Opening a connection would normally create the file, so its absence shows that none of the
    // three calls got that far.
    EXPECT_FALSE(std::filesystem::exists(db.path()));
}

TEST_F(ScheduleCommandsTest, CreateReadsCatchUpAndAssignees) {
    add_agent("ann");
    add_agent("old", /*archived=*/true);
    struct Case {
        const char* name;
        std::optional<std::string> catch_up, agent, team;
        std::string outcome;  // "ACTION CATCH_UP assigned_to" or the refusal
    };
    // A case that succeeds reads back as three words, with "-" for no assignee. Naming an agent
    // also switches the action from NOTIFY to AGENT_TASK, unless the name is blank after trimming.
    const Case cases[] = {
        {"defaults", nullopt, nullopt, nullopt, "NOTIFY LATEST -"},
        {"catch-up upper-cased", "all", nullopt, nullopt, "NOTIFY ALL -"},
        {"unknown catch-up", "sometimes", nullopt, nullopt, "unknown catch_up policy SOMETIMES"},
        {"blank agent is no agent", nullopt, " \t ", nullopt, "NOTIFY LATEST -"},
        {"trimmed agent", nullopt, "  ann ", nullopt, "AGENT_TASK LATEST ann"},
        {"agent and team", nullopt, "ann", "crew",
         "scheduled agent work names an agent or a team, not both"},
        {"archived agent", nullopt, "old", nullopt,
         "there is no active agent old: work directed at an agent that is archived or does not "
         "exist can never be claimed by anyone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = create("UTC", c.catch_up, c.agent, c.team);
        // Success and refusal are folded into one string, so a case that should be refused but is
        // created shows up as a plain mismatch.
        const std::string outcome =
            made ? made->action + " " + made->catch_up + " " + made->assigned_to.value_or("-")
                 : made.error();
        EXPECT_EQ(outcome, c.outcome);
        if (made) {
            EXPECT_EQ(made->creator, "operator");
            EXPECT_EQ(made->priority, "NORMAL");
            EXPECT_EQ(made->rule, "DAILY");
        }
    }
    EXPECT_EQ(schedules_create_for_workflow(path, "", "Run", nullopt, "daily", nullopt, "09:00",
                                            "UTC", nullopt, nullopt, nullopt)
                  .error(),
              "a workflow schedule needs a workflow id in assigned_to");
}

TEST_F(ScheduleCommandsTest, CancelClosesOpenOccurrencesAndTheirChildren) {
    add_agent("ann");
    // One second ago is already due at the tick below. Its summary reads materialised 1 and
    // delivered 0, because agent work is queued for the agent and not delivered by the scheduler.
    const auto schedule = create("UTC", nullopt, "ann", nullopt, util::now_ms() - 1000).value();
    // The tick makes the due occurrence a PENDING task for ann; it gets a child.
    EXPECT_EQ(schedules_tick(path, runner).value(), (TickSummary{1, 0, 0, 0, 0}));
    const auto listed = schedules_history(path, runner, schedule.schedule_id).value();
    ASSERT_EQ(listed.size(), 1u);
    {
        auto conn = store::open(db.path()).value();
        auto child = collab::NewTask::make("ann", "part");
        child.task_id = "child";
        // Linking the child to the occurrence's task is what lets the cancel reach it; the child
        // itself belongs to no schedule.
        child.parent_id = listed[0].task_id;
        ASSERT_TRUE(collab::tasks::create(conn, child));
    }

    // True means this call cancelled the schedule. A repeat is not an error but answers false, as
    // there is nothing left to cancel.
    EXPECT_EQ(schedules_cancel(path, runner, schedule.schedule_id).value(), true);
    EXPECT_EQ(schedules_cancel(path, runner, schedule.schedule_id).value(), false);
    // Cancelling keeps the history: the occurrence is still listed, now as CANCELLED.
    const auto after = schedules_history(path, runner, schedule.schedule_id).value();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].state, "CANCELLED");
    auto conn = store::open(db.path()).value();
    EXPECT_EQ(collab::tasks::get(conn, "child").value()->state, collab::TaskState::Cancelled);
    // Updating a cancelled schedule succeeds with an empty result instead of returning an error or
    // reviving it.
    EXPECT_EQ(
        schedules_update(path, schedule.schedule_id, "New", nullopt, nullopt, nullopt, nullopt)
            .value(),
        std::nullopt);
    EXPECT_EQ(schedules_list(path).value(), std::vector<store::TaskSchedule>{});
}

TEST_F(ScheduleCommandsTest, SkipNextTwiceSkipsOneOccurrence) {
    const I64 first = util::now_ms() - 1000;
    const auto schedule = create("UTC", nullopt, nullopt, nullopt, first).value();
    const auto skipped = schedules_skip_next(path, runner, schedule.schedule_id).value();
    ASSERT_TRUE(skipped);
    // The id follows from the schedule id and the fire time, so the skipped occurrence can be
    // named before any tick has run.
    EXPECT_EQ(*skipped, engine::occurrence_task_id(schedule.schedule_id, first));
    // The second skip must find the same occurrence again. Moving on to the following day would
    // cost the user two reminders.
    EXPECT_EQ(schedules_skip_next(path, runner, schedule.schedule_id).value(), skipped);

    // The pass at that instant delivers nothing for it and moves on.
    EXPECT_EQ(schedules_tick(path, runner).value(), (TickSummary{1, 0, 0, 0, 0}));
    // The tick counted the skipped occurrence as materialised but delivered nothing, and the
    // schedule stays listed with a later fire time.
    const auto listed = schedules_list(path).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_GT(listed[0].next_fire_at, util::now_ms());

    const auto history = schedules_history(path, runner, schedule.schedule_id).value();
    ASSERT_EQ(history.size(), 1u);
    nlohmann::ordered_json json = history[0];
    // Comparing dumps of ordered JSON pins the key order and the explicit nulls as well as the
    // values. The completion time comes from the wall clock, so it is copied from the row; value()
    // still demands that it is set.
    EXPECT_EQ(json.dump(), nlohmann::ordered_json({{"taskId", *skipped},
                                                   {"scheduleId", schedule.schedule_id},
                                                   {"title", "Stretch"},
                                                   {"state", "CANCELLED"},
                                                   {"fireAt", first},
                                                   {"startedAt", nullptr},
                                                   {"completedAt", history[0].completed_at.value()},
                                                   {"attempts", 0},
                                                   {"result", nullptr},
                                                   {"failure", nullptr}})
                               .dump());
}

TEST_F(ScheduleCommandsTest, UnknownIdsAnswerEmpty) {
    EXPECT_EQ(schedules_history(path, runner, "nope").value(), std::vector<ScheduledTask>{});
    EXPECT_EQ(schedules_skip_next(path, runner, "nope").value(), std::nullopt);
    EXPECT_EQ(schedules_cancel(path, runner, "nope").value(), false);
    // A finished schedule (no next fire time) is neither listed nor skipped.
    const auto once =
        schedules_create(path, "Once", nullopt, "once", "2020-01-01", "09:00", "UTC",
                         util::now_ms() - 1000, nullopt, nullopt, nullopt, nullopt, nullopt)
            .value();
    // The explicit first fire time makes the occurrence due now despite the 2020 date. A ONCE rule
    // has no later one, so this tick leaves the schedule finished.
    EXPECT_EQ(schedules_tick(path, runner).value(), (TickSummary{1, 1, 0, 0, 0}));
    EXPECT_EQ(schedules_list(path).value(), std::vector<store::TaskSchedule>{});
    EXPECT_EQ(schedules_skip_next(path, runner, once.schedule_id).value(), std::nullopt);
}

}  // namespace
}  // namespace kyv::schedule
