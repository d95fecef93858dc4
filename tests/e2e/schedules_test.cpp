// The scheduler inside the real binary: a reminder that is due reaches the
// inbox on the thread's own pass, and a Kyv killed while it delivers one
// delivers it exactly once after it starts again.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "util/clock.hpp"

namespace kyv {
namespace {

using Json = nlohmann::json;
using testing::KyvProcess;
using testing::TempDir;
using testing::wait_until;

// A reminder whose one occurrence was due a minute ago.
Json past_reminder(std::string title) {
    return {
        {"title", std::move(title)}, {"rule", "once"}, {"ruleDetail", "2020-01-01"},
        {"localTime", "09:00"},      {"tz", "UTC"},    {"firstFireAt", util::now_ms() - 60'000}};
}

TEST(SchedulesEndToEnd, DueReminderReachesTheInboxWithoutATickCall) {
    TempDir home;
    KyvProcess kyv(home.path());
    const Json schedule = kyv.call_resolved("schedules_create", past_reminder("Stretch"));
    ASSERT_TRUE(schedule.is_object());
    // The thread's next pass comes within its 15 s period.
    wait_until(
        [&] {
            const Json listed = kyv.call_resolved("inbox_list", Json::object());
            return listed.is_array() && listed.size() == 1 && listed[0]["title"] == "Stretch";
        },
        "the reminder in the inbox", std::chrono::seconds(20));
    // The task is marked done by a write of its own after the delivery.
    Json history;
    wait_until(
        [&] {
            history =
                kyv.call_resolved("schedules_history", {{"scheduleId", schedule["scheduleId"]}});
            return history.is_array() && history.size() == 1 &&
                   history[0]["state"] != "IN_PROGRESS";
        },
        "the delivery's task settled", std::chrono::seconds(20));
    EXPECT_EQ(history[0]["state"], "DONE");
    EXPECT_EQ(kyv.call_resolved("schedules_list", Json::object()), Json::array());
}

TEST(SchedulesEndToEnd, KilledMidDeliveryDeliversOnceAfterRestart) {
    TempDir home;
    std::string task_id;
    {
        KyvProcess kyv(home.path());
        const auto db_path = kyv.data_dir() / "kyv.db";
        {
            // Filing a notification now takes minutes of work: a slow disk.
            auto conn = db::Connection::open(db_path).value();
            ASSERT_TRUE(conn.exec_batch(
                "CREATE TABLE slow (x INTEGER);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                "INSERT INTO slow SELECT i FROM n;"
                "CREATE TRIGGER slow_file BEFORE INSERT ON notifications BEGIN "
                "SELECT COUNT(*) FROM slow a, slow b, slow c; END;"));
        }
        const Json schedule = kyv.call_resolved("schedules_create", past_reminder("Stretch"));
        auto conn = db::Connection::open(db_path).value();
        wait_until(
            [&] {
                const auto held = conn.query_optional(
                    "SELECT task_id FROM agent_tasks WHERE schedule_id = ?1 AND state = "
                    "'IN_PROGRESS'",
                    {schedule["scheduleId"].get<std::string>()},
                    [](const db::Row& row) { return row.text(0); });
                if (held && *held) task_id = **held;
                return !task_id.empty();
            },
            "the reminder's delivery to start", std::chrono::seconds(20));
        kyv.stop(SIGKILL);
        ASSERT_TRUE(conn.exec_batch("DROP TRIGGER slow_file; DROP TABLE slow;"));
    }
    KyvProcess again(home.path());
    auto conn = db::Connection::open(again.data_dir() / "kyv.db").value();
    const auto task_state = [&] {
        return conn
            .query_one("SELECT state || ' ' || attempts FROM agent_tasks WHERE task_id = ?1",
                       {task_id}, [](const db::Row& row) { return row.text(0); })
            .value();
    };
    // The notification is filed before its task is marked done: wait for both.
    wait_until(
        [&] {
            const Json listed = again.call_resolved("inbox_list", Json::object());
            return listed.is_array() && listed.size() == 1 && task_state() != "IN_PROGRESS 2";
        },
        "the reminder in the inbox and its task finished after the restart");
    EXPECT_EQ(task_state(), "DONE 2");
    EXPECT_EQ(again.call("schedules_tick"),
              R"(resolved {"materialised":0,"delivered":0,"retried":0,"failed":0,"missed":0})");
    const Json listed = again.call_resolved("inbox_list", Json::object());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["sourceId"], task_id);
}

}  // namespace
}  // namespace kyv
