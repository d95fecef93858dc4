// The setup hook in-process, for what a real database cannot be made to do
// on demand: a migration pass that fails after db::open succeeded. Each case
// runs in a child process (the failure list and the data folder's variable
// are process-wide).
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/setup.hpp"
#include "boot/startup_log.hpp"
#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_dir.hpp"
#include "schedule/runner.hpp"
#include "shell/app.hpp"

namespace kyv::app {
namespace {

constexpr auto kNext = static_cast<std::uint32_t>(db::migrations::kLatestVersion + 1);

// A build that knows one migration more than this one, which fails.
std::vector<db::migrations::Migration> registry_with_a_refused_step() {
    std::vector<db::migrations::Migration> registry(db::migrations::kMigrations.begin(),
                                                    db::migrations::kMigrations.end());
    registry.push_back(
        {kNext, "refused", [](db::Connection&) -> Result<void> { return fail("step refused"); }});
    return registry;
}

std::string refused_step_failure() {
    return "db.migration: " +
           db::migrations::MigrationError{db::migrations::StepFailed{kNext, "refused",
                                                                     db::migrations::kLatestVersion,
                                                                     "step refused"}}
               .display();
}

// Runs the hook with that registry in the data folder under `home` and
// compares the recorded failures with `expected` (exit code 1 and the
// failures on stderr when they differ); 0 when the rest of the hook ran too.
int run_hook(const testing::TempDir& home, const std::vector<std::string>& expected) {
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    const auto registry = registry_with_a_refused_step();
    auto app = shell::Builder()
                   .setup([&](const shell::AppHandle& handle) {
                       return setup_with(handle, {.migrations = registry});
                   })
                   .build(testing::harness_config());
    if (!app) return 4;
    std::vector<std::string> got;
    for (const auto& f : boot::failures()) got.push_back(f.kind + ": " + f.technical);
    if (got != expected) {
        for (const auto& g : got) std::fprintf(stderr, "%s\n", g.c_str());
        return 1;
    }
    // The rest of the hook ran: the commands' state is there.
    return app->handle().try_state<command::DbPath>() &&
                   app->handle().try_state<command::IdentityDbPath>() &&
                   app->handle().try_state<schedule::ScheduleRunner>()
               ? 0
               : 5;
}

TEST(SetupHook, FailuresComeBackInStepOrderAndTheStartGoesOn) {
    testing::TempDir home;
    const auto outcome = testing::run_in_child([&]() -> int {
        const auto dir = home / "com.vemar.kyv-agent";
        {
            std::filesystem::create_directories(dir);
            auto conn = db::Connection::open(dir / "kyv.db");
            if (!conn || !db::migrations::run(*conn, dir / "kyv.db")) return 2;
            // The office batch of the install pass will fail on this table.
            if (!conn->exec_batch(
                    "DROP TABLE office_objects; CREATE TABLE office_objects (object_id TEXT);"))
                return 3;
        }
        return run_hook(home,
                        {refused_step_failure(), "agents.install: no such column: layout_id"});
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
}

// On a file the start itself makes, the migration pass runs on it all the
// same: its failure is recorded, and the assistant is there.
TEST(SetupHook, AFileMadeByThisStartStillRecordsAFailingMigrationPass) {
    testing::TempDir home;
    const auto outcome = testing::run_in_child([&]() -> int {
        if (const int code = run_hook(home, {refused_step_failure()}); code != 0) return code;
        auto conn = db::Connection::open(home / "com.vemar.kyv-agent" / "kyv.db");
        const auto assistants =
            conn->query_one("SELECT count(*) FROM agents WHERE agent_id = 'kyv'",
                            [](const db::Row& row) { return row.int64(0); });
        return assistants && *assistants == 1 ? 0 : 6;
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
}

}  // namespace
}  // namespace kyv::app
