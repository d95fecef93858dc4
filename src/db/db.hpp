// The managed database handle and its opening at start.
//
// db::open creates the data folder (0700), creates "kyv.db" 0600 when it is
// missing and sets it and its side files ("-wal", "-shm", "-journal", which
// SQLite creates with the file's mode) to 0600, opens it, raises the
// busy timeout to 30 s, brings the schema up to date (a new file in one
// transaction, an older one migration by migration: migrations.hpp) and
// reports on stdout (and, all lines at once, to the caller's log: the
// start-up log, so that it records what this start applied):
//   "[db] migration {id} ({name}) applied" per migration, then
//   "[db] schema {from} -> {to}"; or "[db] schema up to date at version {v}";
//   then "[db] pre-migration snapshot: {path}" per snapshot written.
// A file that is there but cannot be read as a database (its header is not
// a database's, or its schema cannot be read) is handed back as
// UnreadableDatabase, untouched, and a migration the machine refused to
// write (a full disk, a read-only folder: write_faults.hpp) as
// UnwritableDatabase, and a file of a newer build (a schema version above
// this build's) as NewerDatabase, untouched, for the caller to stop the
// start without a core dump and say what to do. Every other failure ends
// the process with a panic ("create app dir: ...", "open db: ...",
// "prepare connection: ...", or the migration failure report on stderr and
// "database migration failed: ...").
//
// db::Db is the one long-lived connection of the process. It is a handle:
// copies share the same connection and the same lock. Every use holds the
// lock for the whole of its statements:
//
//   auto value = db.with([&](db::Connection& conn) { return conn.query_optional(...); });
//
// Every other part of the system opens its own short-lived Connection on the
// same file instead (see connection.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/connection.hpp"

namespace kyv::db {

// Name of the database file in the data folder.
inline constexpr std::string_view kDbFileName = "kyv.db";
// Busy timeout of db::Db's connection (and of the setup hook's migration pass).
inline constexpr std::chrono::milliseconds kLongBusyTimeout{30000};

class Db {
  public:
    explicit Db(Connection conn);

    // Runs `body(Connection&)` under the lock and returns what it returns.
    template <class F>
    decltype(auto) with(F&& body) const {
        std::lock_guard lock(state_->mutex);
        return std::forward<F>(body)(state_->conn);
    }

    // The connection held under the lock for as long as the guard lives.
    class Guard {
      public:
        Connection& operator*() const { return *conn_; }
        Connection* operator->() const { return conn_; }

      private:
        friend class Db;
        Guard(std::mutex& mutex, Connection& conn) : lock_(mutex), conn_(&conn) {}
        std::unique_lock<std::mutex> lock_;
        Connection* conn_;
    };
    Guard lock() const { return Guard(state_->mutex, state_->conn); }

  private:
    struct State {
        explicit State(Connection c) : conn(std::move(c)) {}
        std::mutex mutex;
        Connection conn;  // guarded by mutex
    };
    std::shared_ptr<State> state_;
};

// What db::open found in a file it cannot read.
struct UnreadableDatabase {
    std::filesystem::path path;
    // What is wrong, in words ("its header is not that of a database"),
    // and SQLite's own text ("file is not a database").
    std::string found;
    std::string cause;
};

// What db::open could not write to a file: the migration's writes were
// refused by the machine, with its reason (write_faults.hpp).
struct UnwritableDatabase {
    std::filesystem::path path;
    std::string cause;
};

// A file written by a newer build: its schema version is above this build's.
struct NewerDatabase {
    std::filesystem::path path;
    std::int32_t found = 0;
    std::int32_t known = 0;
};

using OpenFailure = std::variant<UnreadableDatabase, UnwritableDatabase, NewerDatabase>;

// Opens the database in `app_dir` as described above; panics on failure but
// for an unreadable, unwritable or newer file. `first_rows` are the rows a new file starts with,
// written in the transaction that makes it (migrations::RunOptions::first_rows);
// `log_lines` is given the lines of the report, all at once. A file that
// is there is marked first (journal_mark.hpp; made for a file that held no
// mark, an earlier build's); with `fresh_generation` (the start cannot vouch
// for the generation the file holds, and the file is as Kyv's last clean
// stop left it: see own_file.hpp, journal_judgement.hpp), the file gets a
// fresh generation copied into it (db::checkpoint) before anything else is
// written.
Result<Db, OpenFailure> open(
    const std::filesystem::path& app_dir, std::function<Result<void>(Connection&)> first_rows = {},
    const std::function<void(std::span<const std::string_view>)>& log_lines = {},
    bool fresh_generation = false);

// Whether the file at `path` opens as a database holding no schema object
// at all (no table, as SQLite leaves a file whose every table was dropped or
// that was made empty). False when it holds one or cannot be read.
bool holds_no_table(const std::filesystem::path& path);

// Copies every transaction in the write-ahead log of `db_path` into the
// database file and empties the log (a TRUNCATE checkpoint), on a connection
// of its own that waits out other connections for the default busy timeout.
// Afterwards the file alone holds every write committed so far. Fails with
// the database's text, or when another connection still kept the log busy,
// or with the refusal when writes to the file are refused (refuse_writes)
// while the log holds anything, or when the record of Kyv's own writes
// cannot be rewritten first. A checkpoint of this process (own_journal.hpp's
// OwnCheckpoint); the file it leaves is Kyv's last own write.
Result<void> checkpoint(const std::filesystem::path& db_path);

// PRAGMA quick_check on a connection of its own (with a small page cache:
// it reads the whole file once): the problems it reports, at most ten (or
// SQLite's "database disk image is malformed" when the check itself runs
// into the damage), none when the file is sound. Fails with SQLite's text
// when the check cannot run at all (the file cannot be opened, is not a
// database, or is locked), and with "interrupted" when a stop is requested
// on `stop` before it ends.
Result<std::vector<std::string>> quick_check(const std::filesystem::path& db_path,
                                             std::stop_token stop = {});

// The same with PRAGMA integrity_check, which also finds what quick_check
// does not look at: an index whose entries no longer match its table's rows.
// It reads every index against its table: seconds on a large file.
Result<std::vector<std::string>> integrity_check(const std::filesystem::path& db_path,
                                                 std::stop_token stop = {});

}  // namespace kyv::db
