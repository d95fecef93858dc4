/*
 * Drives the lease functions against a SQLite database and checks both their answers and the
 * single row they keep in agent_model_lease. Tests take the lease through acquire_lease or write
 * the row directly, then read it back raw to see holder and times. A release keeps the row and
 * clears its holder, so "no row" and "row without holder" are separate states that both count as
 * free. The last two tests let threads, then processes, compete for an empty table and expect a
 * single winner each round.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "agents/lease.hpp"
#include "agents/store.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/wait.hpp"
#include "util/clock.hpp"

namespace kyv::agents {
namespace {

using agents::lease::acquire_lease;
using agents::lease::holds_model_lease;
using agents::lease::lease_holder;
using agents::lease::release_lease;

constexpr std::int64_t kHour = 3'600'000;

// The stored row as it is, with no judgement on expiry. An empty holder is SQL NULL, the mark of a
// released lease; both times are in milliseconds on the scale of util::now_ms().
struct LeaseRow {
    std::optional<std::string> holder;
    std::int64_t acquired_at = 0;
    std::int64_t expires_at = 0;
};

// Two layers are unwrapped differently: value() takes the query's own result, so a database error
// ends the test here, while the optional that is left is empty when no row has id 1.
std::optional<LeaseRow> read_row(db::Connection& conn) {
    return conn
        .query_optional(
            "SELECT holder, acquired_at, expires_at FROM agent_model_lease WHERE id = 1",
            [](const db::Row& r) {
                return LeaseRow{r.optional_text(0), r.int64(1), r.int64(2)};
            })
        .value();
}

class LeaseTest : public ::testing::Test {
  protected:
    // Writes the row past acquire_lease, which is how a test gets states that would otherwise need
    // waiting, such as an expired lease. The fixed id 1 makes a second put replace the first.
    void put(const LeaseRow& row) {
        ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO agent_model_lease VALUES (1, ?1, ?2, ?3)",
                                 {row.holder, row.acquired_at, row.expires_at}));
    }

    kyv::testing::SchemaDb db;
    // Must stay below db: members are built in order, and this one is opened from db.
    db::Connection conn = db.connect();
};

// Crosses four starting states with four actions. In holder_after, nullopt asks for a row whose
// holder is NULL, which is not the same as the empty string.
TEST_F(LeaseTest, StateTable) {
    enum class State { Absent, Held, Expired, Free };
    enum class Action { AcquireSame, AcquireOther, ReleaseSame, ReleaseOther };
    struct Case {
        State state;
        Action action;
        bool result;
        std::optional<std::string> holder_after;  // of the row; "" stands for no row
    } cases[] = {
        {State::Absent, Action::AcquireSame, true, "kyv"},
        {State::Absent, Action::AcquireOther, true, "other"},
        {State::Absent, Action::ReleaseSame, false, ""},
        {State::Absent, Action::ReleaseOther, false, ""},
        {State::Held, Action::AcquireSame, true, "kyv"},
        {State::Held, Action::AcquireOther, false, "kyv"},
        {State::Held, Action::ReleaseSame, true, std::nullopt},
        {State::Held, Action::ReleaseOther, false, "kyv"},
        {State::Expired, Action::AcquireSame, true, "kyv"},
        {State::Expired, Action::AcquireOther, true, "other"},
        {State::Expired, Action::ReleaseSame, true, std::nullopt},
        {State::Expired, Action::ReleaseOther, false, "kyv"},
        {State::Free, Action::AcquireSame, true, "kyv"},
        {State::Free, Action::AcquireOther, true, "other"},
        {State::Free, Action::ReleaseSame, false, std::nullopt},
        {State::Free, Action::ReleaseOther, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // The traced number is also the index into cases: Expired (2) with ReleaseOther (3) gives
        // 2 * 4 + 3 = 11. This holds only while the table keeps the order of both enums.
        SCOPED_TRACE(static_cast<int>(c.state) * 4 + static_cast<int>(c.action));
        ASSERT_TRUE(conn.execute("DELETE FROM agent_model_lease"));
        // Read before the action, so that a lease acquired below cannot have an acquired_at
        // smaller than this.
        const std::int64_t now = util::now_ms();
        if (c.state == State::Held) put({"kyv", now, now + kHour});
        if (c.state == State::Expired) put({"kyv", now - 2 * kHour, now - kHour});
        // The expiry lies an hour ahead on purpose: with no holder the lease must be free whatever
        // its times say.
        if (c.state == State::Free) put({std::nullopt, now - 2 * kHour, now + kHour});

        bool result = false;
        switch (c.action) {
            case Action::AcquireSame:
                result = acquire_lease(conn, "kyv", kHour).value();
                break;
            case Action::AcquireOther:
                result = acquire_lease(conn, "other", kHour).value();
                break;
            case Action::ReleaseSame:
                result = release_lease(conn, "kyv").value();
                break;
            case Action::ReleaseOther:
                result = release_lease(conn, "other").value();
                break;
        }
        EXPECT_EQ(result, c.result);
        const auto row = read_row(conn);
        // A nullopt does not compare equal to "", so cases that expect a released row take the
        // else branch and insist that the row exists.
        if (c.holder_after == "") {
            EXPECT_FALSE(row.has_value());
        } else {
            ASSERT_TRUE(row.has_value());
            EXPECT_EQ(row->holder, c.holder_after);
        }
        // The one who holds it after an acquire has it for the new ttl; a
        // refused acquire left the row as it was.
        if (c.action == Action::AcquireOther && !c.result) {
            // Only a held lease refuses an acquire, and its row was put with exactly this expiry.
            EXPECT_EQ(row->expires_at, now + kHour);
        }
        if (c.result && (c.action == Action::AcquireSame || c.action == Action::AcquireOther)) {
            // Compares the distance between the two times, since acquire_lease reads the clock
            // itself and may see a later moment than now.
            EXPECT_EQ(row->expires_at - row->acquired_at, kHour);
            EXPECT_GE(row->acquired_at, now);
        }
    }
}

// Each pass after the first finds kyv's own row still there; the same holder may take the lease
// again, so nothing is deleted in between.
TEST_F(LeaseTest, TtlBelowOneCountsAsOneMillisecond) {
    for (std::int64_t ttl :
         {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
        ASSERT_TRUE(acquire_lease(conn, "kyv", ttl).value());
        const auto row = read_row(conn);
        EXPECT_EQ(row->expires_at, row->acquired_at + 1) << ttl;
    }
}

TEST_F(LeaseTest, RenewalMovesBothTimesAndOneReleaseFreesIt) {
    // Ten hours are left here and the renewal asks for one, so the test also shows that a renewal
    // sets the expiry anew and does not keep the later of the two.
    put({"kyv", 1000, util::now_ms() + 10 * kHour});
    ASSERT_TRUE(acquire_lease(conn, "kyv", kHour).value());
    const auto renewed = read_row(conn);
    EXPECT_GT(renewed->acquired_at, 1000);
    EXPECT_EQ(renewed->expires_at, renewed->acquired_at + kHour);  // earlier than before
    // A third hold by the same agent, counting the row put above. Acquires are not counted, so the
    // single release below has to free the lease.
    ASSERT_TRUE(acquire_lease(conn, "kyv", kHour).value());

    EXPECT_TRUE(release_lease(conn, "kyv").value());
    EXPECT_FALSE(lease_holder(conn).value().has_value());
    EXPECT_EQ(holds_model_lease(conn, "kyv", util::now_ms()).value(), 0);
    const auto released = read_row(conn);
    EXPECT_EQ(released->holder, std::nullopt);
    EXPECT_EQ(released->expires_at, released->acquired_at + kHour);  // times of the last acquire
}

// The lease runs from acquired_at up to, but not including, expires_at. holds_model_lease is given
// the moment to judge by, which lets the test probe both ends without waiting.
TEST_F(LeaseTest, HolderAndCountSeeOnlyAnUnexpiredLease) {
    EXPECT_FALSE(lease_holder(conn).value().has_value());  // no row yet
    ASSERT_TRUE(acquire_lease(conn, "kyv", kHour).value());
    const auto held = lease_holder(conn).value();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->holder, "kyv");
    EXPECT_EQ(held->expires_at - held->acquired_at, kHour);
    EXPECT_EQ(holds_model_lease(conn, "kyv", held->acquired_at).value(), 1);
    EXPECT_EQ(holds_model_lease(conn, "other", held->acquired_at).value(), 0);
    // At the expiry and after it the lease counts as free, though the row still names kyv.
    EXPECT_EQ(holds_model_lease(conn, "kyv", held->expires_at).value(), 0);

    // Expired one millisecond ago, so another agent can take it at once.
    put({"kyv", 0, util::now_ms() - 1});
    EXPECT_FALSE(lease_holder(conn).value().has_value());
    ASSERT_TRUE(acquire_lease(conn, "other", kHour).value());
    EXPECT_FALSE(release_lease(conn, "kyv").value());  // the late release of the old holder
    EXPECT_EQ(lease_holder(conn).value()->holder, "other");
}

TEST_F(LeaseTest, EightThreadsOnTheirOwnConnectionsRaceAndExactlyOneWins) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(conn.execute("DELETE FROM agent_model_lease"));
        // Holds every thread until all eight have opened their connections; otherwise early
        // threads could finish before late ones begin and there would be no race.
        std::barrier start(kThreads);
        std::atomic<int> winners = 0, errors = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is copied because the loop goes on changing it; the rest is captured by reference
            // and outlives the threads, which are joined within the round.
            threads.emplace_back([&, t] {
                db::Connection own = db.connect();
                start.arrive_and_wait();
                auto won = acquire_lease(own, "agent-" + std::to_string(t), kHour);
                // Losing is a normal answer (false) and is told apart from a failed call, so a
                // contender that runs into a database lock may not come back with an error.
                if (!won)
                    ++errors;
                else if (*won)
                    ++winners;
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(errors.load(), 0);
        EXPECT_EQ(winners.load(), 1) << "round " << round;
    }
}

TEST_F(LeaseTest, TwoProcessesRaceAndExactlyOneWins) {
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(conn.execute("DELETE FROM agent_model_lease"));
        // Used as a starting gate. Nothing is written to it; both children block in read until the
        // last write end is closed.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0) {
                // The child inherits a copy of the write end. If it stayed open, the read below
                // would wait for an end of file that cannot come.
                close(gate[1]);
                // Opened after the fork, as a SQLite connection must not be carried over into a
                // child process.
                auto own = db::Connection::open(db.path());
                char byte;
                (void)!read(gate[0], &byte, 1);  // returns at EOF: both start together
                if (!own) _exit(3);
                auto won = acquire_lease(*own, i == 0 ? "first" : "second", kHour);
                // Exit codes: 0 won, 1 lost, 2 the acquire failed, 3 no connection. _exit skips
                // destructors and exit handlers, so the child does not tear down the fixture it
                // shares with the parent.
                _exit(!won ? 2 : (*won ? 0 : 1));
            }
        }
        close(gate[0]);
        // Closing the parent's write end opens the gate, once both children have closed theirs.
        close(gate[1]);
        int winners = 0;
        for (pid_t child : children) {
            const int status = kyv::testing::wait_for_exit(child, "a lease contender to end");
            ASSERT_TRUE(WIFEXITED(status));
            // Codes above 1 are failures, not lost races, and must not pass as a loser.
            ASSERT_LE(WEXITSTATUS(status), 1) << "child failed with " << WEXITSTATUS(status);
            winners += WEXITSTATUS(status) == 0;
        }
        EXPECT_EQ(winners, 1) << "round " << round;
        // The winner has already exited, yet its lease stands: it lives in the row and ends by
        // release or expiry, not with the process.
        EXPECT_TRUE(lease_holder(conn).value().has_value());
    }
}

}  // namespace
}  // namespace kyv::agents
