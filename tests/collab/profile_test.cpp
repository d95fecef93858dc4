// The dossier: how a relationship reads for one side (trust, familiarity,
// status, names), and what each list of the dossier holds, in which order
// and up to which bound.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/memory.hpp"
#include "agents/store.hpp"
#include "collab/collab_db.hpp"
#include "collab/messaging.hpp"
#include "collab/profile.hpp"
#include "collab/tasks.hpp"
#include "collab/teams.hpp"

namespace kyv::collab::profile {
namespace {

using testing::CollabDb;

// Trust is successes over all outcomes, rounded to two places: 3 of 4 gives 0.75, 1 of 3 gives
// 0.33. Familiarity is messages both ways plus handoffs, divided by 20 and capped at 1: 4 + 3
// gives 0.35, 500 gives 1.0. For the status, no contact comes before low trust, and low trust
// before familiarity: 30 messages with a trust of 0.33 read as Strained, not Established.
TEST(DescribeRelationship, TrustFamiliarityAndStatus) {
    const struct {
        Relationship r;
        // None when there are no outcomes at all, which is different from a trust of 0.
        std::optional<double> trust;
        double familiarity;
        RelationshipStatus status;
    } cases[] = {
        {{.a_to_b = 1, .successes = 3, .failures = 1}, 0.75, 0.05, RelationshipStatus::New},
        {{.b_to_a = 1, .successes = 1, .failures = 2}, 0.33, 0.05, RelationshipStatus::Strained},
        // Disagreements weigh like failures.
        {{.a_to_b = 30, .successes = 1, .disagreements = 2},
         0.33,
         1.0,
         RelationshipStatus::Strained},
        {{.a_to_b = 30, .successes = 2, .disagreements = 1},
         0.67,
         1.0,
         RelationshipStatus::Established},
        // Outcomes without any message or handoff tell nothing.
        {{.successes = 1, .failures = 2}, 0.33, 0.0, RelationshipStatus::Unacquainted},
        {{.a_to_b = 1}, std::nullopt, 0.05, RelationshipStatus::New},
        {{.a_to_b = 4, .b_to_a = 3}, std::nullopt, 0.35, RelationshipStatus::New},
        {{.a_to_b = 5, .handoffs = 5}, std::nullopt, 0.5, RelationshipStatus::Acquainted},
        {{.b_to_a = 19}, std::nullopt, 0.95, RelationshipStatus::Acquainted},
        {{.handoffs = 20}, std::nullopt, 1.0, RelationshipStatus::Established},
        {{.a_to_b = 500}, std::nullopt, 1.0, RelationshipStatus::Established},
        {{}, std::nullopt, 0.0, RelationshipStatus::Unacquainted},
    };
    // Taken by copy, because the table is const and the two ids are filled in here.
    for (auto c : cases) {
        c.r.agent_a = "ann";
        c.r.agent_b = "bob";
        SCOPED_TRACE(nlohmann::ordered_json(c.r).dump());
        const DossierRelationship d = describe_relationship("ann", {}, c.r);
        // Exact comparison of doubles works because the result is already rounded to the two
        // decimals written in the table.
        EXPECT_EQ(d.trust, c.trust);
        EXPECT_EQ(d.familiarity, c.familiarity);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.summary, relationships::summary(c.r));
    }
}

TEST(DescribeRelationship, TheOtherSideByNameAndTheJson) {
    // "ann" is left out of the list on purpose for the lookup, so that seeing the pair from bob's
    // side has to fall back to the id.
    std::vector<agents::Agent> agents(2);
    agents[0].id = "bob";
    agents[0].name = "Bob";
    agents[1].id = "zed";
    agents[1].name = "Zed";
    const Relationship with_bob{.agent_a = "ann", .agent_b = "bob", .a_to_b = 20};
    // The same record is read from both ends: the id passed first is the viewer, and the other one
    // of the pair is reported.
    const DossierRelationship bob = describe_relationship("ann", agents, with_bob);
    EXPECT_EQ(bob.other_id, "bob");
    EXPECT_EQ(bob.other_name, "Bob");
    const DossierRelationship ann = describe_relationship("bob", agents, with_bob);
    EXPECT_EQ(ann.other_id, "ann");
    EXPECT_EQ(ann.other_name, "ann");  // no agent has the id
    // The counters of the pair and the derived values form one flat object. Familiarity is 20 / 20
    // and written as 1.0, and trust without outcomes is null instead of being left out.
    EXPECT_EQ(nlohmann::ordered_json(bob).dump(),
              R"({"agentA":"ann","agentB":"bob","aToB":20,"bToA":0,"handoffs":0,)"
              R"("lastExchange":null,"threads":0,"collaborations":0,"successes":0,"failures":0,)"
              R"("disagreements":0,"otherId":"bob","otherName":"Bob","trust":null,)"
              R"("familiarity":1.0,"status":"ESTABLISHED","summary":"20 messages."})");

    // Neither side is in the agent list, as with a team or the operator; the id then serves as the
    // name.
    const Relationship team{.agent_a = "crew", .agent_b = "operator"};
    const DossierRelationship none = describe_relationship("operator", agents, team);
    EXPECT_EQ(none.other_name, "crew");
    const std::string json = nlohmann::ordered_json(none).dump();
    EXPECT_TRUE(json.ends_with(R"("otherId":"crew","otherName":"crew","trust":null,)"
                               R"("familiarity":0.0,"status":"UNACQUAINTED",)"
                               R"("summary":"No contact."})"))
        << json;
    // One success out of one outcome gives a trust of 1.0, written as a number, and one handoff
    // gives 1 / 20 = 0.05.
    const DossierRelationship trusted = describe_relationship(
        "ann", agents, {.agent_a = "ann", .agent_b = "bob", .handoffs = 1, .successes = 1});
    EXPECT_NE(nlohmann::ordered_json(trusted).dump().find(R"("trust":1.0,"familiarity":0.05,)"),
              std::string::npos);
}

class DossierTest : public ::testing::Test {
  protected:
    DossierTest() {
        // Hundreds of single writes; nothing here survives a crash.
        EXPECT_TRUE(s.conn.exec_batch("PRAGMA synchronous = OFF"));
        s.add_agent("ann");
        s.add_agent("bob");
    }

    // The result has two layers: an error on the outside and, inside, an empty optional for an
    // unknown agent. Both are unwrapped here, so tests about either call dossier() themselves.
    AgentDossier read(const std::string& id = "ann") {
        auto got = dossier(s.conn, id, s.clock);
        EXPECT_TRUE(got) << got.error();
        EXPECT_TRUE(got->has_value());
        return std::move(**got);
    }

    // A task directed at `to`, its columns then set by `assignments`.
    std::string task(const std::string& id, const std::string& to, std::string_view assignments) {
        NewTask input = NewTask::make("bob", "work " + id);
        input.task_id = id;
        input.assigned_to = to;
        EXPECT_TRUE(tasks::create(s.conn, input, s.clock));
        // Writes the columns directly instead of going through the task operations, which allows
        // rows such as a finished task without a completion time.
        s.set_task(id, assignments);
        return id;
    }

    void message(const std::string& id, const std::string& from, const std::string& to) {
        OutgoingMessage m = OutgoingMessage::make(from, to, MessageKind::Request, id);
        m.message_id = id;
        // The message gets its time from s.clock, so a test can place it by setting s.now
        // beforehand.
        ASSERT_TRUE(messaging::send(s.conn, m, false, s.clock));
    }

    CollabDb s;
};

TEST_F(DossierTest, UnknownIsNoneAndArchivedHasNoInbox) {
    // An unknown id is a successful read with no value, not an error. An agent that vanishes
    // during the read is treated differently, as a later test shows.
    const auto unknown = dossier(s.conn, "nobody", s.clock);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->has_value());

    message("hello", "bob", "ann");
    // Checked before archiving, so that the empty inbox afterwards is known to come from the
    // archiving.
    EXPECT_EQ(read().inbox.size(), 1u);
    ASSERT_TRUE(agents::store::set_archived(s.conn, "ann", true));
    const AgentDossier archived = read();
    EXPECT_TRUE(archived.agent.archived_at.has_value());
    EXPECT_TRUE(archived.inbox.empty());
    ASSERT_EQ(archived.relationships.size(), 1u);  // the message still counts
    EXPECT_EQ(archived.relationships[0].other_name, "bob");

    // ordered_json keeps the order in which keys were written, so this fixes their order as well
    // as their names.
    std::vector<std::string> keys;
    const nlohmann::ordered_json json(archived);
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "stateSince", "teams", "currentWork",
                                              "recentWork", "inbox", "sent", "memories",
                                              "memoryCount", "relationships", "holdsModel"}));
}

TEST_F(DossierTest, FinishedWorkLatestFirstWithoutACompletionTimeLast) {
    // 38 finished with distinct times, in scrambled order, and 12 without one.
    std::vector<std::string> expected(38);
    for (int i = 0; i < 38; ++i) {
        // 7 and 38 share no factor, so each time from 0 to 37 occurs exactly once. For i = 1 the
        // time is 7, and the task belongs in slot 30, counted from the latest. The time 0 is a
        // real one and still comes before the tasks without any.
        const int at = (i * 7) % 38;
        expected[static_cast<std::size_t>(37 - at)] =
            task(fmt::format("done{:02}", i), "ann",
                 fmt::format("state = 'DONE', completed_at = {}", at));
    }
    // The list holds 40 entries. After the 38 with a time there is room for two of these twelve,
    // cancelled and failed ones alike.
    for (int i = 0; i < 12; ++i) {
        task(fmt::format("cut{:02}", i), "ann",
             i % 2 == 0 ? "state = 'CANCELLED', completed_at = NULL"
                        : "state = 'FAILED', completed_at = NULL");
    }
    expected.push_back("cut00");  // the oldest two of those without a time
    expected.push_back("cut01");
    // Open work: only what ann holds IN_PROGRESS or BLOCKED is current.
    task("open", "ann", "state = 'PENDING'");
    // Directed at bob but held by ann, while the next one is the reverse. Current work follows the
    // assignee, not the agent a task was directed at.
    task("mine", "bob", "state = 'BLOCKED', assignee = 'ann', started_at = 5");
    task("theirs", "ann", "state = 'IN_PROGRESS', assignee = 'bob', started_at = 4");

    const AgentDossier d = read();
    std::vector<std::string> recent;
    for (const Task& t : d.recent_work) recent.push_back(t.task_id);
    EXPECT_EQ(recent, expected);
    ASSERT_EQ(d.current_work.size(), 1u);
    EXPECT_EQ(d.current_work[0].task_id, "mine");
}

TEST_F(DossierTest, TheFortyNewestSentAndFortyMemories) {
    for (int i = 0; i < 100; ++i) {
        // Integer division gives m098 and m099 the same time, 49, so the order within a pair
        // depends on the tie rule alone.
        s.now = i / 2;  // two by two at the same time
        message(fmt::format("m{:03}", i), "ann", "bob");
    }
    const auto own = [&](const std::string& content, agents::Visibility visibility,
                         const std::string& owner) {
        agents::NewMemory input;
        input.agent_id = owner;
        input.content = content;
        input.visibility = visibility;
        return agents::memory::insert(s.conn, std::move(input)).value().id;
    };
    // Together with bob's shared ones below, ann can see 60 memories, more than the 40 the dossier
    // lists.
    for (int i = 0; i < 30; ++i) own(fmt::format("mine {}", i), agents::Visibility::Private, "ann");
    for (int i = 0; i < 30; ++i) own(fmt::format("shared {}", i), agents::Visibility::Team, "bob");
    const std::string old = own("old", agents::Visibility::Private, "ann");
    // Marks the memory as replaced, which has to keep it out of the count below.
    ASSERT_TRUE(s.conn.execute("UPDATE agent_memories SET superseded_by = 'x' WHERE memory_id = ?1",
                               {old}));

    const AgentDossier d = read();
    ASSERT_EQ(d.sent.size(), 40u);
    // Newest first; of two at the same time the later inserted first.
    EXPECT_EQ(d.sent.front().message_id, "m099");
    EXPECT_EQ(d.sent[1].message_id, "m098");
    EXPECT_EQ(d.sent.back().message_id, "m060");
    EXPECT_EQ(d.memories.size(), 40u);
    // Counts ann's own current memories without the bound of the list: neither bob's shared ones
    // nor the superseded one is included.
    EXPECT_EQ(d.memory_count, 30);
    ASSERT_EQ(d.relationships.size(), 1u);
    // The relationship counts all 100 messages, not just the 40 listed in `sent`. That is above
    // 20, so familiarity is capped at 1 and the status is Established.
    EXPECT_EQ(d.relationships[0].relationship.a_to_b, 100);
    EXPECT_EQ(d.relationships[0].status, RelationshipStatus::Established);
}

TEST_F(DossierTest, TeamsRelationshipsAndTheModelLease) {
    const Team crew = teams::create(s.conn, {.name = "crew", .team_id = "crew"}, s.clock).value();
    ASSERT_TRUE(teams::add_member(s.conn, crew.team_id, "ann", "lead"));
    const Team old = teams::create(s.conn, {.name = "old"}, s.clock).value();
    ASSERT_TRUE(teams::add_member(s.conn, old.team_id, "ann", ""));
    // The membership of ann remains, but an archived team must not appear among her teams.
    ASSERT_TRUE(teams::set_archived(s.conn, old.team_id, true, s.clock));
    message("a1", "ann", "bob");
    message("b1", "bob", "carl");  // not ann's
    task("op", "ann", "state = 'PENDING'");
    // task() creates it as bob. Changing the creator makes the handoff count between the operator
    // and ann, and leaves the pair with bob at the single message a1.
    s.set_task("op", "creator = 'operator'");
    // A message to a team counts as contact between ann and the team id, so the team shows up
    // among the relationships.
    OutgoingMessage to_team = OutgoingMessage::make("ann", crew.team_id, MessageKind::Status, "x");
    ASSERT_TRUE(messaging::send(s.conn, to_team, true, s.clock));

    // The fixed id 1 means there is one lease row, which each call replaces.
    const auto lease = [&](const std::string& holder, std::int64_t expires_at) {
        ASSERT_TRUE(s.conn.execute(
            "INSERT OR REPLACE INTO agent_model_lease (id, holder, acquired_at, expires_at) "
            "VALUES (1, ?1, 0, ?2)",
            {holder, expires_at}));
    };
    EXPECT_FALSE(read().holds_model);  // no lease row
    // This dossier is kept for the checks on teams and relationships further down; the later reads
    // look only at the lease.
    lease("ann", s.now + 1);
    AgentDossier d = read();
    EXPECT_TRUE(d.holds_model);
    // A lease whose expiry equals the current time no longer counts: it has to lie strictly after
    // now.
    lease("ann", s.now);  // expired
    EXPECT_FALSE(read().holds_model);
    lease("bob", s.now + 1);
    EXPECT_FALSE(read().holds_model);

    ASSERT_EQ(d.teams.size(), 1u);
    EXPECT_EQ(d.teams[0].name, "crew");
    std::vector<std::string> others;
    for (const DossierRelationship& r : d.relationships) others.push_back(r.other_name);
    // Each pair has a sum of 1: by agentA, then agentB.
    EXPECT_EQ(others,
              (std::vector<std::string>{crew.team_id < "ann" ? crew.team_id : "bob",
                                        crew.team_id < "ann" ? "bob" : crew.team_id, "operator"}));
}

TEST_F(DossierTest, AnAgentGoneAfterItsRecordWasReadIsAnErrorNotZeros) {
    // The clock is read once the record is in hand: the row goes right then.
    const util::Clock deleting = [&] {
        EXPECT_TRUE(agents::store::remove(s.conn, "ann").value());
        return s.now;
    };
    const auto got = dossier(s.conn, "ann", deleting);
    // An error, where an id unknown from the start gives an empty result. A dossier with zeros in
    // the remaining fields would pass for a real one.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), db::kNoRows);
}

TEST_F(DossierTest, StatusHeldSinceItsChangeOrElseSinceCreation) {
    // Stored by an older build before it kept when a status began.
    ASSERT_TRUE(s.conn.execute("UPDATE agents SET state_since = 0 WHERE agent_id = 'ann'"));
    AgentDossier d = read();
    // Makes sure the comparison below means something: with a creation time of 0, a missing
    // fallback would pass unnoticed.
    EXPECT_NE(d.agent.created_at, 0);
    EXPECT_EQ(d.state_since, d.agent.created_at);
    // A real change from IDLE to WORKING stores a start time, and from then on the dossier reports
    // that one instead of the creation time.
    ASSERT_TRUE(agents::store::set_status(s.conn, "ann", agents::AgentStatus::Working));
    const std::int64_t changed = agents::store::state_since(s.conn, "ann").value().value();
    ASSERT_NE(changed, 0);
    EXPECT_EQ(read().state_since, changed);
}

}  // namespace
}  // namespace kyv::collab::profile
