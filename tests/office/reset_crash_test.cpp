// Crash safety of the office reset: helper processes reset the office of
// their own files over and over and are killed with SIGKILL at random
// moments. Whatever the moment, after reopening there is exactly one active
// layout, it has every agent's seat, nothing belongs to a layout that is
// gone, and the file passes PRAGMA integrity_check.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "fixtures/crash_helper.hpp"
#include "fixtures/temp_db.hpp"
#include "office/store.hpp"

namespace kyv::office::store {
namespace {

using kyv::testing::TempDb;

constexpr int kTrials = 20;
constexpr int kInFlight = 4;  // helpers running side by side, each on its own file
constexpr auto kSpan = std::chrono::milliseconds(150);

std::int64_t count(db::Connection& conn, std::string_view sql) {
    return conn.query_one(sql, [](const db::Row& r) { return r.int64(0); }).value();
}

TEST(OfficeResetCrash, KilledAtRandomMomentsLeavesTheActiveLayoutWhole) {
    std::mt19937_64 rng = kyv::testing::crash_rng();
    for (int done = 0; done < kTrials;) {
        const int batch = std::min(kInFlight, kTrials - done);
        done += batch;
        const std::vector<TempDb> files(static_cast<std::size_t>(batch));
        ASSERT_TRUE(kyv::testing::kill_at_random_moments("office_resets", files, kSpan, rng));

        for (const TempDb& f : files) {
            auto conn = f.connect();
            EXPECT_EQ(
                conn.query_one("PRAGMA integrity_check", [](const db::Row& r) { return r.text(0); })
                    .value(),
                "ok");
            EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM office_layouts WHERE active = 1"), 1);
            EXPECT_EQ(count(conn,
                            "SELECT COUNT(*) FROM office_objects o JOIN office_layouts l "
                            "USING (layout_id) WHERE l.active = 1 AND o.agent_id IS NOT NULL"),
                      3);
            EXPECT_EQ(count(conn,
                            "SELECT COUNT(*) FROM office_objects WHERE layout_id NOT IN "
                            "(SELECT layout_id FROM office_layouts)"),
                      0);
        }
    }
}

}  // namespace
}  // namespace kyv::office::store
