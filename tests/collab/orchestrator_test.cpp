// The orchestrator on real database files: the decision rules in their
// order, the claims and what they write, one pass over all agents, and
// passes racing on their own connections and threads.
#include "collab/orchestrator.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "collab/collab_db.hpp"
#include "collab/messaging.hpp"
#include "collab/tasks.hpp"
#include "collab/teams.hpp"
#include "db/migrations.hpp"

namespace kyv::collab::orchestrator {
namespace {

using testing::CollabDb;
using Ids = std::vector<std::string>;

// Turns the state into JSON text, so two states compare by the fields that are written out and a
// mismatch prints both in readable form.
std::string json_of(const AgentState& state) {
    return nlohmann::ordered_json(state).dump();
}

// A database with its three store connections, and seeding helpers.
struct Office {
    // A task under a fixed id, directed at `agent` (none: open to anyone).
    void task(const std::string& id, std::optional<std::string> agent = "a") {
        NewTask input = NewTask::make("operator", "Task " + id);
        input.task_id = id;
        input.assigned_to = std::move(agent);
        // A failed ASSERT in a helper returns from the helper only; the calling test goes on with
        // the failure recorded.
        ASSERT_TRUE(tasks::create(c.conn, input, c.clock));
    }
    // A message under a fixed id from "kyv" to `to` (a team when `team`).
    void message(const std::string& id, const std::string& to = "a", bool team = false) {
        auto out = OutgoingMessage::make("kyv", to, MessageKind::Request, "About " + id);
        out.message_id = id;
        ASSERT_TRUE(messaging::send(c.conn, out, team, c.clock));
    }
    // Writes the dependency row directly, so `on` may be an id that has no task, as the "ghost"
    // case needs.
    void depend(const std::string& task_id, const std::string& on) {
        ASSERT_TRUE(c.conn.execute(
            "INSERT INTO agent_task_deps (task_id, depends_on) VALUES (?1, ?2)", {task_id, on}));
    }
    // Reads the first column of a single row. Queries that check several columns join them into
    // one text with || first.
    std::string text(std::string_view sql) {
        return c.conn.query_one(sql, [](const db::Row& r) { return r.text(0); }).value();
    }

    CollabDb c;
    // Declared after `c` because members are initialised in declaration order and these
    // connections come from c.db; they are also closed before `c` goes. Seeding runs on c.conn, so
    // the orchestrator sees only what was committed there.
    AgentStores stores{c.db.connect(), c.db.connect(), c.db.connect()};
};

// Inheriting from Office lets the test bodies call task(), message() and text() directly, and
// gives each test its own database.
class OrchestratorTest : public ::testing::Test, protected Office {};

// Every rule of the decision in its order, on a seeded database: agent "a"
// with what the case gives it, and "b", "c" as other agents.
TEST_F(OrchestratorTest, DecidesByTheFirstRuleThatApplies) {
    struct Case {
        const char* name;
        std::function<void(Office&)> seed;
        AgentState expected;
    };
    // Together the cases fix this order: a held IN_PROGRESS task, then a held BLOCKED one, then
    // queued messages, then a ready task. IDLE is what remains. Where two rules could apply, the
    // seed includes the lower one as a lure.
    const Case cases[] = {
        {"nothing at all", [](auto&) {}, AgentState::idle()},
        {"a held task comes before queued messages",
         [](auto& t) {
             // The message is queued first and would give HANDLE if the inbox were looked at
             // before held work.
             t.message("m1");
             t.task("t1");
             t.c.set_task("t1", "state = 'IN_PROGRESS', assignee = 'a', started_at = 5");
         },
         AgentState::work("t1")},
        {"of two held tasks the one started earlier",
         [](auto& t) {
             // "late" is created first but started at 20, "early" at 10, so going by creation
             // order would pick the wrong one.
             t.task("late");
             t.task("early");
             t.c.set_task("late", "state = 'IN_PROGRESS', assignee = 'a', started_at = 20");
             t.c.set_task("early", "state = 'IN_PROGRESS', assignee = 'a', started_at = 10");
         },
         AgentState::work("early")},
        {"a held IN_PROGRESS task before an earlier BLOCKED one",
         [](auto& t) {
             // "stuck" is both created and started first (1 against 9), so only the ranking of the
             // states can put "going" ahead.
             t.task("stuck");
             t.task("going");
             t.c.set_task("stuck", "state = 'BLOCKED', assignee = 'a', started_at = 1");
             t.c.set_task("going", "state = 'IN_PROGRESS', assignee = 'a', started_at = 9");
         },
         AgentState::work("going")},
        {"BLOCKED without a failure text",
         [](auto& t) {
             // The queued message must not surface either: a BLOCKED task in the agent's hands
             // stops it before the inbox. Without a failure text the reason falls back to
             // "blocked".
             t.message("m1");
             t.task("t1");
             t.c.set_task("t1", "state = 'BLOCKED', assignee = 'a', started_at = 5");
         },
         AgentState::stalled("t1", "blocked")},
        {"BLOCKED with a failure text keeps it unchanged",
         [](auto& t) {
             t.task("t1");
             // The text has leading spaces and ends in a space and a real line break, so any
             // trimming on the way to the reason would show.
             t.c.set_task("t1",
                          "state = 'BLOCKED', assignee = 'a', started_at = 5, "
                          "failure = '  no keys \n'");
         },
         AgentState::stalled("t1", "  no keys \n")},
        {"a BLOCKED task someone else holds is not a's",
         [](auto& t) {
             // The task is directed at "a" by default, but its assignee is "b". Holding goes by
             // the assignee, and a BLOCKED task is not ready for "a" to take up either.
             t.task("t1");
             t.c.set_task("t1", "state = 'BLOCKED', assignee = 'b', started_at = 5");
         },
         AgentState::idle()},
        {"the first QUEUED message, DELIVERED ones passed over",
         [](auto& t) {
             // The delivered message is the older of the two, so the inbox has to be searched past
             // its head. The ready task t1 shows that a queued message also wins over work not yet
             // started.
             t.message("delivered");
             t.message("queued");
             t.c.set_message("delivered", "state = 'DELIVERED', attempts = 1");
             t.task("t1");
         },
         AgentState::handle("queued")},
        {"only DELIVERED messages: on to the tasks",
         [](auto& t) {
             t.message("m1");
             t.c.set_message("m1", "state = 'DELIVERED', attempts = 1");
             t.task("t1");
         },
         AgentState::work("t1")},
        {"a team message reaches a member",
         [](auto& t) {
             // The message is addressed to the team id, so "a" can be reached only through the
             // membership row.
             ASSERT_TRUE(
                 teams::create(t.c.conn, {.name = "Ops", .description = "", .team_id = "ops"}));
             ASSERT_TRUE(teams::add_member(t.c.conn, "ops", "a", ""));
             t.message("m1", "ops", true);
         },
         AgentState::handle("m1")},
        {"an expired QUEUED head is still decided",
         [](auto& t) {
             t.message("m1");
             // The decision does not look at the expiry. Refusing the message is left to the
             // claim, which the test of the expired head below covers.
             t.c.set_message("m1", "expires_at = 5");
         },
         AgentState::handle("m1")},
        {"a ready task open to anyone", [](auto& t) { t.task("t1", std::nullopt); },
         AgentState::work("t1")},
        {"a dependency without a task gives WAIT_ON with its id",
         [](auto& t) {
             // An id with no task row counts as unfinished, so t1 is held back instead of being
             // treated as ready.
             t.task("t1");
             t.depend("t1", "ghost");
         },
         AgentState::wait_on("t1", {"ghost"})},
        {"unfinished dependencies ascending, DONE ones left out",
         [](auto& t) {
             // Both the tasks and the dependency rows are inserted with "z" before "m", so the
             // expected order m, z can only come from sorting. They are directed at "b" to keep
             // them from being ready work for "a".
             t.task("z", "b");
             t.task("done", "b");
             t.task("m", "b");
             t.c.set_task("done", "state = 'DONE'");
             t.task("t1");
             t.depend("t1", "z");
             t.depend("t1", "done");
             t.depend("t1", "m");
         },
         AgentState::wait_on("t1", {"m", "z"})},
        {"the oldest waiting task of several",
         [](auto& t) {
             // Only the chosen task's own dependencies are listed: "x" appears, while the "y" of
             // the second task does not.
             t.task("first");
             t.depend("first", "x");
             t.task("second");
             t.depend("second", "y");
         },
         AgentState::wait_on("first", {"x"})},
        {"a ready task the agent's team restriction excludes",
         [](auto& t) {
             ASSERT_TRUE(
                 teams::create(t.c.conn, {.name = "Ops", .description = "", .team_id = "ops"}));
             // The task names "a" and the team "ops" at once, and "a" is not a member. Being the
             // named agent does not override the team restriction, and the task does not count as
             // waiting either.
             NewTask input = NewTask::make("operator", "Team work");
             input.task_id = "t1";
             input.for_agent("a").for_team("ops");
             ASSERT_TRUE(tasks::create(t.c.conn, input, t.c.clock));
         },
         AgentState::idle()},
        {"a task held by another agent is not ready",
         [](auto& t) {
             // Directed at nobody, the task would be open to "a" if it were still PENDING; being
             // in progress under "b" takes it out of reach.
             t.task("t1", std::nullopt);
             t.c.set_task("t1", "state = 'IN_PROGRESS', assignee = 'b', started_at = 5");
         },
         AgentState::idle()},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new database for each case, so rows of one seed cannot influence the next decision.
        Office fresh;
        fresh.c.add_agent("a");
        fresh.c.add_agent("b");
        test.seed(fresh);
        const auto decided = agent_state(fresh.stores, "a");
        ASSERT_TRUE(decided) << decided.error();
        // Compared as JSON rather than with ==, so a failure shows the two states as text.
        EXPECT_EQ(json_of(*decided), json_of(test.expected));
    }
}

// The JSON is compared as exact text, so key order counts. Each kind writes only its own fields:
// IDLE has nothing but its kind, and WAIT_ON keeps blockedBy in the order given.
TEST_F(OrchestratorTest, StatesAsJsonAndTheStatusEachGives) {
    struct Case {
        AgentState state;
        const char* json;
        agents::AgentStatus status;
    };
    const Case cases[] = {
        {AgentState::idle(), R"({"kind":"IDLE"})", agents::AgentStatus::Idle},
        {AgentState::handle("m"), R"({"kind":"HANDLE","messageId":"m"})",
         agents::AgentStatus::Talking},
        {AgentState::work("t"), R"({"kind":"WORK","taskId":"t"})", agents::AgentStatus::Working},
        {AgentState::wait_on("t", {"d1", "d2"}),
         R"({"kind":"WAIT_ON","taskId":"t","blockedBy":["d1","d2"]})",
         agents::AgentStatus::Waiting},
        {AgentState::stalled("t", "why"), R"({"kind":"STALLED","taskId":"t","reason":"why"})",
         agents::AgentStatus::Blocked},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(json_of(test.state), test.json);
        EXPECT_EQ(status_of(test.state.kind), test.status) << test.json;
    }
}

// The states are handed to claim_next by hand instead of coming from a decision. That allows stale
// ones, such as a task another agent has taken meanwhile, without having to arrange a race.
TEST_F(OrchestratorTest, ClaimsStartTheTaskOrDeliverTheMessageOnce) {
    c.add_agent("a");
    c.add_agent("b");
    task("t1", std::nullopt);
    message("m1");

    EXPECT_EQ(claim_next(stores, "a", AgentState::work("t1")).value(), AgentState::work("t1"));
    // No WHERE is needed, as t1 is the only task. The claim set the state and the assignee and
    // counted one attempt.
    EXPECT_EQ(text("SELECT state || ' ' || assignee || ' ' || attempts FROM agent_tasks"),
              "IN_PROGRESS a 1");
    // Held already: returned as it is, nothing written (attempts stays 1).
    EXPECT_EQ(claim_next(stores, "a", AgentState::work("t1")).value(), AgentState::work("t1"));
    // Another agent was first.
    EXPECT_EQ(claim_next(stores, "b", AgentState::work("t1")).value(), AgentState::idle());
    // Gone.
    EXPECT_EQ(claim_next(stores, "a", AgentState::work("nope")).value(), AgentState::idle());
    // Three further claims, one repeated, one by a rival and one for a missing task, have left the
    // row as the first claim wrote it.
    EXPECT_EQ(text("SELECT state || ' ' || assignee || ' ' || attempts FROM agent_tasks"),
              "IN_PROGRESS a 1");

    EXPECT_EQ(claim_next(stores, "a", AgentState::handle("m1")).value(), AgentState::handle("m1"));
    // Unlike a held task, a message is not handed out again to the agent that already got it: the
    // second claim gives IDLE, and the attempts below stay at 1.
    EXPECT_EQ(claim_next(stores, "a", AgentState::handle("m1")).value(), AgentState::idle());
    EXPECT_EQ(text("SELECT state || ' ' || attempts FROM agent_messages"), "DELIVERED 1");

    // States without a claim are returned unchanged.
    for (const AgentState& state : {AgentState::idle(), AgentState::wait_on("t9", {"x"}),
                                    AgentState::stalled("t9", "blocked")})
        EXPECT_EQ(claim_next(stores, "a", state).value(), state);
}

// The decision keeps naming the expired head and the claim keeps refusing it. The agent does not
// move on to the next message or the ready task in that pass, so marking expired messages is what
// frees it.
TEST_F(OrchestratorTest, AnExpiredQueuedHeadBlocksItsAgentUntilRecoveryMarksIt) {
    c.add_agent("a");
    message("old");
    message("next");
    task("t1");
    // The creation time 1 makes "old" the head of the inbox, and the expiry 5 lies far in the
    // past.
    c.set_message("old", "created_at = 1, expires_at = 5");

    // Run twice to show that the block does not clear by itself: a refused claim leaves nothing
    // behind that would change the next decision.
    for (int pass = 0; pass < 2; ++pass) {
        const auto steps = tick(stores).value();
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].state, AgentState::idle());
        EXPECT_EQ(steps[0].status, agents::AgentStatus::Idle);
    }
    // Attempts of 0 show that a refused claim is not counted as a delivery, and that "next" was
    // not taken in its place.
    EXPECT_EQ(text("SELECT group_concat(message_id || ' ' || state || ' ' || attempts, ', ') "
                   "FROM agent_messages"),
              "old QUEUED 0, next QUEUED 0");
    EXPECT_EQ(text("SELECT state FROM agent_tasks"), "PENDING");

    // Once recovery has marked it, what waited behind it comes.
    ASSERT_EQ(messaging::expire_due(c.conn).value(), 1);
    // The ready task t1 still has to wait, since a queued message comes before it.
    EXPECT_EQ(step_agent(stores, "a").value().state, AgentState::handle("next"));
}

TEST_F(OrchestratorTest, AStepClaimsAndSetsTheStatusAndAnUnknownIdFailsAfterwards) {
    c.add_agent("a");
    task("t1", std::nullopt);

    const AgentStep step = step_agent(stores, "a").value();
    EXPECT_EQ(step, (AgentStep{AgentState::work("t1"), "a", "a", agents::AgentStatus::Working}));
    EXPECT_EQ(text("SELECT status FROM agents WHERE agent_id = 'a'"), "WORKING");

    // Open to anyone, t2 is the bait: a step for an unknown id that claimed before failing would
    // leave it IN_PROGRESS.
    task("t2", std::nullopt);
    const auto unknown = step_agent(stores, "ghost");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Query returned no rows");
    EXPECT_EQ(text("SELECT state FROM agent_tasks WHERE task_id = 't2'"), "PENDING");

    // An archived agent still steps under its name; nothing is open to it.
    c.add_agent("gone", true);
    // t2 is still PENDING and open to anyone, so IDLE here means that an archived agent is not
    // offered it, not that there was nothing to do.
    EXPECT_EQ(step_agent(stores, "gone").value(),
              (AgentStep{AgentState::idle(), "gone", "gone", agents::AgentStatus::Idle}));
}

TEST_F(OrchestratorTest, InAPassATeamMessageGoesToTheMemberCreatedFirst) {
    c.add_agent("late");
    c.add_agent("early");
    c.add_agent("outsider");
    // The creation times reverse the order in which "late" and "early" were added and in which
    // they join the team below. Only sorting by created_at puts "early" first.
    ASSERT_TRUE(c.conn.execute("UPDATE agents SET created_at = 100 WHERE agent_id = 'early'"));
    ASSERT_TRUE(c.conn.execute("UPDATE agents SET created_at = 200 WHERE agent_id = 'late'"));
    ASSERT_TRUE(c.conn.execute("UPDATE agents SET created_at = 300 WHERE agent_id = 'outsider'"));
    ASSERT_TRUE(teams::create(c.conn, {.name = "Ops", .description = "", .team_id = "ops"}));
    ASSERT_TRUE(teams::add_member(c.conn, "ops", "late", ""));
    ASSERT_TRUE(teams::add_member(c.conn, "ops", "early", ""));
    message("m1", "ops", true);

    // Both members were offered it; the one created first took it.
    const auto decided = states(stores).value();
    // Each active agent gets a state, in order of creation. Looking claims nothing, so the same
    // message can stand in two states at once.
    ASSERT_EQ(decided.size(), 3u);
    EXPECT_EQ(decided[0].state, AgentState::handle("m1"));
    EXPECT_EQ(decided[1].state, AgentState::handle("m1"));
    EXPECT_EQ(decided[1].status, agents::AgentStatus::Talking);
    // A pass does claim: "early" comes first and takes m1, which leaves "late" with IDLE although
    // it was offered the same message a moment before.
    const auto first = tick(stores).value();
    EXPECT_EQ(first, (std::vector<AgentStep>{
                         {AgentState::handle("m1"), "early", "early", agents::AgentStatus::Talking},
                         {AgentState::idle(), "late", "late", agents::AgentStatus::Idle},
                         {AgentState::idle(), "outsider", "outsider", agents::AgentStatus::Idle},
                     }));
    EXPECT_EQ(text("SELECT state || ' ' || attempts FROM agent_messages"), "DELIVERED 1");

    // Delivered, it is offered to nobody any more.
    const auto second = tick(stores).value();
    // This includes "early", which received the message: once DELIVERED it is not decided again,
    // even for its receiver.
    for (const AgentStep& step : second) EXPECT_EQ(step.state, AgentState::idle()) << step.agent_id;
}

TEST_F(OrchestratorTest, APassWritesEveryActiveStatusAndMovesStateSinceOnlyOnAChange) {
    c.add_agent("idle");
    c.add_agent("busy");
    c.add_agent("archived", true);
    task("t1", "busy");
    // Sets both times to 1, so that any write with the current time shows as greater than 1 below.
    ASSERT_TRUE(c.conn.execute("UPDATE agents SET updated_at = 1, state_since = 1"));

    ASSERT_TRUE(tick(stores));
    // SQLite gives 1 or 0 for each comparison. "busy" changes from IDLE to WORKING and moves both
    // times; "idle" keeps its status, so only updated_at moves; the archived agent is not touched.
    // The inner ORDER BY sets the order of the joined text.
    EXPECT_EQ(text("SELECT group_concat(agent_id || ' ' || status || ' ' || (updated_at > 1) || "
                   "' ' || (state_since > 1), ', ') FROM (SELECT * FROM agents ORDER BY agent_id)"),
              "archived IDLE 0 0, busy WORKING 1 1, idle IDLE 1 0");
}

TEST_F(OrchestratorTest, WithNoActiveAgentsNothingIsDecidedOrWritten) {
    c.add_agent("archived", true);
    // There is work open to anyone, so an empty result comes from having no active agent and not
    // from having nothing to do.
    task("t1", std::nullopt);
    auto watcher = c.db.connect();
    const auto version = [&] {
        return watcher.query_one("PRAGMA data_version", [](const db::Row& r) { return r.int64(0); })
            .value();
    };
    const std::int64_t before = version();
    EXPECT_TRUE(states(stores).value().empty());
    EXPECT_TRUE(tick(stores).value().empty());
    // An equal version rules out any commit by the two calls, even one that stored the same values
    // again.
    EXPECT_EQ(version(), before);
}

TEST_F(OrchestratorTest, StatesReportWhatAPassWouldDoWithoutWritingIt) {
    c.add_agent("a");
    task("t1");
    auto watcher = c.db.connect();
    const auto version = [&] {
        return watcher.query_one("PRAGMA data_version", [](const db::Row& r) { return r.int64(0); })
            .value();
    };
    const std::int64_t before = version();
    const auto looked = states(stores).value();
    // The step carries the status the agent would get, WORKING, while the row read below still
    // says IDLE.
    EXPECT_EQ(
        looked,
        (std::vector<AgentStep>{{AgentState::work("t1"), "a", "a", agents::AgentStatus::Working}}));
    EXPECT_EQ(version(), before);
    EXPECT_EQ(text("SELECT status || ' ' || (SELECT state FROM agent_tasks) FROM agents"),
              "IDLE PENDING");
}

// Two passes at a time, each on its own thread and connections, over 20
// agents, 100 tasks (80 directed, 4 at each agent, and 20 open to all) and 10
// messages to a team of all of them. After each pass a thread finishes the
// work its steps hold and acknowledges the messages they handle, so the agents
// come back for more. Both threads decide for the same agents at once, and
// every open item is offered to every agent: each must still be taken exactly
// once, and every pass must succeed, the stores' guarded updates and the busy
// waits settling every collision. In the WAL journal the application uses.
class OrchestratorRace : public ::testing::Test {};

TEST_F(OrchestratorRace, TwoThreadsTickingNeverClaimAnItemTwice) {
    // Tasks 0 to 19 are open to anyone. Tasks 20 to 99 go to agent t % 20, so agent00 gets 20, 40,
    // 60 and 80. A pass gives an agent at most one item, hence the repeated passes.
    constexpr int kAgents = 20, kTasks = 100, kOpenTasks = 20, kMessages = 10, kPasses = 50;
    CollabDb c;
    // The journal mode is stored in the database file, so setting it once here also covers the
    // connections the threads open later.
    ASSERT_EQ(db::migrations::enable_wal(c.conn).value_or(""), "wal");
    ASSERT_TRUE(teams::create(c.conn, {.name = "All", .description = "", .team_id = "all"}));
    for (int a = 0; a < kAgents; ++a) {
        const std::string id = fmt::format("agent{:02}", a);
        c.add_agent(id);
        ASSERT_TRUE(teams::add_member(c.conn, "all", id, ""));
    }
    for (int t = 0; t < kTasks; ++t) {
        NewTask input = NewTask::make("operator", "work");
        input.task_id = fmt::format("task{:03}", t);
        if (t >= kOpenTasks) input.for_agent(fmt::format("agent{:02}", t % kAgents));
        ASSERT_TRUE(tasks::create(c.conn, input));
    }
    for (int m = 0; m < kMessages; ++m) {
        auto out = OutgoingMessage::make("kyv", "all", MessageKind::Request, "hello");
        out.message_id = fmt::format("msg{:02}", m);
        ASSERT_TRUE(messaging::send(c.conn, out, true));
    }

    // Guards `errors` and `finished`, which both threads write. Failures are collected as text and
    // checked on the main thread after the joins.
    std::mutex mutex;
    std::vector<std::string> errors;
    // A multiset keeps duplicates, so an item finished twice stays visible in the count.
    std::multiset<std::string> finished;  // tasks completed and messages acknowledged
    auto worker = [&] {
        // Called on the spot: as a function of its own returning a Result, it lets TRY leave early
        // with the error of whichever connection failed to open.
        auto opened = [&]() -> Result<AgentStores> {
            auto agents = TRY(db::Connection::open(c.db.path()));
            auto tasks = TRY(db::Connection::open(c.db.path()));
            auto messages = TRY(db::Connection::open(c.db.path()));
            return AgentStores{std::move(agents), std::move(tasks), std::move(messages)};
        }();
        if (!opened) {
            std::lock_guard lock(mutex);
            errors.push_back(opened.error());
            return;
        }
        AgentStores& own = *opened;
        for (int pass = 0; pass < kPasses; ++pass) {
            auto steps = tick(own);
            if (!steps) {
                std::lock_guard lock(mutex);
                errors.push_back(steps.error());
                // A failed pass does not end the thread; the recorded error fails the test at the
                // end.
                continue;
            }
            for (const AgentStep& step : *steps) {
                // Stays false for a step with nothing to finish, such as IDLE, which then counts
                // neither as an error nor as a finished item.
                Result<bool> done = false;
                if (step.state.kind == AgentState::Kind::Work)
                    done = tasks::complete(own.tasks, step.state.task_id, step.agent_id, "ok");
                if (step.state.kind == AgentState::Kind::Handle)
                    done = messaging::acknowledge(own.messages, step.state.message_id);
                std::lock_guard lock(mutex);
                if (!done) errors.push_back(done.error());
                // A task already held is returned as WORK again, so both threads may try to
                // complete the same one. Only a call that reports true is counted. A HANDLE state
                // has no task id, so the message id is recorded for it.
                if (done && *done)
                    finished.insert(step.state.task_id.empty() ? step.state.message_id
                                                               : step.state.task_id);
            }
        }
    };
    std::thread first(worker), second(worker);
    // After both joins the main thread is alone with the shared containers and can read them
    // without the lock.
    first.join();
    second.join();

    EXPECT_EQ(errors, std::vector<std::string>{});
    // 100 tasks and 10 messages make 110 entries. Fewer would mean items left over or lost.
    EXPECT_EQ(finished.size(), static_cast<std::size_t>(kTasks + kMessages));
    // A set drops repeats, so equal sizes mean no id was finished twice. The prefixes "task" and
    // "msg" keep ids of the two sorts from colliding.
    EXPECT_EQ(std::set<std::string>(finished.begin(), finished.end()).size(), finished.size());
    // The attempts tell more than the final state: a second claim of the same task would have left
    // 2 here, even if it ended as DONE.
    EXPECT_EQ(c.number("SELECT COUNT(*) FROM agent_tasks WHERE state = 'DONE' AND attempts = 1"),
              kTasks);
    EXPECT_EQ(c.number("SELECT COUNT(*) FROM agent_messages "
                       "WHERE state = 'ACKNOWLEDGED' AND attempts = 1"),
              kMessages);
}

}  // namespace
}  // namespace kyv::collab::orchestrator
