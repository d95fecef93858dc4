// The relationship and recovery commands through the dispatcher, as the front
// end calls them: the sweep's counts and what each row ends as, the sweep's
// argument, and the relationship list and one pair's view.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "agents/memory.hpp"
#include "collab/collab_db.hpp"
#include "collab/messaging.hpp"
#include "collab/tasks.hpp"
#include "command/managed_state.hpp"
#include "fixtures/command_harness.hpp"
#include "util/clock.hpp"

namespace kyv::collab::commands {
namespace {

using json = nlohmann::json;
using kyv::collab::MessageKind;
using kyv::collab::NewTask;
using kyv::collab::OutgoingMessage;
using kyv::testing::show;

// The reply of a sweep that found nothing, without the "resolved " in front; key order matters
// because it is compared as text.
constexpr const char* kZeroSweep =
    R"({"messagesRequeued":0,"messagesExpired":0,"tasksRequeued":0,"tasksAbandoned":0,)"
    R"("tasksUnreachable":0})";

// Rows are made through the real create and send calls and then altered by SQL, which lets a test
// place them in states and times of its choice. The commands work on the same file, and the row
// helpers read back the result.
class RelationCommands : public ::testing::Test {
  protected:
    RelationCommands() { harness.handle().manage(command::DbPath{s.db.path()}); }

    std::string call(const std::string& command, json args = json::object()) {
        return show(harness.call(command, std::move(args)));
    }

    // A task `creator` made; its columns then set by `assignments`.
    void task(const std::string& id, std::string_view assignments = "",
              std::vector<std::string> depends_on = {}) {
        NewTask input = NewTask::make("operator", "work");
        input.task_id = id;
        input.depends_on = std::move(depends_on);
        ASSERT_TRUE(kyv::collab::tasks::create(s.conn, input));
        // The assignments are a piece of SQL, such as "state = 'CANCELLED'"; when empty, the row
        // stays as it was created.
        if (!assignments.empty()) s.set_task(id, assignments);
    }
    // A message to "w"; its columns then set by `assignments`.
    void message(const std::string& id, std::string_view assignments = "") {
        OutgoingMessage m = OutgoingMessage::make("operator", "w", MessageKind::Request, "hi");
        m.message_id = id;
        ASSERT_TRUE(kyv::collab::messaging::send(s.conn, m, false));
        if (!assignments.empty()) s.set_message(id, assignments);
    }
    std::string task_row(const std::string& id) {
        // Joins the columns into one comparable string, as "PENDING|-|-|4|-|0". IFNULL is needed
        // because joining a NULL would make the whole string NULL. The last field only says
        // whether completed_at is set, since its time is not fixed.
        return row(
            "SELECT state || '|' || IFNULL(assignee, '-') || '|' || "
            "IFNULL(started_at, '-') || '|' || attempts || '|' || IFNULL(failure, '-') || "
            "'|' || (completed_at IS NOT NULL) FROM agent_tasks WHERE task_id = ?1",
            id);
    }
    std::string message_row(const std::string& id) {
        return row(
            "SELECT state || '|' || IFNULL(delivered_at, '-') || '|' || attempts || '|' || "
            "IFNULL(failure, '-') FROM agent_messages WHERE message_id = ?1",
            id);
    }
    std::string row(std::string_view sql, const std::string& id) {
        return s.conn.query_one(sql, {id}, [](const db::Row& r) { return r.text(0); }).value();
    }

    kyv::collab::testing::CollabDb s;
    kyv::testing::CommandHarness harness;
};

TEST_F(RelationCommands, TheSweepRequeuesFailsAndExpiresEachInItsTurn) {
    // Taken just now, so only a stale-after of 0 lets the sweep below treat the work as abandoned.
    const std::string taken =
        fmt::format("state = 'IN_PROGRESS', assignee = 'w', started_at = {}", util::now_ms());
    // The two tasks stand on either side of the limit: with 4 attempts the work is offered again,
    // with 5 it fails for good.
    task("four", taken + ", attempts = 4");
    task("five", taken + ", attempts = 5");
    // The scheduler releases its own work.
    task("timer", "state = 'IN_PROGRESS', assignee = 'scheduler', started_at = 1, attempts = 9");
    // Starts a chain: c depends on this cancelled task and b on c. One sweep must fail both, which
    // is why tasksUnreachable is 2.
    task("gone", "state = 'CANCELLED'");
    task("c", "", {"gone"});
    task("b", "", {"c"});
    const std::string delivered =
        fmt::format("state = 'DELIVERED', delivered_at = {}", util::now_ms());
    message("worn", delivered + ", attempts = 5");
    // Both stale and past its expiry: it must end as EXPIRED, not stay in the queue.
    message("late", delivered + ", attempts = 1, expires_at = 1");
    message("waits", "");  // no expiry: never expired

    // Taken at or before now: stale with 0.
    EXPECT_EQ(call("agents_recover", {{"staleAfterMs", 0}}),
              R"(resolved {"messagesRequeued":1,"messagesExpired":1,"tasksRequeued":1,)"
              R"("tasksAbandoned":1,"tasksUnreachable":2})");
    // Requeuing clears the worker and the start time but keeps the attempts, so repeated failures
    // still add up to the limit.
    EXPECT_EQ(task_row("four"), "PENDING|-|-|4|-|0");
    // A task that fails keeps its worker and start time. The start came from the clock, so it is
    // read back from the row.
    EXPECT_EQ(
        task_row("five"),
        "FAILED|w|" +
            std::to_string(s.number("SELECT started_at FROM agent_tasks WHERE task_id = 'five'")) +
            "|5|abandoned by its worker too many times|1");
    EXPECT_EQ(task_row("timer"), "IN_PROGRESS|scheduler|1|9|-|0");
    EXPECT_EQ(task_row("c"),
              "FAILED|-|-|0|cannot run: depends on work that will never finish "
              "(gone)|1");
    // The reason names the direct dependency, c, not the cancelled task at the root of the chain.
    EXPECT_EQ(task_row("b"),
              "FAILED|-|-|0|cannot run: depends on work that will never finish "
              "(c)|1");
    // The delivery time in the middle comes from the clock, so only the state and the end of the
    // row are compared.
    EXPECT_EQ(message_row("worn").substr(0, 7), "FAILED|");
    EXPECT_TRUE(message_row("worn").ends_with("|5|abandoned by its recipient too many times"));
    // The delivery time is cleared as when requeued, yet the final state is EXPIRED.
    EXPECT_EQ(message_row("late"), "EXPIRED|-|1|-");
    EXPECT_EQ(message_row("waits"), "QUEUED|-|0|-");

    // Nothing left to do.
    EXPECT_EQ(call("agents_recover", {{"staleAfterMs", 0}}), std::string("resolved ") + kZeroSweep);
}

TEST_F(RelationCommands, TheStaleAfterDecidesWhatIsStale) {
    // Work taken 60,000 ms ago is stale at 59,000 and fresh at 3,600,000, an hour. A cut-off
    // before the epoch is older than any start used here, so nothing is requeued.
    const struct {
        std::int64_t stale_after;
        int requeued;  // of one task and one delivery taken a minute ago
    } cases[] = {
        {0, 1},
        {-5, 1},  // behaves as 0
        {59'000, 1},
        {3'600'000, 0},
        {util::now_ms() + 1'000, 0},  // the cut-off lies before the epoch
        {INT64_MAX, 0},               // and would overflow
    };
    for (const auto& c : cases) {
        // Names the value under test in a failure message, since all cases share the same checks.
        SCOPED_TRACE(c.stale_after);
        // The ids "t" and "m" are used again in each round, and rows left from the last one would
        // spoil the counts.
        ASSERT_TRUE(s.conn.exec_batch("DELETE FROM agent_tasks; DELETE FROM agent_messages"));
        // Taken afresh for each case, so the age at the sweep is at least 60,000 ms and the 59,000
        // case keeps a second to spare.
        const std::int64_t minute_ago = util::now_ms() - 60'000;
        task("t",
             fmt::format("state = 'IN_PROGRESS', assignee = 'w', started_at = {}", minute_ago));
        message("m", fmt::format("state = 'DELIVERED', delivered_at = {}", minute_ago));
        // Calls the harness directly to read the counts as numbers instead of taking them out of
        // text.
        const shell::Answer answer =
            harness.call("agents_recover", json{{"staleAfterMs", c.stale_after}});
        ASSERT_TRUE(answer) << show(answer);
        const nlohmann::ordered_json& sweep = *answer;
        EXPECT_EQ(sweep["tasksRequeued"], c.requeued);
        EXPECT_EQ(sweep["messagesRequeued"], c.requeued);
    }
}

TEST_F(RelationCommands, TheSweepTakesAWholeNumberOfMilliseconds) {
    // A missing value, a fraction, a string and null are each refused; there is no default. A
    // negative whole number is accepted, as the test above shows.
    for (const json& args : {json::object(), json{{"staleAfterMs", 1.5}},
                             json{{"staleAfterMs", "0"}}, json{{"staleAfterMs", nullptr}}}) {
        EXPECT_TRUE(call("agents_recover", args).starts_with("rejected ")) << args.dump();
    }
}

TEST_F(RelationCommands, RelationshipsListAndOnePairAsAViewerSeesIt) {
    EXPECT_EQ(call("agents_relationships"), "resolved []");
    message("m1");  // operator -> w
    OutgoingMessage to_team = OutgoingMessage::make("w", "crew", MessageKind::Status, "done");
    ASSERT_TRUE(kyv::collab::messaging::send(s.conn, to_team, true));
    // Fixes the time of the exchange so that lastExchange can be compared exactly.
    s.set_message("m1", "created_at = 7");

    const std::string list = call("agents_relationships");
    // The pair is listed as crew and w although w wrote the message, so the message counts under
    // bToA.
    EXPECT_TRUE(list.starts_with(R"(resolved [{"agentA":"crew","agentB":"w","aToB":0,"bToA":1,)"))
        << list;
    EXPECT_NE(list.find(R"({"agentA":"operator","agentB":"w","aToB":1,"bToA":0,"handoffs":0,)"
                        R"("lastExchange":7,"threads":1,)"),
              std::string::npos)
        << list;

    // A note the viewer keeps about w, one of the pair; it is expected among the notes of the
    // view, while the counts come from the messages.
    kyv::agents::NewMemory note;
    note.agent_id = "viewer";
    note.content = "w answers fast";
    note.memory_class = kyv::agents::MemoryClass::Relationship;
    note.related_agent = "w";
    ASSERT_TRUE(kyv::agents::memory::insert(s.conn, note));
    const std::string forward = call(
        "agents_relationship", {{"viewer", "viewer"}, {"agentA", "operator"}, {"agentB", "w"}});
    // Naming the pair the other way round gives the same text, with the operator still as agentA.
    EXPECT_EQ(forward, call("agents_relationship",
                            {{"viewer", "viewer"}, {"agentA", "w"}, {"agentB", "operator"}}));
    EXPECT_TRUE(forward.starts_with(R"(resolved {"agentA":"operator","agentB":"w","aToB":1,)"))
        << forward;
    // The JSON starts after "resolved ", which is nine characters long.
    const json view = json::parse(forward.substr(9));
    ASSERT_EQ(view["notes"].size(), 1u);
    EXPECT_EQ(view["notes"][0]["content"], "w answers fast");

    // Equal or unknown ids: the zero relationship, no error.
    EXPECT_EQ(call("agents_relationship", {{"viewer", "nobody"}, {"agentA", "w"}, {"agentB", "w"}}),
              R"(resolved {"agentA":"w","agentB":"w","aToB":0,"bToA":0,"handoffs":0,)"
              R"("lastExchange":null,"threads":0,"collaborations":0,"successes":0,"failures":0,)"
              R"("disagreements":0,"notes":[]})");
}

}  // namespace
}  // namespace kyv::collab::commands
