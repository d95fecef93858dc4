// Crash safety of writes through warm connections: helper processes write
// rows one connection at a time (the thread's cache hands the same ones out
// again), leaving an open transaction behind now and then, and are killed
// with SIGKILL at random moments. Every row a helper acknowledged must be in
// its file, and nothing of an abandoned transaction.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "db/connection.hpp"
#include "fixtures/crash_helper.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::db {
namespace {

using kyv::testing::CrashHelper;
using kyv::testing::TempDb;
using Clock = std::chrono::steady_clock;

constexpr int kWriteTrials = 12;
constexpr int kWritersInFlight = 4;  // helpers running side by side, each on its own file

// The number of the last row acknowledged in `said` ("0\n1\n..."), or -1.
std::int64_t last_acknowledged(const std::string& said) {
    const auto end = said.rfind('\n');
    if (end == std::string::npos) return -1;
    const auto begin = end == 0 ? std::string::npos : said.rfind('\n', end - 1);
    return std::stoll(said.substr(begin == std::string::npos ? 0 : begin + 1));
}

TEST(WriteCrash, KilledAtRandomMomentsLosesNoAcknowledgedRow) {
    std::mt19937_64 rng = kyv::testing::crash_rng();
    std::uniform_int_distribution<int> after_ms(20, 400);
    for (int done = 0; done < kWriteTrials; done += kWritersInFlight) {
        std::vector<TempDb> files(kWritersInFlight);
        std::vector<CrashHelper> helpers;
        for (auto& f : files)
            helpers.emplace_back("write_rows", std::vector<std::string>{f.path().string()});
        for (auto& h : helpers) ASSERT_TRUE(h.wait_ready());
        for (auto& h : helpers) {
            h.go();
            h.kill_at = Clock::now() + std::chrono::milliseconds(after_ms(rng));
        }
        kyv::testing::kill_on_schedule(helpers);
        for (std::size_t i = 0; i < helpers.size(); ++i) {
            const std::int64_t last = last_acknowledged(helpers[i].drain());
            const std::string how = helpers[i].reap();
            ASSERT_TRUE(how == "signal 9" || how == "exit 0") << "the helper ended by " << how;
            auto conn = files[i].connect();
            const auto count = [&](std::string_view sql) {
                return conn.query_one(sql, [](const Row& r) { return r.int64(0); }).value();
            };
            EXPECT_EQ(
                conn.query_one("PRAGMA integrity_check", [](const Row& r) { return r.text(0); })
                    .value(),
                "ok");
            EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM acked WHERE n <= {}", last)),
                      last + 1)
                << "acknowledged up to " << last;
            EXPECT_EQ(count("SELECT COUNT(*) FROM junk"), 0);
        }
    }
}

}  // namespace
}  // namespace kyv::db
