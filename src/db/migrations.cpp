// The migration registry and runner, pre-migration snapshots, the failure
// report, and the two schema helpers (enable_wal, add_column_if_missing).
#include "db/migrations.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "db/schema.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"

namespace kyv::db::migrations {

namespace {

// ---- the registry ----

Result<void> adopt_baseline_schema(Connection& conn) {
    // Steps run in list order in the transaction apply() opened. The columns and the backfill come
    // last because they work on what the batches before them have made, and the first failing
    // batch ends the step.
    for (std::string_view batch :
         {schema::kCoreTables, schema::kAgentsTables, schema::kPerceptionTables,
          schema::kVisualObservationTable, schema::kVisionActivityTable}) {
        TRY(conn.exec_batch(batch));
    }
    for (std::string_view batch : schema::kPhonePathBatches) TRY(conn.exec_batch(batch));
    TRY(schema::add_late_columns(conn, schema::kAgentsLateColumns));
    TRY(conn.execute(schema::kStateSinceBackfill));
    return {};
}

// A migration that only runs one batch of CREATE statements.
std::function<Result<void>(Connection&)> batch(std::string_view sql) {
    // The closure keeps the view, not a copy of the text, so `sql` must point at text that lives
    // as long as the registry itself.
    return [sql](Connection& conn) { return conn.exec_batch(sql); };
}

// Ids must rise down the list: run() takes the last entry's id as the newest version this build
// knows and skips ids at or below the file's version. A new migration goes at the end with the
// next id (11 after these). One slipped in under a lower id would not run on files already past
// it.
const Migration kMigrationsArray[] = {
    {1, "adopt_baseline_schema", adopt_baseline_schema},
    {2, "task_schedules", schema::ensure_task_schedules},
    {3, "agent_identity", batch(schema::kAgentIdentityTable)},
    {4, "app_settings", batch(schema::kAppSettingsTable)},
    {5, "notifications", batch(schema::kNotificationsTable)},
    {6, "office_layout", batch(schema::kOfficeLayoutTables)},
    {7, "memory_rank_index", batch(schema::kMemoryRankIndex)},
    {8, "memory_damage_index", batch(schema::kMemoryDamageIndex)},
    {9, "memory_word_index", schema::ensure_memory_words},
    {10, "memory_word_taken_guard", batch(schema::kMemoryWordTakenGuard)},
};

// OR REPLACE lets a row already held under a conflicting key give way, where a plain INSERT would
// fail and roll the migration back.
constexpr std::string_view kRecordMigration =
    "INSERT OR REPLACE INTO schema_migrations (id, name, applied_at) VALUES (?1, ?2, ?3)";

// ---- snapshots ----

bool something_at(const std::filesystem::path& path) {
    // symlink_status looks at the link itself, so a symbolic link whose target is gone still
    // counts as something at the path.
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() !=
           std::filesystem::file_type::not_found;
}

// A free path beside the database for the copy taken before migration `id`.
std::filesystem::path snapshot_path(const std::filesystem::path& db_path, std::uint32_t id,
                                    const std::function<std::int64_t()>& now_ms) {
    const std::string file = db_path.has_filename()
                                 ? text::from_utf8_lossy(db_path.filename().native())
                                 : std::string("kyv.db");
    const std::filesystem::path folder = db_path.has_parent_path() ? db_path.parent_path() : ".";
    // For kyv.db, migration 11 and time 1700000000000 this gives kyv.db.pre-v11-1700000000000.bak;
    // if that is taken, the next try ends in -1.bak, then -2.bak, with the clock read anew each
    // time. The path must be free because VACUUM INTO refuses a file that already has content.
    std::filesystem::path candidate = folder / fmt::format("{}.pre-v{}-{}.bak", file, id, now_ms());
    for (std::uint64_t counter = 1; something_at(candidate); ++counter) {
        candidate = folder / fmt::format("{}.pre-v{}-{}-{}.bak", file, id, now_ms(), counter);
    }
    return candidate;
}

// ---- one migration ----

// Steps, record and version in one immediate transaction; rolled back on any
// failure. Returns the first error.
Result<void> apply(Connection& conn, const Migration& m, std::int64_t applied_at) {
    // IMMEDIATE takes the write lock now, so a busy database fails here, before the step has done
    // any work. A step must not begin or commit a transaction itself: SQLite does not nest BEGIN,
    // and a COMMIT inside the step would part its changes from their record and version.
    TRY(conn.exec_batch("BEGIN IMMEDIATE"));
    auto body = [&]() -> Result<void> {
        TRY(m.step(conn));
        TRY(conn.exec_batch(schema::kSchemaMigrationsTable));
        TRY(conn.execute(kRecordMigration, {m.id, m.name, applied_at}));
        // user_version lives in the database header and is written under the same transaction, so
        // a rollback takes it back together with the step's changes. The version therefore cannot
        // run ahead of the schema.
        TRY(conn.set_user_version(static_cast<std::int32_t>(m.id)));
        // COMMIT is part of the body so that its own failure, such as a busy database, also
        // reaches the rollback below.
        return conn.exec_batch("COMMIT");
    }();
    // SQLite ends the transaction by itself on some errors, a full disk among them, and ROLLBACK
    // would then fail; hence the question first. The rollback's result is dropped so that the
    // caller gets the error that caused it.
    if (!body && conn.in_transaction()) (void)conn.exec_batch("ROLLBACK");
    return body;
}

// A file without a version and without a schema object.
Result<bool> is_new_file(Connection& conn, std::int32_t version) {
    // Counting the schema's objects reads its whole list: a file whose list
    // cannot be read fails here, before anything is written to it.
    const auto objects = TRY(conn.query_one("SELECT count(*) FROM sqlite_master",
                                            [](const Row& row) { return row.int64(0); }));
    // Both conditions count. A file at version 0 that already holds tables predates the versions
    // and must go through run() from migration 1, not through create_new.
    return version == 0 && objects == 0;
}

// A new file's first rows in a savepoint of their own: a failure takes back
// these rows alone.
Result<void> write_first_rows(Connection& conn,
                              const std::function<Result<void>(Connection&)>& rows) {
    // This must run inside create_new's transaction: there RELEASE only folds the savepoint into
    // it, while outside one it would commit.
    TRY(conn.exec_batch("SAVEPOINT first_rows"));
    // The rows' own error is dropped, so a new file is still made without them. ROLLBACK TO undoes
    // the rows but leaves the savepoint open, which is why RELEASE follows on both paths.
    if (!rows(conn)) TRY(conn.exec_batch("ROLLBACK TO first_rows"));
    return conn.exec_batch("RELEASE first_rows");
}

// Everything on a new file in one transaction; the failing migration's id
// and name and the first error, or the report.
Result<MigrationReport, StepFailed> create_new(Connection& conn, const RunOptions& options,
                                               const std::function<std::int64_t()>& now_ms) {
    // The version is given as 0 because the single transaction is rolled back whole: whichever
    // migration fails, the file is left as new as it was.
    const auto failed = [](const Migration& m, std::string cause) {
        return std::unexpected(StepFailed{m.id, std::string(m.name), 0, std::move(cause)});
    };
    MigrationReport report;
    // front() below needs an entry. With an empty registry the file is left untouched.
    if (options.registry.empty()) return report;
    if (auto begun = conn.exec_batch("BEGIN IMMEDIATE"); !begun)
        return failed(options.registry.front(), begun.error());
    const std::int64_t applied_at = now_ms();
    // Names the migration to blame. It stays on the last one after the loop, so a failure in the
    // later batches, the first rows' savepoint or the COMMIT is reported under that id, which is
    // also the version written at the end.
    const Migration* at = &options.registry.front();
    // This build's own chain ends in the schema create_latest makes at once.
    const bool whole_chain = options.registry.data() == kMigrations.data() &&
                             options.registry.size() == kMigrations.size();
    auto body = [&]() -> Result<void> {
        // The steps are skipped on this path, yet each migration is still recorded as applied. So
        // create_latest must make all that the steps would, the schema_migrations table included:
        // a migration added to the registry but not there would be missing from new files, and no
        // later run would add it.
        if (whole_chain) TRY(schema::create_latest(conn));
        for (const Migration& m : options.registry) {
            at = &m;
            if (!whole_chain) {
                TRY(m.step(conn));
                TRY(conn.exec_batch(schema::kSchemaMigrationsTable));
            }
            TRY(conn.execute(kRecordMigration, {m.id, m.name, applied_at}));
            report.applied.emplace_back(std::string(m.name), m.id);
        }
        // These come before the first rows, so that those rows may use the tables made here.
        for (const std::string_view batch : schema::kUnversionedBatches)
            TRY(conn.exec_batch(batch));
        if (options.first_rows) TRY(write_first_rows(conn, options.first_rows));
        TRY(conn.set_user_version(static_cast<std::int32_t>(at->id)));
        return conn.exec_batch("COMMIT");
    }();
    if (!body) {
        if (conn.in_transaction()) (void)conn.exec_batch("ROLLBACK");
        return failed(*at, body.error());
    }
    report.to_version = static_cast<std::int32_t>(at->id);
    return report;
}

// Accepts ASCII letters, digits and underscores, with no leading digit: agents_2 passes, while
// 2fa, a.b and an empty name do not. Quotes and spaces fail too, so a name cannot end the SQL it
// is put into.
bool plain_identifier(std::string_view name) {
    const auto ident_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    return !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
           std::all_of(name.begin(), name.end(), ident_char);
}

}  // namespace

// Views the array itself, so its address and length are what create_new compares to know this
// build's own chain. A copy of the same entries would be run step by step.
const std::span<const Migration> kMigrations = kMigrationsArray;

std::string MigrationError::display() const {
    struct Visitor {
        std::string operator()(const StepFailed& e) const {
            return fmt::format(
                "migration {} ({}) failed and was rolled back; database remains at version {}: {}",
                e.id, e.name, e.version, e.cause);
        }
        std::string operator()(const SnapshotFailed& e) const {
            return fmt::format(
                "could not write the pre-migration snapshot for migration {} ({}) to {}; migration "
                "NOT "
                "attempted, database remains at version {}: {}",
                e.id, e.name, text::from_utf8_lossy(e.path.native()), e.version, e.cause);
        }
        std::string operator()(const NewerSchema& e) const {
            return fmt::format(
                "database is at schema version {} but this build only knows up to {}; it was "
                "written by a "
                "newer build of Kyv and will not be touched",
                e.found, e.known);
        }
        std::string operator()(const UserVersionUnreadable& e) const {
            return fmt::format("could not read PRAGMA user_version: {}", e.cause);
        }
    };
    // std::visit needs an overload for each kind of error, so a new kind does not compile until it
    // has its words here.
    return std::visit(Visitor{}, kind);
}

// Each migration commits on its own. With a file at version 7 and ten migrations, 8, 9 and 10 run;
// if 9 fails, 8 stays applied, the error names version 8, and the next start resumes at 9.
Result<MigrationReport, MigrationError> run(Connection& conn, const std::filesystem::path& db_path,
                                            const RunOptions& options) {
    const auto now_ms =
        options.now_ms ? options.now_ms : std::function<std::int64_t()>(util::now_ms);
    const auto failed = [](auto kind) { return std::unexpected(MigrationError{std::move(kind)}); };

    auto version = conn.user_version();
    if (!version) return failed(UserVersionUnreadable{version.error()});
    const std::int32_t known =
        options.registry.empty() ? 0 : static_cast<std::int32_t>(options.registry.back().id);
    // Checked before anything is written. An empty registry knows version 0, so it refuses a file
    // with any higher version.
    if (*version > known) return failed(NewerSchema{*version, known});

    MigrationReport report{*version, *version, {}, {}};
    for (const Migration& m : options.registry) {
        // Both sides are compared as signed: against an unsigned id, a version of -1 would turn
        // into 4294967295 and skip every migration.
        if (static_cast<std::int64_t>(m.id) <= *version) continue;
        if (m.snapshot) {
            const auto path = snapshot_path(db_path, m.id, now_ms);
            // Taken before apply() opens its transaction, since VACUUM cannot run inside one. The
            // copy holds the migrations this run has already committed, and if it cannot be made
            // the migration is not tried.
            auto copied = conn.execute("VACUUM INTO ?1", {path.native()});
            if (!copied) {
                return failed(SnapshotFailed{m.id, std::string(m.name), path, report.to_version,
                                             copied.error()});
            }
            (void)::chmod(path.c_str(), 0600);  // a copy of the database is as private as it
            report.snapshots.push_back(path);
        }
        if (auto applied = apply(conn, m, now_ms()); !applied) {
            return failed(
                StepFailed{m.id, std::string(m.name), report.to_version, applied.error()});
        }
        report.applied.emplace_back(std::string(m.name), m.id);
        report.to_version = static_cast<std::int32_t>(m.id);
    }
    return report;
}

Result<MigrationReport, MigrationError> bring_up_to_date(Connection& conn,
                                                         const std::filesystem::path& db_path,
                                                         const RunOptions& options) {
    auto version = conn.user_version();
    if (!version)
        return std::unexpected(MigrationError{UserVersionUnreadable{std::move(version).error()}});
    auto fresh = is_new_file(conn, *version);
    // A schema list that cannot be read is reported under the same kind as an unreadable version;
    // the cause carries the actual error.
    if (!fresh) return std::unexpected(MigrationError{UserVersionUnreadable{fresh.error()}});
    if (!*fresh) return run(conn, db_path, options);
    // WAL before the first write: the one transaction then costs the log's
    // syncs alone, not a rollback journal's.
    (void)enable_wal(conn);
    // SQLite cannot switch to WAL inside a transaction, so the switch stands before create_new
    // opens one. Its result is not looked at: the file is created in whatever mode it has.
    auto created =
        create_new(conn, options,
                   options.now_ms ? options.now_ms : std::function<std::int64_t()>(util::now_ms));
    if (!created) return std::unexpected(MigrationError{std::move(created).error()});
    return std::move(*created);
}

std::string failure_report(const MigrationError& error) {
    const std::string rule(70, '=');
    std::string out =
        fmt::format("\n{0}\nKYV DATABASE MIGRATION FAILED\n{0}\n  {1}\n", rule, error.display());
    // Stays empty when the version could not be read, and the report then makes no claim about the
    // state of the file.
    std::optional<std::int32_t> at;
    if (const auto* e = std::get_if<StepFailed>(&error.kind)) at = e->version;
    if (const auto* e = std::get_if<SnapshotFailed>(&error.kind)) at = e->version;
    if (const auto* e = std::get_if<NewerSchema>(&error.kind)) at = e->found;
    if (at) {
        out += fmt::format(
            "  The database was NOT left half-migrated: it is at schema\n"
            "  version {} and every earlier migration is fully applied.\n",
            *at);
    }
    // Said only where it is the point: the file belongs to a newer build.
    if (std::holds_alternative<NewerSchema>(error.kind))
        out += "  Do not run a build that expects a newer schema against it.\n";
    out += rule + "\n";
    return out;
}

Result<std::string> enable_wal(Connection& conn) {
    TRY(conn.exec_batch("PRAGMA journal_mode='WAL'"));
    return conn.query_one("PRAGMA journal_mode", [](const Row& row) { return row.text(0); });
}

Result<bool> add_column_if_missing(Connection& conn, std::string_view table,
                                   std::string_view column, std::string_view declaration) {
    // Names go into the SQL text (PRAGMA and ALTER take no parameters), so
    // only plain identifiers are accepted.
    if (!plain_identifier(table)) return fail(fmt::format("not a plain table name: {}", table));
    if (!plain_identifier(column)) return fail(fmt::format("not a plain column name: {}", column));
    // A table that does not exist gives no rows here rather than an error, so it is ALTER TABLE
    // below that fails for it.
    const auto names = TRY(conn.query_all(fmt::format("PRAGMA table_info('{}')", table),
                                          [](const Row& row) { return row.text(1); }));
    // The comparison is by exact case, so `column` must be spelled as the schema spells it.
    // Finding it returns false with nothing written, which makes a repeated call harmless.
    if (std::find(names.begin(), names.end(), column) != names.end()) return false;
    TRY(conn.exec_batch(
        fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration)));
    return true;
}

}  // namespace kyv::db::migrations
