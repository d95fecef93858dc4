// db::open: data folder, connection, migrations and their report at start.
#include "db/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "db/damage_watch.hpp"
#include "db/migrations.hpp"
#include "db/journal_file.hpp"
#include "db/journal_mark.hpp"
#include "db/own_journal.hpp"
#include "db/write_faults.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "util/panic.hpp"

namespace kyv::db {

Db::Db(Connection conn) : state_(std::make_shared<State>(std::move(conn))) {}

namespace {

// The report's lines, without line ends.
std::vector<std::string> report_lines(const migrations::MigrationReport& report) {
    std::vector<std::string> lines;
    for (const auto& [name, id] : report.applied)
        lines.push_back(fmt::format("[db] migration {} ({}) applied", id, name));
    if (report.applied.empty())
        lines.push_back(fmt::format("[db] schema up to date at version {}", report.to_version));
    else
        lines.push_back(
            fmt::format("[db] schema {} -> {}", report.from_version, report.to_version));
    for (const auto& path : report.snapshots)
        lines.push_back(fmt::format("[db] pre-migration snapshot: {}", platform::path_text(path)));
    return lines;
}

void print_report(const migrations::MigrationReport& report,
                  const std::function<void(std::span<const std::string_view>)>& log_lines) {
    const std::vector<std::string> lines = report_lines(report);
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += '\n';
    }
    if (log_lines) log_lines(std::vector<std::string_view>(lines.begin(), lines.end()));
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// The database and its side files are this user's alone. The file is made
// before SQLite opens it, since SQLite gives the side files it creates the
// mode of the database file; modes left wider by an earlier build are
// narrowed. Files of another owner are left alone (opening then reports it).
// A file that is there is changed by its path, never opened: closing a
// descriptor of it would drop every lock this process's connections hold
// on it (database_file.hpp).
void make_private(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), 0600) != 0 && errno == ENOENT) {
        const int fd = ::open(path.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::fchmod(fd, 0600);
            ::close(fd);
        }
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        (void)::chmod((path.native() + suffix).c_str(), 0600);
}

// Closes a connection of a start that stops on its file without copying the
// journal into the file: the file is left as it was found.
void close_leaving_file(Connection& conn) {
    (void)sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    conn.close();
}

// Whether the file holds a versioned schema this build knows (its version
// not above this build's): a file db::open may write before its migrations.
// One of no version yet is first adopted by them.
bool holds_schema_of_this_build(Connection& conn) {
    const auto tables = conn.query_one("SELECT count(*) FROM sqlite_schema",
                                       [](const Row& row) { return row.int64(0); });
    const auto version = conn.user_version();
    return tables && *tables > 0 && version && *version >= 1 &&
           *version <= migrations::kLatestVersion;
}

// The mark of an existing file at the start, before the migrations: made
// for a file that held none (an earlier build's), in a commit of its own;
// and with `fresh_generation`, a fresh generation in the file itself:
// marked and copied into the file with the whole journal, before any
// journal of this run names it. So a copy of the file as it was before
// (which holds the older generation) never pairs with a journal this run
// writes. What cannot be done is said, and the start goes on.
void mark_at_start(Connection& conn, const std::filesystem::path& path, bool fresh_generation,
                   const std::function<void(std::string)>& log) {
    // The file's mode, set by this start, is Kyv's own change of it.
    note_own_writes(path);
    const auto made = ensure_journal_mark(conn);
    if (!made) {
        log(fmt::format("[db] the database could not be marked: {}", made.error()));
        return;
    }
    own_journal_marked(path);
    if (!fresh_generation) return;
    if (auto copied = checkpoint(path); !copied)
        log(fmt::format("[db] the database's new mark could not be copied into it at the start: {}",
                        copied.error()));
}

// What a file whose version cannot be read is, by SQLite's result code.
std::string what_is_unreadable(int code) {
    switch (code) {
        case SQLITE_NOTADB:
            return "its header is not that of a database";
        case SQLITE_CORRUPT:
            return "its list of tables cannot be read";
        default:
            return "it cannot be read";
    }
}

}  // namespace

Result<Db, OpenFailure> open(
    const std::filesystem::path& app_dir, std::function<Result<void>(Connection&)> first_rows,
    const std::function<void(std::span<const std::string_view>)>& log_lines,
    bool fresh_generation) {
    if (auto made = platform::create_folders(app_dir); !made)
        util::panic(fmt::format("create app dir: {}", made.error()));

    const std::filesystem::path path = app_dir / kDbFileName;
    make_private(path);
    auto conn = Connection::open(path);
    if (!conn) util::panic(fmt::format("open db: {}", conn.error()));
    if (auto raised = conn->set_busy_timeout(kLongBusyTimeout); !raised) {
        util::panic(fmt::format("prepare connection: {}", raised.error()));
    }

    const auto log = [&](std::string line) {
        if (log_lines) log_lines(std::vector<std::string_view>{line});
    };
    // A file of this build or an earlier one gets its mark before anything
    // of this start writes it, so that every write of the start carries it.
    const bool existing = holds_schema_of_this_build(*conn);
    if (existing) mark_at_start(*conn, path, fresh_generation, log);
    // A new file holds its mark from the transaction that makes it.
    auto report = migrations::bring_up_to_date(
        *conn, path, {.first_rows = [&first_rows](Connection& made) -> Result<void> {
                          // Not this start's to lose its rows over: made
                          // again after the migrations when it failed here.
                          (void)ensure_journal_mark(made);
                          return first_rows ? first_rows(made) : Result<void>{};
                      }});
    if (!report) {
        if (const auto* unreadable =
                std::get_if<migrations::UserVersionUnreadable>(&report.error().kind)) {
            const int code = conn->last_error_code() & 0xFF;
            close_leaving_file(*conn);
            return std::unexpected(
                UnreadableDatabase{path, what_is_unreadable(code), unreadable->cause});
        }
        if (const auto* newer = std::get_if<migrations::NewerSchema>(&report.error().kind)) {
            close_leaving_file(*conn);
            return std::unexpected(NewerDatabase{path, newer->found, newer->known});
        }
        if (auto refused = write_fault_of(path)) {
            close_leaving_file(*conn);
            return std::unexpected(UnwritableDatabase{path, std::move(*refused)});
        }
        const std::string text = migrations::failure_report(report.error());
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        util::panic(fmt::format("database migration failed: {}", report.error().display()));
    }
    print_report(*report, log_lines);
    // A file this start made holds its mark (made again here when that
    // failed). Without it the start goes on: its journals are then judged
    // without evidence.
    if (!existing) {
        if (auto marked = ensure_journal_mark(*conn); marked)
            own_journal_marked(path);
        else
            log(fmt::format("[db] the database could not be marked: {}", marked.error()));
    }
    return Db(std::move(*conn));
}

bool holds_no_table(const std::filesystem::path& path) {
    auto conn = Connection::open(path);
    if (!conn) return false;
    const auto objects = conn->query_one("SELECT count(*) FROM sqlite_master",
                                         [](const Row& row) { return row.int64(0); });
    return objects && *objects == 0;
}

Result<void> checkpoint(const std::filesystem::path& db_path) {
    if (auto refused = writes_refused(db_path)) {
        if (!journal_holds_anything(db_path)) return {};  // nothing to copy
        return fail(std::move(*refused));
    }
    {
        auto conn = TRY(Connection::open(db_path));
        sqlite3* const db = conn.raw();
        OwnCheckpoint own(db_path, db);
        // On the handle: a checkpoint changes no row, and runs while writes
        // are held (as the start's check gives the file a fresh generation).
        const int copied = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE,
                                                     nullptr, nullptr);
        if (copied == SQLITE_BUSY) return fail("another connection kept the journal busy");
        if (copied != SQLITE_OK) return fail(sqlite3_errmsg(db));
    }
    note_own_writes(db_path);
    return {};
}

namespace {

// One of the two checks of the file (`pragma` reports at most ten problems).
Result<std::vector<std::string>> check_file(const std::filesystem::path& db_path,
                                            std::string_view pragma, std::stop_token stop) {
    const FoundByCheck found_here;
    auto conn = TRY(Connection::open(db_path));
    TRY(conn.exec_batch("PRAGMA cache_size=-512"));
    const InterruptOnStop interrupt(conn, stop);
    if (stop.stop_requested()) return fail("interrupted");
    auto lines = conn.query_all(pragma, [](const Row& row) { return row.text(0); });
    // Damage the check stumbles over is its finding too.
    if (!lines && (conn.last_error_code() & 0xFF) == SQLITE_CORRUPT)
        return std::vector<std::string>{std::move(lines).error()};
    if (!lines) return fail(std::move(lines).error());
    if (lines->size() == 1 && lines->front() == "ok") lines->clear();
    return std::move(*lines);
}

}  // namespace

Result<std::vector<std::string>> quick_check(const std::filesystem::path& db_path,
                                             std::stop_token stop) {
    return check_file(db_path, "PRAGMA quick_check(10)", std::move(stop));
}

Result<std::vector<std::string>> integrity_check(const std::filesystem::path& db_path,
                                                 std::stop_token stop) {
    return check_file(db_path, "PRAGMA integrity_check(10)", std::move(stop));
}

}  // namespace kyv::db
