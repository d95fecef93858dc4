// The message store: sending, the team fan-out, who sees what, queue order,
// delivery, acknowledgement, the lists and the recovery sweeps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <barrier>
#include <climits>
#include <thread>

#include "collab/collab_db.hpp"
#include "collab/messaging.hpp"
#include "collab/teams.hpp"

namespace kyv::collab::messaging {
namespace {

using testing::CollabDb;
using Ids = std::vector<std::string>;

// Keeps the order of the list, so comparing the ids checks the sorting as well as the selection.
Ids ids_of(const std::vector<AgentMessage>& list) {
    Ids ids;
    for (const AgentMessage& m : list) ids.push_back(m.message_id);
    return ids;
}

// Each test gets its own database together with a clock that stands still. A test sets s.now and
// passes s.clock to the store, which makes every stored time predictable. The helpers prepare
// rows, and the tests then call the store's functions directly.
class MessagingTest : public ::testing::Test {
  protected:
    // A message under a fixed id from `from` to agent `to`, sent at the pinned time.
    AgentMessage say(const std::string& id, const std::string& from, const std::string& to,
                     Priority priority = Priority::Normal, bool to_team = false) {
        // The content is built from the id, so a test can tell later whether a row still holds its
        // first text.
        OutgoingMessage m = OutgoingMessage::make(from, to, MessageKind::Request, "about " + id);
        m.message_id = id;
        m.priority = priority;
        auto sent = send(s.conn, m, to_team, s.clock);
        // EXPECT is needed here because a googletest ASSERT returns without a value and cannot be
        // used in a function that returns one. On failure the caller gets an empty message and the
        // test goes on, already marked as failed.
        EXPECT_TRUE(sent) << id << ": " << sent.error();
        return sent.value_or(AgentMessage{});
    }

    // Writes SQL assignments straight into the row, past the store's rules. Tests use it to reach
    // states and times that would otherwise take several calls.
    void set(std::string_view id, std::string_view assignments) { s.set_message(id, assignments); }

    // The first value() unwraps a database error and the second a missing row. Either one throws,
    // which ends the test as failed.
    AgentMessage read(std::string_view id) { return get(s.conn, id).value().value(); }

    // The id serves as the team's name too. Members get joining times one apart, which fixes the
    // order in which a fan-out lists its copies.
    void team(const std::string& id, const std::vector<std::string>& members) {
        ASSERT_TRUE(teams::create(s.conn, {.name = id, .description = "", .team_id = id}));
        for (const std::string& member : members) {
            ++s.now;  // joined in this order
            ASSERT_TRUE(teams::add_member(s.conn, id, member, "", s.clock));
        }
    }

    std::int64_t rows() { return s.number("SELECT COUNT(*) FROM agent_messages"); }

    CollabDb s;
};

TEST_F(MessagingTest, SendStoresAQueuedMessageAndReadsItBackAsExactJson) {
    // Pins the creation time so that the JSON below can be compared as exact text.
    s.now = 1700000000000;
    OutgoingMessage full =
        OutgoingMessage::make("kyv", "ann", MessageKind::Disagreement, "No, \"that\" is wrong");
    full.message_id = "m1";
    full.thread_id = "t1";
    full.correlation_id = "c1";
    full.priority = Priority::Urgent;
    full.expires_at = 1700000060000;
    const AgentMessage sent = send(s.conn, full, false, s.clock).value();
    // Unset fields are written as null and not left out, and the keys keep this order.
    EXPECT_EQ(nlohmann::ordered_json(sent).dump(),
              R"({"messageId":"m1","threadId":"t1","correlationId":"c1","sender":"kyv",)"
              R"("recipient":"ann","recipientKind":"AGENT","kind":"DISAGREEMENT",)"
              R"("priority":"URGENT","content":"No, \"that\" is wrong","state":"QUEUED",)"
              R"("attempts":0,"createdAt":1700000000000,"deliveredAt":null,)"
              R"("acknowledgedAt":null,"expiresAt":1700000060000,"failure":null})");
    // What send returns must match the stored row in every compared field, so callers need not
    // read the message back.
    EXPECT_EQ(read("m1"), sent);
    // The priority is also stored as a number for sorting: URGENT is 3 here, and HIGH is 2 in a
    // later test.
    EXPECT_EQ(s.number("SELECT priority_rank FROM agent_messages WHERE message_id = 'm1'"), 3);

    // Without ids in the request, send makes up both the message id and the thread id: 32
    // lower-case hex digits each, and not the same value. Empty content is accepted.
    const AgentMessage plain =
        send(s.conn, OutgoingMessage::make("ann", "bob", MessageKind::Status, ""), false, s.clock)
            .value();
    EXPECT_EQ(plain.message_id.size(), 32u);
    EXPECT_EQ(plain.thread_id.size(), 32u);
    EXPECT_NE(plain.message_id, plain.thread_id);
    EXPECT_EQ(plain.message_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(plain.state, MessageState::Queued);
    EXPECT_EQ(plain.priority, Priority::Normal);
    EXPECT_EQ(plain.created_at, s.now);
    EXPECT_EQ(nlohmann::ordered_json(plain)["expiresAt"], nullptr);
    // An unknown id is not an error: the call succeeds and holds no message.
    EXPECT_EQ(get(s.conn, "nope").value(), std::nullopt);
}

TEST_F(MessagingTest, SendingAgainUnderAnIdKeepsTheStoredRow) {
    say("m1", "ann", "bob");
    set("m1", "state = 'DELIVERED', attempts = 1");
    // The second send differs in sender, recipient, kind, content and addressee type. None of that
    // may reach the stored row, so repeating a send under the same id does no harm.
    s.now += 10;
    OutgoingMessage again = OutgoingMessage::make("eve", "carl", MessageKind::Answer, "other");
    again.message_id = "m1";
    const AgentMessage stored = send(s.conn, again, true, s.clock).value();
    EXPECT_EQ(stored.content, "about m1");
    EXPECT_EQ(stored.sender, "ann");
    EXPECT_EQ(stored.recipient_kind, RecipientKind::Agent);
    // The row was already delivered, and sending again must not put it back in the queue, or its
    // recipient would get it twice.
    EXPECT_EQ(stored.state, MessageState::Delivered);
    EXPECT_EQ(rows(), 1);

    // An expiry is given to a row that has none, and never replaced.
    again.expires_at = 500;
    // The first expiry, 500, fills the empty field. The later 900 is ignored and the answer still
    // says 500.
    EXPECT_EQ(send(s.conn, again, false, s.clock).value().expires_at, 500);
    again.expires_at = 900;
    EXPECT_EQ(send(s.conn, again, false, s.clock).value().expires_at, 500);
}

TEST_F(MessagingTest, StoredWordsAndTheirFallbacks) {
    say("m", "ann", "bob", Priority::High);
    EXPECT_EQ(s.number("SELECT priority_rank FROM agent_messages"), 2);
    // The first four columns are the words written into the row, the last four the values they
    // must read back as. Matching is case-sensitive: "request" and "high" are unknown words and
    // become Notification and Normal. An unknown state becomes Failed, so such a row is not taken
    // for a waiting message, and an unknown recipient kind becomes Agent.
    const struct {
        const char* kind;
        const char* priority;
        const char* state;
        const char* recipient_kind;
        MessageKind read_kind;
        Priority read_priority;
        MessageState read_state;
        RecipientKind read_recipient;
    } cases[] = {
        {"HANDOFF", "LOW", "EXPIRED", "TEAM", MessageKind::Handoff, Priority::Low,
         MessageState::Expired, RecipientKind::Team},
        {"request", "high", "FAILED", "team", MessageKind::Notification, Priority::Normal,
         MessageState::Failed, RecipientKind::Agent},
        {"ERROR", "URGENT", "failed", "AGENT", MessageKind::Error, Priority::Urgent,
         MessageState::Failed, RecipientKind::Agent},
        {"", "", "", "", MessageKind::Notification, Priority::Normal, MessageState::Failed,
         RecipientKind::Agent},
    };
    for (const auto& c : cases) {
        // The update has no WHERE clause because the table holds just this one message.
        ASSERT_TRUE(s.conn.execute(
            "UPDATE agent_messages SET kind = ?1, priority = ?2, state = ?3, recipient_kind = ?4",
            {c.kind, c.priority, c.state, c.recipient_kind}));
        const AgentMessage m = read("m");
        EXPECT_EQ(m.kind, c.read_kind) << c.kind;
        EXPECT_EQ(m.priority, c.read_priority) << c.priority;
        EXPECT_EQ(m.state, c.read_state) << c.state;
        EXPECT_EQ(m.recipient_kind, c.read_recipient) << c.recipient_kind;
    }
    set("m", "created_at = 'yesterday'");
    // An unknown word has a fallback, but a value of the wrong type does not. The error is passed
    // on by the single read and by the list alike.
    EXPECT_EQ(get(s.conn, "m").error(), "Invalid column type Text at index: 10, name: created_at");
    EXPECT_EQ(sent_by(s.conn, "ann").error(),
              "Invalid column type Text at index: 10, name: created_at");
}

TEST_F(MessagingTest, ATeamMessageIsOneSharedRowOrOneCopyPerActiveMember) {
    for (const char* agent : {"a", "b", "c"}) s.add_agent(agent);
    team("crew", {"a", "b", "c"});
    // Archiving b leaves the membership in place, so the fan-out itself has to pass over the
    // archived agent.
    ASSERT_TRUE(agents::store::set_archived(s.conn, "b", true));

    OutgoingMessage m = OutgoingMessage::make("kyv", "crew", MessageKind::Request, "all hands");
    // With false the team gets a single row addressed to the team itself; with true each active
    // member gets a row of their own, addressed to an agent.
    const auto shared = send_to_team(s.conn, m, false, s.clock).value();
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].recipient, "crew");
    EXPECT_EQ(shared[0].recipient_kind, RecipientKind::Team);

    const auto copies = send_to_team(s.conn, m, true, s.clock).value();
    // Three members less the archived b leaves a and c, in the order they joined.
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].recipient, "a");
    EXPECT_EQ(copies[1].recipient, "c");
    EXPECT_NE(copies[0].message_id, copies[1].message_id);
    // The copies of one send share a thread, so the replies stay together. The message names no
    // thread, so the earlier shared send was given a different one.
    EXPECT_EQ(copies[0].thread_id, copies[1].thread_id);
    EXPECT_NE(copies[0].thread_id, shared[0].thread_id);
    for (const AgentMessage& copy : copies) {
        EXPECT_EQ(copy.recipient_kind, RecipientKind::Agent);
        EXPECT_EQ(copy.content, "all hands");
    }

    m.message_id = "m1";
    m.thread_id = "t1";
    m.expires_at = 77;
    const auto named = send_to_team(s.conn, m, true, s.clock).value();
    // With a message id given, each copy's id is that id, a colon and the member: "m1:a" and
    // "m1:c". The ids are therefore the same on a second send, which finds the stored rows and
    // adds none.
    EXPECT_EQ(ids_of(named), (Ids{"m1:a", "m1:c"}));
    EXPECT_EQ(named[0].thread_id, "t1");
    EXPECT_EQ(named[1].expires_at, 77);
    const std::int64_t before = rows();
    EXPECT_EQ(send_to_team(s.conn, m, true, s.clock).value(), named);  // nothing new
    EXPECT_EQ(rows(), before);

    team("retired", {"b"});
    team("empty", {});
    // An archived sole member, no members and no such team all come to the same: nobody to write
    // to, so an empty list and no row, not an error.
    for (const char* nobody : {"retired", "empty", "no-such-team"}) {
        m.recipient = nobody;
        EXPECT_TRUE(send_to_team(s.conn, m, true, s.clock).value().empty()) << nobody;
    }
    EXPECT_EQ(rows(), before);
}

// The copies of a fan-out are one write: a copy that cannot be stored takes
// the earlier ones with it, so sending again cannot duplicate them.
TEST_F(MessagingTest, AFailedCopyUndoesTheWholeFanOut) {
    for (const char* agent : {"a", "b", "c"}) s.add_agent(agent);
    team("crew", {"a", "b", "c"});
    // c joined last, so the copies for a and b are written before the trigger aborts the third
    // insert. That leaves something for the rollback to undo.
    ASSERT_TRUE(s.conn.exec_batch(
        "CREATE TRIGGER refuse_c BEFORE INSERT ON agent_messages WHEN NEW.recipient = 'c' "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END"));
    // No message id is set, so the copies get new ids on each send. Rows left over from a failed
    // attempt would not be recognised and would be doubled by the next one.
    const OutgoingMessage m = OutgoingMessage::make("kyv", "crew", MessageKind::Request, "go");
    EXPECT_EQ(send_to_team(s.conn, m, true, s.clock).error(), "disk on fire");
    EXPECT_EQ(rows(), 0);
    // An open transaction would swallow the writes that follow on this connection, so the failure
    // has to end it as well as undo the rows.
    EXPECT_FALSE(s.conn.in_transaction());

    ASSERT_TRUE(s.conn.exec_batch("DROP TRIGGER refuse_c"));
    EXPECT_EQ(send_to_team(s.conn, m, true, s.clock).value().size(), 3u);
    EXPECT_EQ(rows(), 3);
}

// Who sees a message, and that delivery agrees with the list.
TEST_F(MessagingTest, VisibilityFollowsTheActiveMembershipRule) {
    for (const char* agent : {"a", "m1", "m2", "gone", "outsider"}) s.add_agent(agent);
    team("crew", {"m1", "m2", "gone"});
    ASSERT_TRUE(teams::set_archived(s.conn, "crew", true));  // the team's mark does not count
    ASSERT_TRUE(agents::store::set_archived(s.conn, "gone", true));
    say("to-a", "kyv", "a");
    say("to-crew", "kyv", "crew", Priority::Normal, /*to_team=*/true);
    say("named-crew", "kyv", "crew");  // addressed to an agent called "crew": nobody

    // Each agent with the messages it may see. The archived "gone" sees nothing in spite of its
    // membership, and "crew" is a team's id, not an agent's, so it sees nothing even when named as
    // the recipient.
    const struct {
        const char* agent;
        Ids sees;
    } cases[] = {
        {"a", {"to-a"}},  {"m1", {"to-crew"}}, {"m2", {"to-crew"}}, {"gone", {}},
        {"outsider", {}}, {"crew", {}},        {"unknown", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids_of(next_for(s.conn, c.agent, s.clock).value()), c.sees) << c.agent;
        EXPECT_EQ(pending_count(s.conn, c.agent).value(), static_cast<std::int64_t>(c.sees.size()))
            << c.agent;
        // Whatever the list does not show must not be deliverable either, even by its exact id.
        // The visible messages are skipped so that all stay QUEUED for the remaining cases.
        for (const char* id : {"to-a", "to-crew", "named-crew"}) {
            if (std::find(c.sees.begin(), c.sees.end(), id) != c.sees.end()) continue;
            EXPECT_EQ(deliver(s.conn, c.agent, id, s.clock).value(), std::nullopt)
                << c.agent << " took " << id;
        }
    }

    // The agent is archived after the message was sent, so the rule is applied at reading and
    // delivery, not fixed at sending. The message itself stays queued.
    ASSERT_TRUE(agents::store::set_archived(s.conn, "a", true));
    EXPECT_TRUE(next_for(s.conn, "a", s.clock).value().empty());
    EXPECT_EQ(deliver(s.conn, "a", "to-a", s.clock).value(), std::nullopt);
    EXPECT_EQ(read("to-a").state, MessageState::Queued);
}

TEST_F(MessagingTest, QueueOrderAgesWaitingMessages) {
    s.add_agent("ann");
    for (const testing::QueueOrderCase& c : testing::kQueueOrderCases) {
        // The cases share one agent, so rows from the previous case would join this queue. A
        // reused id would also keep its old row instead of storing the new one.
        ASSERT_TRUE(s.conn.exec_batch("DELETE FROM agent_messages"));
        for (const auto& [id, priority, created] : c.items) {
            // Each message is sent at its own time, and the clock is then set to the moment of
            // reading. The order depends on both, since waiting time counts along with priority.
            s.now = created;
            say(id, "kyv", "ann", priority);
        }
        s.now = c.now;
        EXPECT_EQ(ids_of(next_for(s.conn, "ann", s.clock).value()), c.order) << c.name;
    }
}

TEST_F(MessagingTest, DeliveryAndAcknowledgement) {
    s.add_agent("ann");
    s.now = 10'000;
    say("due-now", "kyv", "ann");
    set("due-now", "expires_at = 10000");
    say("due-later", "kyv", "ann");
    set("due-later", "expires_at = 10001");
    say("plain", "kyv", "ann");

    // The expiry equals the current time, 10000, and that already counts as expired. At 10001 the
    // next message can still be delivered.
    EXPECT_EQ(deliver(s.conn, "ann", "due-now", s.clock).value(), std::nullopt);
    // Delivery refuses an expired message but does not mark it; moving it to EXPIRED is left to
    // expire_due.
    EXPECT_EQ(read("due-now").state, MessageState::Queued);
    EXPECT_TRUE(deliver(s.conn, "ann", "due-later", s.clock).value());
    // Only a delivered message can be acknowledged, so this answers false and leaves the row as it
    // was.
    EXPECT_FALSE(acknowledge(s.conn, "plain", s.clock).value());  // still QUEUED
    EXPECT_EQ(read("plain").state, MessageState::Queued);

    s.now = 12'000;
    const AgentMessage taken = deliver(s.conn, "ann", "plain", s.clock).value().value();
    EXPECT_EQ(taken.state, MessageState::Delivered);
    EXPECT_EQ(taken.attempts, 1);
    EXPECT_EQ(taken.delivered_at, 12'000);
    // The first delivery moved the message out of QUEUED, so a second one gets nothing and cannot
    // raise the attempts again.
    EXPECT_EQ(deliver(s.conn, "ann", "plain", s.clock).value(), std::nullopt);
    // Delivered messages stay in the list and the count until acknowledged.
    EXPECT_EQ(ids_of(next_for(s.conn, "ann", s.clock).value()),
              (Ids{"due-now", "due-later", "plain"}));

    s.now = 13'000;
    EXPECT_TRUE(acknowledge(s.conn, "plain", s.clock).value());
    EXPECT_EQ(read("plain").acknowledged_at, 13'000);
    EXPECT_EQ(read("plain").state, MessageState::Acknowledged);
    EXPECT_FALSE(acknowledge(s.conn, "plain", s.clock).value());
    EXPECT_FALSE(acknowledge(s.conn, "nope", s.clock).value());
    // Acknowledging "plain" takes it off the count. "due-now" still counts although its time has
    // passed, because its row is still QUEUED, and so does the delivered "due-later".
    EXPECT_EQ(pending_count(s.conn, "ann").value(), 2);
}

// Members of one team take the same TEAM message on their own connections:
// one gets it, the others get nothing, and all still see it.
TEST(TeamMessageRace, OneMemberTakesIt) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    CollabDb s;
    // In WAL mode readers and a writer do not block each other, which suits eight connections at
    // work on one file.
    ASSERT_TRUE(s.conn.exec_batch("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(teams::create(s.conn, {.name = "crew", .description = "", .team_id = "crew"}));
    for (int i = 0; i < kThreads; ++i) {
        s.add_agent(fmt::format("m{}", i));
        ASSERT_TRUE(teams::add_member(s.conn, "crew", fmt::format("m{}", i), ""));
    }
    for (int round = 0; round < kRounds; ++round) {
        OutgoingMessage m = OutgoingMessage::make("kyv", "crew", MessageKind::Request, "who?");
        m.message_id = fmt::format("r{}", round);
        // With false each round is one shared row for the whole team, so there is a single message
        // to fight over.
        ASSERT_TRUE(send_to_team(s.conn, m, false));
    }
    // Holds the threads at the start of each round until all eight have arrived, so that their
    // deliveries really compete.
    std::barrier start(kThreads);
    // The outer vector gets its full size up front and each thread appends to its own element, so
    // no lock is needed. The results are read after the threads are joined.
    std::vector<std::vector<std::string>> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined in this function.
        threads.emplace_back([&, i] {
            auto conn = s.db.connect();
            const std::string agent = fmt::format("m{}", i);
            for (int round = 0; round < kRounds; ++round) {
                start.arrive_and_wait();
                const auto taken = deliver(conn, agent, fmt::format("r{}", round));
                // An error is recorded, not thrown or returned on, because a thread that left the
                // loop would keep the others waiting at the barrier for good.
                if (!taken) {
                    outcomes[i].push_back("error: " + taken.error());
                } else {
                    outcomes[i].push_back(
                        *taken ? fmt::format("won attempts={}", (*taken)->attempts) : "nothing");
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int round = 0; round < kRounds; ++round) {
        int winners = 0;
        for (int i = 0; i < kThreads; ++i) {
            const std::string& outcome = outcomes[i][static_cast<std::size_t>(round)];
            if (outcome == "nothing") continue;
            // Anything but "nothing" has to be a clean win on the first attempt. A recorded error
            // is compared here as well, so a member that failed on a locked database fails the
            // test.
            EXPECT_EQ(outcome, "won attempts=1") << "round " << round;
            ++winners;
        }
        EXPECT_EQ(winners, 1) << "round " << round;
    }
    // All 20 messages are delivered but none is acknowledged, so every member still counts all of
    // them, whoever took them.
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(pending_count(s.conn, fmt::format("m{}", i)).value(), kRounds);
}

TEST_F(MessagingTest, RecoveryRequeuesOrFailsStaleDeliveries) {
    s.now = 1'000'000;
    // The sweep below uses a stale-after of 60000, so the cutoff is 1000000 - 60000 = 940000. A
    // delivery at 940000 is stale and one at 940001 is not. With a limit of 5 attempts, 4 goes
    // back to the queue and 5 fails.
    const struct {
        const char* id;
        const char* row;
        const char* state;
        std::optional<std::int64_t> delivered_at;
        std::int64_t attempts;
    } cases[] = {
        {"four", "delivered_at = 940000, attempts = 4", "QUEUED", std::nullopt, 4},
        {"five", "delivered_at = 940000, attempts = 5", "FAILED", 940'000, 5},
        {"recent", "delivered_at = 940001, attempts = 4", "DELIVERED", 940'001, 4},
        {"undated", "delivered_at = NULL, attempts = 9", "DELIVERED", std::nullopt, 9},
        {"queued", "state = 'QUEUED', delivered_at = 0, attempts = 9", "QUEUED", 0, 9},
    };
    // Every row is first set to DELIVERED and then given its own values, which may override that:
    // the "queued" case sets its state back.
    for (const auto& c : cases) {
        say(c.id, "kyv", "ann");
        set(c.id, "state = 'DELIVERED'");
        set(c.id, c.row);
    }
    // The 1 is "four". The undated delivery has no time to measure from, so it is left alone
    // however many attempts it has.
    EXPECT_EQ(recover_stale(s.conn, 60'000, 5, s.clock).value(), 1);  // failed ones not counted
    for (const auto& c : cases) {
        const AgentMessage m = read(c.id);
        EXPECT_EQ(to_string(m.state), c.state) << c.id;
        // Requeuing clears the delivery time but keeps the attempts; if it reset them, the limit
        // would never be reached. A failed message keeps its delivery time.
        EXPECT_EQ(m.delivered_at, c.delivered_at) << c.id;
        EXPECT_EQ(m.attempts, c.attempts) << c.id;
    }
    EXPECT_EQ(read("five").failure, "abandoned by its recipient too many times");
    EXPECT_EQ(read("four").failure, std::nullopt);

    // Extreme stale-after values neither overflow nor fail.
    set("recent", "delivered_at = 1000000");
    EXPECT_EQ(recover_stale(s.conn, INT64_MAX, 5, s.clock).value(), 0);
    // A negative stale-after is taken as 0, so the cutoff is the current time. "recent" was
    // delivered at exactly 1000000 and is now stale, and with 4 attempts it is requeued and
    // counted.
    EXPECT_EQ(recover_stale(s.conn, INT64_MIN, 5, s.clock).value(), 1);  // as 0: all stale
}

TEST_F(MessagingTest, ExpiryTouchesOnlyQueuedMessagesPastTheirTime) {
    s.now = 5000;
    // The clock stands at 5000, and an expiry equal to it is due, as it is for delivery. The last
    // two cases are long past their time but have left the queue, so they keep their state.
    const struct {
        const char* id;
        const char* row;
        const char* after;
    } cases[] = {
        {"past", "expires_at = 4999", "EXPIRED"},
        {"now", "expires_at = 5000", "EXPIRED"},
        {"later", "expires_at = 5001", "QUEUED"},
        {"never", "expires_at = NULL", "QUEUED"},
        {"delivered", "expires_at = 1, state = 'DELIVERED'", "DELIVERED"},
        {"acknowledged", "expires_at = 1, state = 'ACKNOWLEDGED'", "ACKNOWLEDGED"},
    };
    for (const auto& c : cases) {
        say(c.id, "kyv", "ann");
        set(c.id, c.row);
    }
    EXPECT_EQ(expire_due(s.conn, s.clock).value(), 2);
    for (const auto& c : cases) EXPECT_EQ(to_string(read(c.id).state), c.after) << c.id;
    // A second sweep finds nothing: the two expired rows are no longer QUEUED, so they are not
    // counted again.
    EXPECT_EQ(expire_due(s.conn, s.clock).value(), 0);
}

TEST_F(MessagingTest, ThreadConversationAndSentListsAreOldestFirst) {
    // The messages are sent out of time order, with "late" first, so lists in plain insertion
    // order would fail. "reply" and "tie" share the time 20.
    const struct {
        const char* id;
        const char* from;
        const char* to;
        const char* thread;
        std::int64_t at;
    } sent[] = {
        {"late", "a", "b", "t1", 30}, {"reply", "b", "a", "t1", 20}, {"first", "a", "b", "t2", 10},
        {"tie", "a", "c", "t1", 20},  {"self", "a", "a", "t3", 5},
    };
    for (const auto& m : sent) {
        s.now = m.at;
        OutgoingMessage out = OutgoingMessage::make(m.from, m.to, MessageKind::Status, "x");
        out.message_id = m.id;
        out.thread_id = m.thread;
        ASSERT_TRUE(send(s.conn, out, false, s.clock));
    }
    // The clock still stands at 5 from the last message, so the creation time is then moved to 40
    // to put this one at the end of the lists.
    say("to-team-b", "a", "b", Priority::Normal, /*to_team=*/true);  // a team named "b"
    set("to-team-b", "created_at = 40, state = 'EXPIRED'");

    // A thread is not limited to two parties: "tie" goes to c and still belongs to t1.
    EXPECT_EQ(ids_of(thread(s.conn, "t1").value()), (Ids{"reply", "tie", "late"}));
    // A conversation covers both directions and all threads between the two names. It matches the
    // recipient by name alone, so the message to a team called "b" is included, and being expired
    // does not remove it.
    const Ids ab{"first", "reply", "late", "to-team-b"};
    EXPECT_EQ(ids_of(conversation(s.conn, "a", "b").value()), ab);
    EXPECT_EQ(ids_of(conversation(s.conn, "b", "a").value()), ab);
    // With the same name on both sides, only messages from a to a match, not everything a has sent
    // or received.
    EXPECT_EQ(ids_of(conversation(s.conn, "a", "a").value()), Ids{"self"});
    EXPECT_EQ(ids_of(sent_by(s.conn, "a").value()),
              (Ids{"self", "first", "tie", "late", "to-team-b"}));
    // An unknown thread gives an empty list, not an error.
    EXPECT_TRUE(thread(s.conn, "none").value().empty());
}

}  // namespace
}  // namespace kyv::collab::messaging
