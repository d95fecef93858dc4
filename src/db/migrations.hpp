// Schema migrations: the numbered list of steps that takes kyv.db from any
// older schema version to this build's, and the runner that applies them.
//
// The version lives in the file's PRAGMA user_version (0 on a new file) and
// equals the id of the last migration applied. Each pending migration runs in
// its own "BEGIN IMMEDIATE" transaction together with its schema_migrations
// row and the new user_version, so a run that is cut off (error, crash, power
// loss) leaves the file at the last whole version, never between two. A file
// written by a newer build is refused untouched.
//
// A new file (version 0, no schema object) does not walk the chain: it is
// switched to WAL and gets this build's whole schema in one transaction
// (bring_up_to_date), every migration recorded as applied, so a start cut
// off there leaves an empty file and the next start begins again.
//
// The runner does not panic; its caller decides (db::open prints
// failure_report and panics, the setup hook's second pass records it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::db::migrations {

struct Migration {
    std::uint32_t id;  // from 1, ascending in registry order
    std::string_view name;
    std::function<Result<void>(Connection&)> step;
    bool snapshot = false;  // write a copy of the file before this migration
};

// The registry of this build, ids 1 to kLatestVersion in order.
extern const std::span<const Migration> kMigrations;
inline constexpr std::int32_t kLatestVersion = 10;

struct MigrationReport {
    std::int32_t from_version = 0;
    std::int32_t to_version = 0;  // from_version when nothing was applied
    std::vector<std::pair<std::string, std::uint32_t>> applied;  // (name, id) in order
    std::vector<std::filesystem::path> snapshots;                // copies written, in order
};

// The four ways a run fails. `version` is where the file stays: the id of the
// last migration this run applied, or the version read at the start.
struct StepFailed {
    std::uint32_t id;
    std::string name;
    std::int32_t version;
    std::string cause;
};
struct SnapshotFailed {
    std::uint32_t id;
    std::string name;
    std::filesystem::path path;
    std::int32_t version;
    std::string cause;
};
struct NewerSchema {
    std::int32_t found;
    std::int32_t known;
};
// The file's version, or its list of tables, cannot be read.
struct UserVersionUnreadable {
    std::string cause;
};

struct MigrationError {
    std::variant<StepFailed, SnapshotFailed, NewerSchema, UserVersionUnreadable> kind;

    // The operator-facing text of the error.
    std::string display() const;
};

struct RunOptions {
    std::span<const Migration> registry = kMigrations;
    std::function<std::int64_t()>
        now_ms;  // clock of applied_at and snapshot names; util::now_ms when empty
    // The rows a new file starts with (bring_up_to_date only), written after
    // the schema in the transaction that makes the file, so that they cost no
    // commit of their own. They are not part of the schema: should they fail,
    // they alone are taken back (a savepoint) and the file is made without
    // them, for whoever makes them again to report.
    std::function<Result<void>(Connection&)> first_rows;
};

// Applies every migration of the registry whose id is above the file's
// version. `db_path` only names the snapshots.
Result<MigrationReport, MigrationError> run(Connection& conn, const std::filesystem::path& db_path,
                                            const RunOptions& options = {});

// What db::open runs: on a new file, WAL and then, in one immediate
// transaction, every step of the registry with its schema_migrations row
// (for this build's own registry, the schema its steps leave, made at once by
// schema::create_latest, and the rows), the kUnversionedBatches of the
// schema, the options' first rows and user_version at the last id (the
// report lists every migration as applied, from 0; no snapshot is taken of
// an empty file; a failure rolls everything back and names the failing
// migration, the file staying at 0). On any other file: `run`.
Result<MigrationReport, MigrationError> bring_up_to_date(Connection& conn,
                                                         const std::filesystem::path& db_path,
                                                         const RunOptions& options = {});

// The block db::open writes to stderr before it panics; ends with a newline.
// Only a file of a newer build is told not to be run by a build that expects
// a newer schema.
std::string failure_report(const MigrationError& error);

// Switches the journal to WAL; returns the mode SQLite reports afterwards.
Result<std::string> enable_wal(Connection& conn);

// Adds `column` with `declaration` to `table` unless the table already lists
// a column of exactly that name. Returns whether it added the column.
// Table and column must be plain identifiers of the code, never input.
Result<bool> add_column_if_missing(Connection& conn, std::string_view table,
                                   std::string_view column, std::string_view declaration);

}  // namespace kyv::db::migrations
