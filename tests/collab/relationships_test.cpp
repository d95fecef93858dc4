// Relationships derived from messages and tasks: which pairs, their counts,
// their order, the pair lookup, the viewer's notes and the summary line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>

#include "agents/memory.hpp"
#include "collab/collab_db.hpp"
#include "collab/messaging.hpp"
#include "collab/relationships.hpp"
#include "collab/tasks.hpp"

namespace kyv::collab::relationships {
namespace {

using testing::CollabDb;

class RelationshipsTest : public ::testing::Test {
  protected:
    void message(const std::string& from, const std::string& to,
                 MessageKind kind = MessageKind::Request, bool to_team = false,
                 std::optional<std::string> thread = {}) {
        OutgoingMessage m = OutgoingMessage::make(from, to, kind, "hi");
        m.thread_id = std::move(thread);
        ASSERT_TRUE(messaging::send(s.conn, m, to_team, s.clock));
    }

    // A task `creator` made, directed at `to` (none: anyone), ending in
    // `state` held by `holder`.
    void task(const std::string& creator, std::optional<std::string> to,
              std::string_view state = "PENDING", std::optional<std::string> holder = {}) {
        NewTask input = NewTask::make(creator, "work");
        input.assigned_to = std::move(to);
        const auto made = tasks::create(s.conn, input, s.clock);
        ASSERT_TRUE(made);
        ASSERT_TRUE(
            s.conn.execute("UPDATE agent_tasks SET state = ?2, assignee = ?3 WHERE task_id = ?1",
                           {made->task_id, state, holder}));
    }

    std::vector<std::string> pairs() {
        std::vector<std::string> out;
        const std::vector<Relationship> list = all(s.conn).value();
        for (const Relationship& r : list)
            out.push_back(fmt::format("{}-{}", r.agent_a, r.agent_b));
        return out;
    }

    CollabDb s;
};

TEST_F(RelationshipsTest, NothingSharedIsNoContact) {
    EXPECT_TRUE(all(s.conn).value().empty());
    const Relationship zero = pair(s.conn, "zed", "amy").value();
    EXPECT_EQ(nlohmann::ordered_json(zero).dump(),
              R"({"agentA":"amy","agentB":"zed","aToB":0,"bToA":0,"handoffs":0,)"
              R"("lastExchange":null,"threads":0,"collaborations":0,"successes":0,)"
              R"("failures":0,"disagreements":0})");
    EXPECT_EQ(summary(zero), "No contact.");

    // Talking or handing work to oneself makes no relationship.
    message("amy", "amy");
    task("amy", "amy", "DONE", "amy");
    EXPECT_TRUE(all(s.conn).value().empty());
    EXPECT_EQ(pair(s.conn, "amy", "amy").value().agent_b, "amy");
}

TEST_F(RelationshipsTest, CountsOfOnePairFromEitherSide) {
    // "P" < "Q" byte-wise: P is agentA.
    s.now = 100;
    message("Q", "P", MessageKind::Request, false, "t1");
    message("Q", "P", MessageKind::Disagreement, false, "t1");
    s.now = 300;
    message("P", "Q", MessageKind::Answer, false, "t2");
    s.now = 200;
    message("Q", "P", MessageKind::Status, false, "t1");
    ASSERT_TRUE(s.conn.exec_batch("UPDATE agent_messages SET state = 'EXPIRED' WHERE seq = 1"));
    task("P", "Q", "IN_PROGRESS", "Q");
    task("Q", std::nullopt, "DONE", "P");  // directed at nobody, finished by the other
    task("P", std::nullopt, "FAILED", "Q");
    task("P", std::nullopt, "CANCELLED", "Q");  // not finished together
    message("P", "R");                          // another pair

    const Relationship expected{.agent_a = "P",
                                .agent_b = "Q",
                                .a_to_b = 1,
                                .b_to_a = 3,
                                .handoffs = 1,
                                .last_exchange = 300,
                                .threads = 2,
                                .collaborations = 2,
                                .successes = 1,
                                .failures = 1,
                                .disagreements = 1};
    EXPECT_EQ(pair(s.conn, "P", "Q").value(), expected);
    EXPECT_EQ(pair(s.conn, "Q", "P").value(), expected);
    EXPECT_EQ(nlohmann::ordered_json(expected).dump(),
              R"({"agentA":"P","agentB":"Q","aToB":1,"bToA":3,"handoffs":1,)"
              R"("lastExchange":300,"threads":2,"collaborations":2,"successes":1,)"
              R"("failures":1,"disagreements":1})");
    EXPECT_EQ(summary(expected),
              "4 messages, 1 handoff, 2 finished together (1 succeeded, 1 failed), "
              "1 disagreement.");
}

TEST_F(RelationshipsTest, WhoPairsWithWhomAndInWhichOrder) {
    // Sum 3 each: ordered by agentA, then agentB; byte order puts "Z" before "a".
    for (int i = 0; i < 3; ++i) message("b", "c");
    for (int i = 0; i < 3; ++i) message("b", "a");
    for (int i = 0; i < 3; ++i) message("Z", "b");
    // A larger sum comes first whatever the ids.
    for (int i = 0; i < 2; ++i) message("y", "x");
    for (int i = 0; i < 2; ++i) task("x", "y");
    // A message to a team as a whole pairs the sender with the team.
    message("kyv", "crew", MessageKind::Request, true);
    // Only tasks: directed one way and the other, in any state.
    task("operator", "ann", "DONE", "operator");
    task("ann", "operator", "CANCELLED");
    // Only finished together (directed at nobody): not listed.
    task("solo", std::nullopt, "DONE", "helper");

    EXPECT_EQ(pairs(),
              (std::vector<std::string>{"x-y", "Z-b", "a-b", "b-c", "ann-operator", "crew-kyv"}));
    const Relationship tasks_only = pair(s.conn, "operator", "ann").value();
    EXPECT_EQ(tasks_only.handoffs, 2);
    EXPECT_EQ(tasks_only.last_exchange, std::nullopt);
    EXPECT_EQ(tasks_only.threads, 0);
    EXPECT_EQ(tasks_only.collaborations, 0);  // "operator" created it and holds it
    EXPECT_EQ(summary(tasks_only), "0 messages, 2 handoffs.");
    const Relationship unlisted = pair(s.conn, "solo", "helper").value();
    EXPECT_EQ(unlisted.collaborations, 0);
    EXPECT_EQ(summary(unlisted), "No contact.");
}

// The whole list counts each pair with grouped statements; on a seeded mix of
// messages and tasks (self-addressed, team, directed at nobody, every state
// and kind, ids that are prefixes of others or differ only in case) every
// listed pair has what the per-pair statements give it, and the listed
// pairs are exactly those that exchanged a message or directed a task.
TEST_F(RelationshipsTest, TheWholeListCountsAsThePairByPairStatements) {
    const std::vector<std::string> ids = {"a", "ab", "B", "b", "operator", "scheduler", "\xc3\xa9"};
    ASSERT_TRUE(s.conn.exec_batch("PRAGMA synchronous = OFF"));  // 600 writes, no crash to survive
    std::mt19937 random(25);  // fixed seed: the same database every run
    const auto any = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const auto id = [&] { return ids[any(ids.size())]; };
    const std::string_view kinds[] = {"REQUEST", "ANSWER", "DISAGREEMENT"};
    const std::string_view message_states[] = {"QUEUED", "DELIVERED", "ACKNOWLEDGED", "FAILED",
                                               "EXPIRED"};
    const std::string_view task_states[] = {"PENDING", "IN_PROGRESS", "BLOCKED",
                                            "DONE",    "FAILED",      "CANCELLED"};
    using Key = std::pair<std::string, std::string>;
    const auto key = [](const std::string& x, const std::string& y) {
        return Key{std::min(x, y), std::max(x, y)};
    };
    std::set<Key> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string from = id();
        const bool to_team = any(8) == 0;
        const std::string to = to_team ? "crew" : id();
        s.now = static_cast<std::int64_t>(any(1000));
        message(from, to, MessageKind::Request, to_team, fmt::format("t{}", any(20)));
        ASSERT_TRUE(s.conn.execute(
            "UPDATE agent_messages SET kind = ?1, state = ?2 WHERE seq = last_insert_rowid()",
            {kinds[any(3)], message_states[any(5)]}));
        if (from != to) expected.insert(key(from, to));
    }
    for (int i = 0; i < 300; ++i) {
        const std::string creator = id();
        const std::optional<std::string> to =
            any(3) == 0 ? std::nullopt : std::optional<std::string>(id());
        const std::optional<std::string> holder =
            any(4) == 0 ? std::nullopt : std::optional<std::string>(id());
        task(creator, to, task_states[any(6)], holder);
        if (to && *to != creator) expected.insert(key(creator, *to));
    }

    const std::vector<Relationship> list = all(s.conn).value();
    std::set<Key> listed;
    std::int64_t collaborations = 0;
    for (const Relationship& r : list) {
        listed.insert(Key{r.agent_a, r.agent_b});
        Relationship by_pair = r;
        by_pair.handoffs = by_pair.collaborations = by_pair.successes = by_pair.failures =
            by_pair.disagreements = -1;
        ASSERT_TRUE(fill_counts(s.conn, by_pair));
        EXPECT_EQ(by_pair, r) << r.agent_a << "-" << r.agent_b;
        collaborations += r.collaborations;
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(list.size(), expected.size());
    // The mix reaches every count.
    EXPECT_GT(collaborations, 0);
    EXPECT_TRUE(
        std::ranges::any_of(list, [](const Relationship& r) { return r.disagreements > 0; }));
}

TEST(RelationshipSummary, Lines) {
    const struct {
        Relationship r;
        const char* line;
    } cases[] = {
        {{.a_to_b = 2,
          .b_to_a = 1,
          .handoffs = 1,
          .collaborations = 1,
          .successes = 1,
          .failures = 0},
         "3 messages, 1 handoff, 1 finished together (1 succeeded, 0 failed)."},
        {{.handoffs = 2}, "0 messages, 2 handoffs."},
        {{.b_to_a = 1}, "1 message."},
        {{.a_to_b = 2}, "2 messages."},
        {{.a_to_b = 1, .disagreements = 2}, "1 message, 2 disagreements."},
        {{}, "No contact."},
        // No message and no handoff: nothing else is told.
        {{.collaborations = 3, .successes = 3, .disagreements = 1}, "No contact."},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(c.r), c.line);
}

TEST_F(RelationshipsTest, TheViewerSeesItsNotesAboutEitherOfThePair) {
    message("ann", "bob");
    const auto note = [&](const std::string& owner, const std::string& content,
                          std::optional<std::string> related,
                          agents::MemoryClass memory_class = agents::MemoryClass::Relationship,
                          agents::Visibility visibility = agents::Visibility::Private) {
        agents::NewMemory input;
        input.agent_id = owner;
        input.content = content;
        input.memory_class = memory_class;
        input.visibility = visibility;
        input.related_agent = std::move(related);
        return agents::memory::insert(s.conn, std::move(input)).value().id;
    };
    note("viewer", "bob is reliable", "bob");
    note("viewer", "ann argues", "ann");
    note("viewer", "carl is new", "carl");                            // neither of the pair
    note("viewer", "unrelated", std::nullopt);                        // no related agent
    note("viewer", "episode", "ann", agents::MemoryClass::Episodic);  // another class
    const std::string old = note("viewer", "bob was late", "bob");    // superseded
    note("other", "shared about ann", "ann", agents::MemoryClass::Relationship,
         agents::Visibility::Team);
    note("other", "private about ann", "ann");  // not the viewer's
    ASSERT_TRUE(s.conn.execute("UPDATE agent_memories SET superseded_by = 'x' WHERE memory_id = ?1",
                               {old}));

    auto memories = s.db.connect();
    const RelationshipView view =
        relationships::view(s.conn, memories, "viewer", "bob", "ann", s.clock).value();
    EXPECT_EQ(view.relationship, pair(s.conn, "ann", "bob").value());
    std::vector<std::string> contents;
    for (const agents::Memory& m : view.notes) contents.push_back(m.content);
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents,
              (std::vector<std::string>{"ann argues", "bob is reliable", "shared about ann"}));

    const nlohmann::ordered_json json(view);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agentA", "agentB", "aToB", "bToA", "handoffs",
                                              "lastExchange", "threads", "collaborations",
                                              "successes", "failures", "disagreements", "notes"}));
    EXPECT_EQ(json["notes"][0].dump(), nlohmann::ordered_json(view.notes[0]).dump());
}

}  // namespace
}  // namespace kyv::collab::relationships
