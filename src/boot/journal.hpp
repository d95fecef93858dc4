// Start-up database diagnosis: when the setup hook cannot open the database
// (or install the agents schema on it), is the main file sound by itself, so
// that the journal side files beside it ("-wal", "-shm") are the problem?
// The answer picks the start-up failure: "db.journal" (true) or "db.schema".
//
// Two answers come before that question. A file Kyv is not allowed to read
// or write (the database, a side file, or the folder that holds them) is a
// diagnosis of its own (`unusable_file`), whatever the copy would say. And a
// write-ahead log that holds committed transactions is never called the
// problem: moving it aside would lose every write it holds that the main file
// has not taken in yet, so the answer is then false.
//
// The diagnosis never touches the database or its side files, and never
// closes a descriptor of the database or its shared-memory file: that would
// drop every lock this process's connections hold on them, and another
// process could then rebuild the shared memory under them. It asks of the
// files by their modes, reads the main file through SQLite's own descriptor,
// and opens only the log itself (which SQLite never locks). It copies the
// main file alone into a diagnosis folder under the temp folder and checks
// the copy there. Because the temp folder is shared with other users, that
// folder must be our own private one (0700, ours, not a link; anything else
// is refused), the copy is created fresh (O_CREAT|O_EXCL|O_NOFOLLOW, 0600),
// and the copy and the side files SQLite makes beside it are removed after
// the check. Every error ends in an outcome; nothing is reported or thrown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.hpp"

namespace kyv::boot::journal {

// Name of the diagnosis folder in the temp folder.
inline constexpr std::string_view kDiagnosisFolderName = "kyv-db-diagnosis";

enum class LoneCopyOutcome {
    Healthy,       // a copy of the main file alone opens and passes both checks
    NotHealthy,    // no side file exists, or the copy does not open or fails a check
    Inconclusive,  // the diagnosis folder or the copy cannot be made
};

// True when "{db_path}-wal" holds no committed transaction and the lone
// copy of `db_path`, made in the diagnosis folder of the temp folder (TMPDIR
// read through `env`), is Healthy.
bool diagnose_open_failure(const std::filesystem::path& db_path,
                           const platform::EnvReader& env = platform::process_env);

// "{path}: {the system's reason}" for the first of the database's folder (it
// must let us create files), the database file, "-wal" and "-shm" (each that
// exists must open for reading and writing) that this process may not use;
// nothing when all can be used.
std::optional<std::string> unusable_file(const std::filesystem::path& db_path);

// Whether the write-ahead log at `wal_path` holds at least one committed
// transaction: a frame that ends a transaction within the run of frames whose
// salts and checksums chain from the log's header, which is what SQLite would
// replay. A log that exists but cannot be read counts as holding one; a
// missing, empty or reset log (a bad header) holds none.
bool wal_holds_commits(const std::filesystem::path& wal_path);

// Copies the main file of `db_path` to "db-alone-{pid}.sqlite" in `folder`
// (created when missing; it must be a private folder of ours), checks the
// copy and removes it with its "-wal" and "-shm". Makes nothing when no side
// file exists.
LoneCopyOutcome probe_lone_copy(const std::filesystem::path& db_path,
                                const std::filesystem::path& folder);

// Whether "{db_path}-wal" or "{db_path}-shm" exists.
bool side_files_exist(const std::filesystem::path& db_path);

// Whether the database file at `path` opens, answers "SELECT COUNT(*) FROM
// sqlite_master" and reports exactly "ok" from PRAGMA integrity_check.
bool check_copy(const std::filesystem::path& path);

}  // namespace kyv::boot::journal
