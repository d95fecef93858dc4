// The setup hook: runs once inside the shell, after the windows exist and
// before the first event or command, and registers everything the commands
// need. It always reports success to the shell.
//
// In order: resolve the data folder; compare the file with the record of
// Kyv's last clean stop (app/database_checks.hpp: whether it needs its
// checks); look for an emptied database in a folder Kyv has run in
// (recorded as app::kEmptiedFailureKind once the file is open); open and migrate the database (db::open, which panics on
// failure; a file that cannot be read stops the start cleanly,
// app/db_health.hpp) and register db::Db; register the remote state
// (remote access itself starts once the gateway listens: start_deferred);
// the migration pass on a connection of its own (WAL, migrations again;
// failures recorded as "db.migration"); the install pass: the agents schema
// on a first connection (a failure is diagnosed and recorded as "db.access",
// "db.journal" or "db.schema", and the second connection is skipped), then
// the capability, identity and office tables and the tables no migration
// makes (db::schema::kInstallBatches) and the assistant's row on a second one
// (failures recorded as "agents.install"); register IdentityDbPath; start the
// scheduler; register DbPath; seed and register the hotkeys; place the
// overlay; install the tray. On a file db::open made in this start (its one
// transaction wrote the whole schema and the first rows) the steps run on
// db::Db's own connection, whose schema is parsed already, and the install
// pass, which would run again only what that transaction ran, is not run
// unless the migration pass applied a migration: its line
// "[agents] Kyv ready (kyv)" is logged as it would be. Only a data folder that cannot be resolved, a
// database that db::open cannot open, or a panic inside a step ends the
// start; every other failure is recorded (boot_health reports it) or logged,
// and the hook goes on.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app/db_health.hpp"
#include "db/migrations.hpp"
#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace kyv::app {

// The start-up failures the hook records: kind and summary.
inline constexpr std::string_view kMigrationFailureKind = "db.migration";
inline constexpr std::string_view kMigrationFailureSummary =
    "Kyv could not bring its database up to date, so it is running against a schema that may be "
    "wrong for this "
    "version";
inline constexpr std::string_view kJournalFailureKind = "db.journal";
inline constexpr std::string_view kJournalFailureSummary =
    "Kyv could not open its database, but the database itself is intact — the journal file beside "
    "it is the "
    "problem, and it can be moved aside without losing anything";
inline constexpr std::string_view kSchemaFailureKind = "db.schema";
inline constexpr std::string_view kSchemaFailureSummary =
    "Kyv could not open its database. Nothing it remembers — agents, tasks, reminders, settings — "
    "can be read or "
    "written";
inline constexpr std::string_view kAccessFailureKind = "db.access";
inline constexpr std::string_view kAccessFailureSummary =
    "Kyv could not open its database because it is not allowed to read or write one of its files. "
    "Nothing it remembers can be read or written until that file's owner or permissions are put "
    "right — leave the file where it is";
inline constexpr std::string_view kInstallFailureKind = "agents.install";
inline constexpr std::string_view kInstallFailureSummary =
    "Kyv itself could not be created in the database";

// What a test may change in the hook: the migration registry of the
// migration pass (db::open always runs the build's own).
struct SetupOptions {
    std::span<const db::migrations::Migration> migrations = db::migrations::kMigrations;
};

Result<void> setup(const shell::AppHandle& app);
Result<void> setup_with(const shell::AppHandle& app, const SetupOptions& options);

// What the start leaves until the gateway listens, so that the first answer
// does not wait for it: remote access (its certificates and its two servers;
// RemoteState and CeremonyState fill when they have started), which starts
// when first needed (remote::startup::start_on_first_need), and the checks
// of the database on a thread of their own (app/database_checks.hpp, whose
// DatabaseChecks the hook registers first thing). Needs the state the setup
// hook registers.
void start_deferred(const shell::AppHandle& app);

}  // namespace kyv::app
