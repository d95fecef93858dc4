// The orchestration commands as the front end calls them: through the
// dispatcher of a headless application, on a real database file, with the
// fake model server on loopback for the thought and the engine's status.
#include "collab/commands/orchestration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/assistant.hpp"
#include "agents/lease.hpp"
#include "agents/store.hpp"
#include "collab/messaging.hpp"
#include "collab/tasks.hpp"
#include "collab/teams.hpp"
#include "db/connection.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/temp_db.hpp"
#include "settings/store.hpp"

namespace kyv::collab::commands {
namespace {

using json = nlohmann::json;
using namespace kyv::agents;
using namespace kyv::collab;
using kyv::testing::FakeModelServer;
using kyv::testing::Reply;
using kyv::testing::show;

// Tests seed rows through their own connection while the commands reach the same file by its path,
// so every effect is checked on what was really stored. Requests to the model go to the fake
// server, whose log shows what was asked.
class OrchestrationCommands : public ::testing::Test {
  protected:
    // The endpoint must be in the settings and the path in the managed state before a command
    // runs, since that is how the commands find the server and the file.
    OrchestrationCommands() {
        server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
        point_at(server.endpoint());
        harness.handle().manage(command::DbPath{db.path()});
    }

    // Writes to the same database file the commands use, so a test can call it again midway to
    // send later commands to another server.
    void point_at(const std::string& endpoint) {
        auto settings = settings::open(db.path()).value();
        EXPECT_TRUE(settings::set(settings, settings::kEndpointKey, endpoint, 1));
    }

    // Gives the answer as text, "resolved " and the JSON or "rejected " and the reason, so one
    // string comparison covers both the outcome and the value.
    std::string call(const std::string& command, json args = json::object()) {
        return show(harness.call(command, std::move(args)));
    }
    // The reply's JSON, or the rejection in the failure message.
    nlohmann::ordered_json reply(const std::string& command, json args = json::object()) {
        const auto answer = harness.call(command, std::move(args));
        EXPECT_TRUE(answer) << show(answer);
        // Parsed into ordered JSON so that a later dump keeps the key order of the reply. After a
        // rejection the test goes on with a null value.
        return answer ? nlohmann::ordered_json::parse(answer->dump()) : nlohmann::ordered_json();
    }
    // A snapshot without its "now", which the clock decides.
    std::string snapshot(const std::string& command) {
        auto j = reply(command);
        // Checked before it is removed; what is left is fixed and can be compared as exact text.
        EXPECT_TRUE(j["now"].is_number_integer());
        j.erase("now");
        return j.dump();
    }

    // An agent under a fixed id, created and in its status since fixed times.
    void agent(const std::string& id, const std::string& name, std::int64_t created_at) {
        agents::Agent record = agents::store::new_record(name, "Role of " + name);
        record.id = id;
        // A failed ASSERT leaves this helper but not the test that called it; the same holds for
        // the helpers below.
        ASSERT_TRUE(agents::store::insert(conn, record));
        // The status time is set one past the creation time, so an agent created at 100 reports a
        // stateSince of 101.
        ASSERT_TRUE(conn.execute(
            "UPDATE agents SET created_at = ?2, state_since = ?2 + 1 WHERE agent_id = ?1",
            {id, created_at}));
    }
    void task(const std::string& id, const std::optional<std::string>& to,
              std::vector<std::string> deps = {}) {
        // Without an assignee the task stays open, and its title follows from the id, as "Title of
        // t1" for t1.
        NewTask input = NewTask::make("operator", "Title of " + id);
        input.task_id = id;
        input.assigned_to = to;
        input.depends_on = std::move(deps);
        ASSERT_TRUE(tasks::create(conn, input));
    }
    void message(const std::string& id, const std::string& from, const std::string& to,
                 const std::string& content, bool team = false) {
        auto out = OutgoingMessage::make(from, to, MessageKind::Request, content);
        out.message_id = id;
        // The flag decides whether the recipient is read as a team id or as an agent id.
        ASSERT_TRUE(messaging::send(conn, out, team));
    }
    // Reads the first column as text, numbers too, which is why counts are compared with strings
    // such as "0".
    std::string text(std::string_view sql) {
        return conn.query_one(sql, [](const db::Row& r) { return r.text(0); }).value();
    }
    // Keeps only the prompts and drops status requests such as /api/tags. The server's order is
    // kept, so back() is the latest prompt.
    std::vector<json> generations() const {
        std::vector<json> bodies;
        for (const auto& r : server.requests())
            if (r.target == "/api/generate") bodies.push_back(json::parse(r.body));
        return bodies;
    }

    // Members are destroyed in reverse order, so the harness and the connection go before the
    // database file and the server they use.
    FakeModelServer server;
    kyv::testing::SchemaDb db;
    db::Connection conn = db.connect();
    kyv::testing::CommandHarness harness;
};

TEST_F(OrchestrationCommands, TheSnapshotShowsEachActiveAgentsDirectiveWithoutWriting) {
    // Each active agent stands for one state: a has a message, b waits on a dependency, c holds a
    // blocked task and d has nothing. The archived one must not appear.
    agent("a", "Ada", 100);
    agent("b", "Bo", 200);
    agent("c", "Cy", 300);
    agent("d", "Dee", 400);
    agent("gone", "Gone", 50);
    ASSERT_TRUE(agents::store::set_archived(conn, "gone", true));
    // The spaces, quotes and line break come back untouched as the taskTitle; the snapshot does
    // not trim the content.
    message("m1", "operator", "a", "  Where is \"it\"?\n");
    message("m2", "operator", "gone", "unseen");
    // Gives c a pending task besides the blocked one below. The expected directive is still
    // STALLED on "held", so the blocked task wins.
    task("dep", "c");
    task("t1", "b", {"dep"});
    // A dependency without a task row blocks as well: blockedBy lists "missing" next to "dep".
    ASSERT_TRUE(
        conn.execute("INSERT INTO agent_task_deps (task_id, depends_on) VALUES ('t1', 'missing')"));
    task("held", "c");
    ASSERT_TRUE(
        conn.execute("UPDATE agent_tasks SET state = 'BLOCKED', assignee = 'c', started_at = 1 "
                     "WHERE task_id = 'held'"));
    ASSERT_TRUE(agents::lease::acquire_lease(conn, "a", 60'000));
    // Set after all the seeding, the value 7 is a marker: an update of an agent that refreshes
    // this column would show below.
    ASSERT_TRUE(conn.execute("UPDATE agents SET updated_at = 7"));

    const std::string expected =
        R"({"agents":[)"
        R"({"id":"a","name":"Ada","role":"Role of Ada","state":"TALKING",)"
        R"("directive":{"kind":"HANDLE","messageId":"m1"},"taskTitle":"  Where is \"it\"?\n",)"
        R"("counterpartId":"operator","stateSince":101,"holdsModel":true},)"
        R"({"id":"b","name":"Bo","role":"Role of Bo","state":"WAITING",)"
        R"("directive":{"kind":"WAIT_ON","taskId":"t1","blockedBy":["dep","missing"]},)"
        R"("taskTitle":"Title of t1","counterpartId":null,"stateSince":201,"holdsModel":false},)"
        R"({"id":"c","name":"Cy","role":"Role of Cy","state":"BLOCKED",)"
        R"("directive":{"kind":"STALLED","taskId":"held","reason":"blocked"},)"
        R"("taskTitle":"Title of held","counterpartId":null,"stateSince":301,"holdsModel":false},)"
        R"({"id":"d","name":"Dee","role":"Role of Dee","state":"IDLE",)"
        R"("directive":{"kind":"IDLE"},"taskTitle":null,"counterpartId":null,"stateSince":401,)"
        R"("holdsModel":false}],"modelHolder":"a"})";
    EXPECT_EQ(snapshot("agents_office_snapshot"), expected);
    // A look writes nothing, so a second one is the same.
    EXPECT_EQ(snapshot("agents_office_snapshot"), expected);
    // Stored statuses stay IDLE although the snapshot reported TALKING, WAITING and BLOCKED, so
    // those states are worked out for the reply and not saved. The five entries include the
    // archived agent.
    EXPECT_EQ(text("SELECT group_concat(status || updated_at, ' ') FROM agents"),
              "IDLE7 IDLE7 IDLE7 IDLE7 IDLE7");
    // The message named in the HANDLE directive was not claimed by looking at it.
    EXPECT_EQ(text("SELECT state FROM agent_messages WHERE message_id = 'm1'"), "QUEUED");

    // An expired lease has no holder.
    ASSERT_TRUE(conn.execute("UPDATE agent_model_lease SET expires_at = 1"));
    // The lease row still names a; only its expiry has passed, and that alone must clear both the
    // holder and the agent's flag.
    const auto j = reply("agents_office_snapshot");
    EXPECT_EQ(j["modelHolder"], nullptr);
    EXPECT_EQ(j["agents"][0]["holdsModel"], false);
}

TEST_F(OrchestrationCommands, ATickClaimsAndTheNextTickMovesOn) {
    agent("a", "Ada", 100);
    message("m1", "kyv", "a", "first");
    message("m2", "kyv", "a", "second");
    // Two sends in quick succession can carry the same creation time, which would leave the order
    // open. Moving m1 back by one makes it the older.
    ASSERT_TRUE(conn.execute(
        "UPDATE agent_messages SET created_at = created_at - 1 WHERE message_id = 'm1'"));

    auto first = reply("agents_tick");
    EXPECT_EQ(first["agents"][0]["state"], "TALKING");
    EXPECT_EQ(first["agents"][0]["directive"].dump(), R"({"kind":"HANDLE","messageId":"m1"})");
    // The tick claims just the message it hands out: m1 is delivered with its first attempt
    // counted, and m2 is untouched.
    EXPECT_EQ(text("SELECT group_concat(message_id || ' ' || state || ' ' || attempts, ', ') "
                   "FROM agent_messages"),
              "m1 DELIVERED 1, m2 QUEUED 0");
    // Unlike the snapshot, a tick saves the status.
    EXPECT_EQ(text("SELECT status FROM agents"), "TALKING");

    // Nobody answered m1, yet it is not handed out again, because a delivered message has left the
    // queue. The third tick therefore finds nothing and the agent falls back to IDLE.
    auto second = reply("agents_tick");
    EXPECT_EQ(second["agents"][0]["directive"].dump(), R"({"kind":"HANDLE","messageId":"m2"})");
    auto third = reply("agents_tick");
    EXPECT_EQ(third["agents"][0]["directive"].dump(), R"({"kind":"IDLE"})");
    EXPECT_EQ(text("SELECT status FROM agents"), "IDLE");
}

TEST_F(OrchestrationCommands, WithNoActiveAgentsTheLooksAreEmpty) {
    // A tick and a snapshot have the same shape; with no agents they differ in nothing but the
    // time.
    EXPECT_EQ(snapshot("agents_tick"), R"({"agents":[],"modelHolder":null})");
    EXPECT_EQ(snapshot("agents_office_snapshot"), R"({"agents":[],"modelHolder":null})");
    // With no model named, the status settles on the one the fake server lists.
    EXPECT_EQ(call("agents_team_status"),
              R"(resolved {"agents":0,"working":0,"idle":0,"openTasks":0,"pendingMessages":0,)"
              R"("modelHolder":null,"reasoning":{"status":"READY","model":"qwen3:14b",)"
              R"("available":["qwen3:14b"]}})");
}

TEST_F(OrchestrationCommands, TheTeamStatusCountsAgentsTasksAndMessages) {
    agent("a", "Ada", 100);
    agent("b", "Bo", 200);
    agent("c", "Cy", 300);
    agent("d", "Dee", 400);
    agent("gone", "Gone", 500);
    ASSERT_TRUE(agents::store::set_archived(conn, "gone", true));
    ASSERT_TRUE(teams::create(conn, {.name = "Ops", .description = "", .team_id = "ops"}));
    // The archived agent joins too, to show that its membership does not raise the count for a
    // team message.
    for (const char* member : {"a", "b", "c", "gone"})
        ASSERT_TRUE(teams::add_member(conn, "ops", member, ""));
    // One team message seen by three active members; one delivered to d.
    message("team", "kyv", "ops", "all of you", true);
    // Together with the team message this makes four pending: one each for a, b and c, and this
    // one for d.
    message("dm", "kyv", "d", "just you");
    ASSERT_TRUE(
        conn.execute("UPDATE agent_messages SET state = 'DELIVERED' WHERE message_id = 'dm'"));
    message("seen", "kyv", "d", "done with");
    ASSERT_TRUE(
        conn.execute("UPDATE agent_messages SET state = 'ACKNOWLEDGED' WHERE message_id = 'seen'"));
    // Left out of the pending count because its recipient is archived.
    message("archived", "kyv", "gone", "nobody reads this");
    // d holds a BLOCKED task: open, and d counts as working.
    task("blocked", "d");
    task("done", "d");
    task("failed", "d");
    task("cancelled", "d");
    // Still open although its assignee is archived, so openTasks is 2: this one and the blocked
    // one.
    task("pending", "gone");
    ASSERT_TRUE(
        conn.execute("UPDATE agent_tasks SET state = 'BLOCKED', assignee = 'd' "
                     "WHERE task_id = 'blocked'"));
    // The task ids double as state names: upper('done') gives DONE. All three states are closed
    // and add nothing to openTasks.
    ASSERT_TRUE(
        conn.execute("UPDATE agent_tasks SET state = upper(task_id) "
                     "WHERE task_id IN ('done', 'failed', 'cancelled')"));
    ASSERT_TRUE(agents::lease::acquire_lease(conn, "b", 60'000));

    // A blank model behaves like none given. All four count as working: a, b and c through the
    // team message, d through its own message and task.
    EXPECT_EQ(call("agents_team_status", {{"model", " "}}),
              R"(resolved {"agents":4,"working":4,"idle":0,"openTasks":2,"pendingMessages":4,)"
              R"("modelHolder":"b","reasoning":{"status":"READY","model":"qwen3:14b",)"
              R"("available":["qwen3:14b"]}})");
    // Nothing was claimed.
    EXPECT_EQ(text("SELECT state FROM agent_messages WHERE message_id = 'team'"), "QUEUED");

    // A named model that is not installed is reported, not replaced, and the installed ones are
    // still listed.
    EXPECT_TRUE(call("agents_team_status", {{"model", "llama3"}})
                    .ends_with(R"("reasoning":{"status":"MODEL_MISSING","model":"llama3",)"
                               R"("available":["qwen3:14b"]}})"));
}

TEST_F(OrchestrationCommands, AnEngineThatIsDownIsReportedInsideTheTeamStatus) {
    agent("a", "Ada", 100);
    {
        // Lives in its own block, so it is gone before the second half points the settings
        // elsewhere.
        kyv::testing::RefusingPort refusing;
        point_at(refusing.endpoint());
        // The command resolves and still counts the agents; the failure of the engine shows only
        // inside "reasoning".
        const auto j = reply("agents_team_status");
        EXPECT_EQ(j["agents"], 1);
        EXPECT_EQ(j["reasoning"]["status"], "UNAVAILABLE");
        EXPECT_TRUE(j["reasoning"]["reason"].get<std::string>().starts_with(
            "Local reasoning engine unavailable: "))
            << j.dump();
    }
    // A server that never answers is given up after the status time-out.
    server.script("GET", "/api/tags", Reply::stall());
    // Without pointing back to the fake server the request would go to the refused port again, and
    // the stalled reply would never be tried.
    point_at(server.endpoint());
    const auto j = reply("agents_team_status");
    EXPECT_EQ(j["reasoning"]["status"], "UNAVAILABLE") << j.dump();
}

// Every test starts with one active agent, a, and follows a single think from claiming work to the
// stored state of message, task, agent and lease.
class AgentsThink : public OrchestrationCommands {
  protected:
    AgentsThink() { agent("a", "Ada", 100); }

    std::string think(const std::string& id = "a") {
        return call("agents_think", {{"agentId", id}});
    }
    // Counts prompts alone, so 0 proves that no text was asked for, whatever other requests
    // reached the server.
    std::size_t generate_count() const { return server.request_count("POST", "/api/generate"); }
};

TEST_F(AgentsThink, WithNothingToDoNoModelIsAsked) {
    EXPECT_EQ(think(), R"(resolved {"outcome":"NOTHING_TO_DO"})");
    EXPECT_EQ(text("SELECT status FROM agents"), "IDLE");

    // Waiting on a dependency, or stalled: nothing to do either, status by state.
    task("t1", "a");
    // No task row has this id, so the dependency cannot finish and t1 keeps the agent waiting.
    ASSERT_TRUE(
        conn.execute("INSERT INTO agent_task_deps (task_id, depends_on) VALUES ('t1', 'missing')"));
    EXPECT_EQ(think(), R"(resolved {"outcome":"NOTHING_TO_DO"})");
    EXPECT_EQ(text("SELECT status FROM agents"), "WAITING");
    task("t2", "a");
    // The waiting t1 is still there; the blocked task takes precedence and decides the status.
    ASSERT_TRUE(conn.execute(
        "UPDATE agent_tasks SET state = 'BLOCKED', assignee = 'a' WHERE task_id = 't2'"));
    EXPECT_EQ(think(), R"(resolved {"outcome":"NOTHING_TO_DO"})");
    EXPECT_EQ(text("SELECT status FROM agents"), "BLOCKED");
    EXPECT_EQ(generate_count(), 0u);
    // Counts every row, held or free, so it also rules out a lease that was taken and given back.
    EXPECT_EQ(text("SELECT count(*) FROM agent_model_lease"), "0");
}

TEST_F(AgentsThink, AnAnsweredMessageIsAcknowledgedAfterTheLeaseIsFree) {
    agent("b", "Bo", 200);
    // The prompt loses the blank edges but keeps the line break inside the message.
    message("m1", "b", "a", "\n  Can you check\nthe logs?  ");
    server.set_generated_text("I will.");

    // Only the start is compared, as far as the spoken text; what follows in the reply is left
    // open.
    EXPECT_TRUE(think().starts_with(R"(resolved {"outcome":"SPOKE","text":"I will.")"));
    ASSERT_EQ(generations().size(), 1u);
    EXPECT_EQ(generations()[0]["prompt"],
              "Bo sent you this:\n\nCan you check\nthe logs?\n\nAnswer it briefly and concretely.");
    EXPECT_EQ(text("SELECT state || ' ' || attempts FROM agent_messages"), "ACKNOWLEDGED 1");
    // A row may remain after the lease is given back; what matters is that it has no holder.
    EXPECT_EQ(text("SELECT count(*) FROM agent_model_lease WHERE holder IS NOT NULL"), "0");
    // After an answer the agent is left WORKING, not TALKING.
    EXPECT_EQ(text("SELECT status FROM agents WHERE agent_id = 'a'"), "WORKING");
}

TEST_F(AgentsThink, TheSpeakerIsTheSendersNameArchivedOrNotElseAColleague) {
    agent("old", "Olga", 50);
    ASSERT_TRUE(agents::store::set_archived(conn, "old", true));
    // The operator has no agent row and becomes "A colleague". An archived sender keeps its name,
    // and an agent writing to itself is named like any other.
    const std::pair<const char*, const char*> cases[] = {
        {"operator", "A colleague"}, {"old", "Olga"}, {"a", "Ada"}};
    for (const auto& [sender, speaker] : cases) {
        // Each round adds a message under a new id. The earlier ones were acknowledged when
        // answered, so the next think takes up the new one.
        message(std::string("from-") + sender, sender, "a", "Hi");
        EXPECT_TRUE(think().starts_with(R"(resolved {"outcome":"SPOKE")"));
        EXPECT_EQ(
            generations().back()["prompt"],
            std::string(speaker) + " sent you this:\n\nHi\n\nAnswer it briefly and concretely.");
    }
}

TEST_F(AgentsThink, ATaskIsThoughtAboutAndStaysInProgress) {
    task("t1", "a");
    // A description of blanks alone is left out of the prompt, with no empty lines in its place.
    ASSERT_TRUE(conn.execute("UPDATE agent_tasks SET description = ' \n ' WHERE task_id = 't1'"));

    // The second round continues the task already in progress; attempts stays at 1, so it is not
    // claimed anew.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(think().starts_with(R"(resolved {"outcome":"SPOKE")"));
        EXPECT_EQ(generations().back()["prompt"],
                  "Your current task: Title of t1\n\n"
                  "What is the next concrete step? Answer in one or two short sentences.");
        EXPECT_EQ(text("SELECT state || ' ' || assignee || ' ' || attempts FROM agent_tasks"),
                  "IN_PROGRESS a 1");
    }
}

TEST_F(AgentsThink, AnotherHolderOfTheLeaseMakesItBusyAndLeavesTheMessageDelivered) {
    message("m1", "operator", "a", "Hello");
    // The holder need not be an agent in the table; any other name keeps the model busy.
    ASSERT_TRUE(agents::lease::acquire_lease(conn, "kyv", 60'000));

    EXPECT_EQ(think(), R"(resolved {"outcome":"MODEL_BUSY","holder":"kyv"})");
    EXPECT_EQ(text("SELECT status FROM agents"), "WAITING");
    // The message is claimed before the lease is asked for, so it is delivered with one attempt
    // although no model ran.
    EXPECT_EQ(text("SELECT state || ' ' || attempts FROM agent_messages"), "DELIVERED 1");
    EXPECT_EQ(generate_count(), 0u);

    // Delivered and unanswered, it is not offered again.
    ASSERT_TRUE(agents::lease::release_lease(conn, "kyv"));
    // A free lease does not bring the message back. Returning a delivered message to the queue is
    // the work of agents_recover, once it is stale.
    EXPECT_EQ(think(), R"(resolved {"outcome":"NOTHING_TO_DO"})");
    EXPECT_EQ(text("SELECT state FROM agent_messages"), "DELIVERED");
}

TEST_F(AgentsThink, AnEngineThatIsDownLeavesTheClaimInPlace) {
    message("m1", "operator", "a", "Hello");
    kyv::testing::RefusingPort refusing;
    point_at(refusing.endpoint());

    const std::string answer = think();
    EXPECT_TRUE(answer.starts_with(
        R"(resolved {"outcome":"UNAVAILABLE","reason":"Local reasoning engine unavailable: )"))
        << answer;
    // Guards against the prefix being added twice, as in "engine unavailable: Local reasoning
    // engine unavailable:".
    EXPECT_EQ(answer.find("unavailable: Local"), std::string::npos) << answer;
    EXPECT_EQ(text("SELECT state FROM agent_messages"), "DELIVERED");
    // The status set by the claim stays, unlike with a busy lease, which leaves the agent WAITING.
    EXPECT_EQ(text("SELECT status FROM agents"), "TALKING");
}

TEST_F(AgentsThink, AnUnknownAgentIsTheNoRowError) {
    // An unassigned task is there so that a claim made for an unknown agent would show as a
    // changed state.
    task("open", std::nullopt);
    EXPECT_EQ(think("ghost"), "rejected Query returned no rows");
    EXPECT_EQ(text("SELECT state FROM agent_tasks"), "PENDING");
    EXPECT_EQ(generate_count(), 0u);
}

}  // namespace
}  // namespace kyv::collab::commands
