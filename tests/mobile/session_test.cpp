// Phone sessions and the replay window on a real database file: the
// boundaries of liveness and of the window, what touching and ending do, the
// listing of a device's sessions, and failures turned into safe answers.
#include <gtest/gtest.h>

#include <limits>

#include "fixtures/phone_db.hpp"
#include "mobile/events.hpp"
#include "mobile/session.hpp"

namespace kyv::mobile {
namespace {

using session::kSessionTtlMs;
using session::MobileSession;

constexpr std::int64_t kSessionT0 = 1'700'000'000'000;

class Sessions : public ::testing::Test {
  protected:
    testing::SchemaDb db;
    db::Connection conn = testing::phone_db(db);

    MobileSession open(std::string_view id, std::string_view device, std::int64_t now) {
        auto opened = session::open(conn, id, device, now);
        if (!opened) throw std::runtime_error(opened.error());
        return *opened;
    }
};

TEST_F(Sessions, LiveUntilOneMillisecondBeforeExpiryWhateverTheUse) {
    const MobileSession s = open("s1", "dev", kSessionT0);
    EXPECT_EQ(s.session_id, "s1");
    EXPECT_EQ(s.device_id, "dev");
    EXPECT_EQ(s.started_at, kSessionT0);
    EXPECT_EQ(s.last_seen_at, kSessionT0);
    EXPECT_EQ(s.expires_at, kSessionT0 + kSessionTtlMs);

    // Used every minute of its life (one commit, to spare the disk): only
    // last_seen_at moves.
    {
        auto tx = conn.transaction();
        ASSERT_TRUE(tx);
        for (std::int64_t at = kSessionT0; at < kSessionT0 + kSessionTtlMs; at += 60'000)
            session::touch(conn, "s1", at);
        ASSERT_TRUE(tx->commit());
    }
    const std::int64_t last_use = kSessionT0 + kSessionTtlMs - 60'000;
    const auto nearly = session::find_live(conn, "s1", s.expires_at - 1);
    ASSERT_TRUE(nearly);
    EXPECT_EQ(nearly->last_seen_at, last_use);
    EXPECT_EQ(nearly->expires_at, s.expires_at);
    EXPECT_FALSE(session::find_live(conn, "s1", s.expires_at));
    EXPECT_TRUE(session::exists(conn, "s1"));
    EXPECT_FALSE(session::exists(conn, "s2"));
    EXPECT_FALSE(session::find_live(conn, "s2", kSessionT0));

    // A start near the end of time saturates instead of wrapping.
    const std::int64_t late = std::numeric_limits<std::int64_t>::max() - 5;
    EXPECT_EQ(open("late", "dev", late).expires_at, std::numeric_limits<std::int64_t>::max());
}

TEST_F(Sessions, EndingADeviceEndsOnlyItsOpenSessionsForGood) {
    open("a1", "A", kSessionT0);
    open("a2", "A", kSessionT0 + 1);
    open("b1", "B", kSessionT0);
    EXPECT_EQ(session::end_for_device(conn, "A", kSessionT0 + 10).value(), 2);
    EXPECT_EQ(session::end_for_device(conn, "A", kSessionT0 + 20).value(), 0);
    EXPECT_EQ(testing::int_of(conn, "SELECT ended_at FROM mobile_sessions WHERE session_id='a1'"),
              kSessionT0 + 10);
    EXPECT_FALSE(session::find_live(conn, "a1", kSessionT0 + 11));  // well before its expiry
    EXPECT_TRUE(session::exists(conn, "a1"));
    EXPECT_TRUE(session::find_live(conn, "b1", kSessionT0 + 11));
}

TEST_F(Sessions, ADevicesLiveSessionsNewestStartedFirst) {
    EXPECT_TRUE(session::active_for_device(conn, "A", kSessionT0).empty());
    open("old", "A", kSessionT0);
    open("new", "A", kSessionT0 + 100);
    open("mid", "A", kSessionT0 + 50);
    open("expired", "A", kSessionT0 - kSessionTtlMs);
    open("ended", "A", kSessionT0 + 200);
    open("other", "B", kSessionT0 + 300);
    ASSERT_TRUE(conn.execute("UPDATE mobile_sessions SET ended_at = 1 WHERE session_id = 'ended'"));
    const auto live = session::active_for_device(conn, "A", kSessionT0 + 400);
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[0].session_id, "new");
    EXPECT_EQ(live[1].session_id, "mid");
    EXPECT_EQ(live[2].session_id, "old");
}

TEST_F(Sessions, FailuresGiveTheSafeAnswersExceptOpening) {
    open("s1", "A", kSessionT0);
    ASSERT_TRUE(conn.exec_batch("DROP TABLE mobile_sessions"));
    EXPECT_FALSE(session::find_live(conn, "s1", kSessionT0));
    EXPECT_FALSE(session::exists(conn, "s1"));
    EXPECT_TRUE(session::active_for_device(conn, "A", kSessionT0).empty());
    session::touch(conn, "s1", kSessionT0);  // ignored
    EXPECT_FALSE(session::end_for_device(conn, "A", kSessionT0));
    const auto opened = session::open(conn, "s2", "A", kSessionT0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "no such table: mobile_sessions");
}

TEST_F(Sessions, TheReplayWindowRefusesAnIdForExactlyFourMinutes) {
    using events::remember_request;
    EXPECT_TRUE(remember_request(conn, "abc", kSessionT0));
    EXPECT_FALSE(remember_request(conn, "abc", kSessionT0 + 1));  // from any device
    EXPECT_TRUE(remember_request(conn, "abc ", kSessionT0 + 1));  // another id
    EXPECT_TRUE(remember_request(conn, "ABC", kSessionT0 + 1));
    EXPECT_FALSE(remember_request(conn, "abc", kSessionT0 + events::kReplayWindowMs));
    EXPECT_TRUE(remember_request(conn, "abc", kSessionT0 + events::kReplayWindowMs + 1));
    // The pruning on every call keeps only ids of the window: the first
    // "abc" row (seen at kSessionT0) went; "abc ", "ABC" (kSessionT0 + 1) and the new "abc" stay.
    EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM mobile_seen_requests"), 3);
    EXPECT_EQ(testing::int_of(conn, "SELECT MIN(seen_at) FROM mobile_seen_requests"),
              kSessionT0 + 1);
    // A clock near the start of time prunes without wrapping.
    EXPECT_TRUE(remember_request(conn, "early", std::numeric_limits<std::int64_t>::min() + 1));
    // A failing store never lets a request through.
    ASSERT_TRUE(conn.exec_batch("DROP TABLE mobile_seen_requests"));
    EXPECT_FALSE(remember_request(conn, "fresh", kSessionT0));
}

}  // namespace
}  // namespace kyv::mobile
