// Crash safety of the migration runner: helper processes run the migrations
// on new files and are killed with SIGKILL at random moments. Whatever the
// moment, each file must open at one whole version (its schema exactly that
// of a clean run up to that version) and pass PRAGMA integrity_check. The
// same for a first start, which makes a new file whole in one transaction:
// it is found empty or complete.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>

#include "db/migrations.hpp"
#include "fixtures/crash_helper.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::db::migrations {
namespace {

using kyv::testing::CrashHelper;
using kyv::testing::TempDb;
using Clock = std::chrono::steady_clock;

constexpr int kMigrationTrials = 52;
constexpr int kMigrationsInFlight = 4;  // helpers running side by side, each on its own file

// Schema text after a clean run of the first `version` migrations.
std::vector<std::string> schema_per_version() {
    std::vector<std::string> out;
    for (std::size_t v = 0; v <= kMigrations.size(); ++v) {
        TempDb tmp;
        auto conn = tmp.connect();
        EXPECT_TRUE(conn.exec_batch("PRAGMA synchronous=OFF"));  // as the helper does
        EXPECT_TRUE(run(conn, tmp.path(), {kMigrations.first(v), {}}));
        out.push_back(kyv::testing::schema_of(conn));
    }
    return out;
}

// Schema text of a new file after a first start (empty but for the last version).
std::vector<std::string> schema_after_a_start() {
    std::vector<std::string> out(kMigrations.size() + 1, "(no whole version)");
    out.front() = "";
    TempDb tmp;
    auto conn = tmp.connect();
    EXPECT_TRUE(bring_up_to_date(conn, tmp.path()));
    out.back() = kyv::testing::schema_of(conn);
    return out;
}

// A helper migrating one file (as a start does, with `as_start`); when its
// run ends it reports the run's duration in microseconds.
CrashHelper spawn_helper(const std::filesystem::path& db_path, bool as_start) {
    std::vector<std::string> args{db_path.string()};
    if (as_start) args.emplace_back("as-start");
    return CrashHelper("migrate_db", args);
}

// Success when the helper was killed or its run succeeded.
::testing::AssertionResult reaped_fine(CrashHelper& h) {
    const std::string how = h.reap();
    if (how == "signal 9" || how == "exit 0") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the helper ended by " << how;
}

void kill_at_random_moments(bool as_start) {
    const auto expected = as_start ? schema_after_a_start() : schema_per_version();

    // How long one run takes with kMigrationsInFlight of them side by side; the kills
    // are spread over that span from each helper's start.
    Clock::rep longest = 1;
    {
        std::vector<TempDb> files(kMigrationsInFlight);
        std::vector<CrashHelper> helpers;
        for (auto& f : files) helpers.push_back(spawn_helper(f.path(), as_start));
        for (auto& h : helpers) ASSERT_TRUE(h.wait_ready());
        for (auto& h : helpers) h.go();
        for (auto& h : helpers) {
            const std::string said = h.drain();
            ASSERT_TRUE(reaped_fine(h));
            const auto us = std::chrono::microseconds(std::stoll(said));
            longest = std::max(longest, std::chrono::duration_cast<Clock::duration>(us).count());
        }
    }

    std::mt19937_64 rng = kyv::testing::crash_rng();
    std::uniform_int_distribution<Clock::rep> spread(0, longest);
    std::map<int, int> seen;  // version -> trials that ended there

    for (int done = 0; done < kMigrationTrials; done += kMigrationsInFlight) {
        std::vector<TempDb> files(kMigrationsInFlight);
        std::vector<CrashHelper> helpers;
        for (auto& f : files) helpers.push_back(spawn_helper(f.path(), as_start));
        for (auto& h : helpers) ASSERT_TRUE(h.wait_ready());
        for (auto& h : helpers) {
            h.go();
            h.kill_at = Clock::now() + Clock::duration(spread(rng));
        }
        kyv::testing::kill_on_schedule(helpers);
        for (auto& h : helpers) {
            h.drain();
            ASSERT_TRUE(reaped_fine(h));
        }

        for (const auto& f : files) {
            auto conn = f.connect();
            EXPECT_EQ(
                conn.query_one("PRAGMA integrity_check", [](const Row& r) { return r.text(0); })
                    .value(),
                "ok");
            const std::int32_t version = conn.user_version().value();
            ASSERT_GE(version, 0);
            ASSERT_LE(version, kLatestVersion);
            EXPECT_EQ(kyv::testing::schema_of(conn), expected[static_cast<std::size_t>(version)])
                << "version " << version;
            if (version > 0) {
                EXPECT_EQ(conn.query_one("SELECT count(*) || ':' || max(id) FROM schema_migrations",
                                         [](const Row& r) { return r.text(0); })
                              .value(),
                          fmt::format("{}:{}", version, version));
            }
            ++seen[version];
        }
    }
    std::string spread_text;
    for (const auto& [version, count] : seen) spread_text += fmt::format("v{}:{} ", version, count);
    ::testing::Test::RecordProperty("versions_seen", spread_text);
    std::printf("versions seen after kills: %s(longest run %lld us)\n", spread_text.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration(longest))
                        .count()));
}

TEST(MigrationCrash, KilledAtRandomMomentsLeavesOneWholeVersion) {
    kill_at_random_moments(false);
}

TEST(MigrationCrash, KilledDuringAFirstStartLeavesAnEmptyFileOrAWholeOne) {
    kill_at_random_moments(true);
}

}  // namespace
}  // namespace kyv::db::migrations
