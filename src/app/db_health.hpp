// What the start finds wrong with the database file, and how it tells the
// operator. Its findings, each naming the file and what to do:
//
//  - A database that is missing, empty (0 bytes) or a database holding no
//    table, in a data folder where Kyv has run before (its start-up log names
//    an earlier database, its certificates are there, or a copy `kyv
//    recover` kept): Kyv starts on a new schema, but that is not a new
//    installation. The start records
//    kEmptiedFailureKind (boot_health shows it, the start-up log has it),
//    saying that the earlier data is not in the file and where a kept copy
//    would be. A folder Kyv has never run in stays silent.
//  - A database `kyv recover` recovered only in part (a note beside its
//    kept copy says what it lacks: db::recover::partial_recoveries):
//    recorded as kPartlyRecoveredFailureKind at every start while that kept
//    copy is there, one record per such copy, saying what the database lacks,
//    naming the copy where it may still be, and saying to remove the copy
//    (and the journal kept beside it) once nothing in it is wanted.
//  - A journal beside the file that does not belong to it, on evidence
//    (db/journal_judgement.hpp): before anything opens the file, the start sets
//    it aside (renamed "{db file}-wal.set-aside-{time}") so that nothing of
//    it reaches the file, and goes on with the file alone; the start-up log
//    says which evidence, and what the journal then holds. Recorded as
//    kForeignJournalFailureKind at every start while it is there, naming it,
//    the transactions it holds and what to do; a journal that cannot be
//    moved stops the start with kUnreadableDatabaseExitCode, the file left
//    as it was. A journal folded in against the evidence, because the file
//    does not read whole without it, is said in the start-up log.
//  - A journal folded in with no evidence either way (no mark of the
//    file's state in it: an earlier Kyv's, after a crash): folded in as the
//    Kyv that wrote it would have, which the start-up log says. A copy of
//    the file an earlier build kept before folding such a journal
//    ("{db file}.before-journal-{time}") is recorded as
//    kUnprovenJournalFailureKind at every start while it is there, when it
//    is whole.
//  - Damage SQLite meets while Kyv runs, outside the checks below: recorded
//    as those checks record it, in that run.
//  - A file written by a newer Kyv (db::NewerDatabase): the start stops the
//    same way, naming the file's schema version and this build's.
//  - A file whose header or schema cannot be read (db::UnreadableDatabase):
//    the start stops, without a core dump, with exit code
//    kUnreadableDatabaseExitCode, after saying what was found, the path and
//    `kyv recover` on stderr, in the start-up log and in the runtime log.
//  - Damage inside a file that opens (quick_check_database and
//    full_check_database, run in the background once the gateway listens on
//    a file that changed since Kyv's last clean stop: database_checks.hpp):
//    PRAGMA quick_check first; when it finds nothing, the full PRAGMA
//    integrity_check (it also compares every index with its table). Either
//    finding refuses every later write to the file and records
//    kDamageFailureKind.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/db.hpp"

namespace kyv::db::recover {
struct Lacks;
}

namespace kyv::app {

// The database check's failure (check_database); its summary names the file.
inline constexpr std::string_view kDamageFailureKind = "db.damaged";
// An empty or missing database in a folder Kyv has run in.
inline constexpr std::string_view kEmptiedFailureKind = "db.emptied";
// A database `kyv recover` recovered only in part.
inline constexpr std::string_view kPartlyRecoveredFailureKind = "db.partly_recovered";
// A journal that was not the file's own, set aside.
inline constexpr std::string_view kForeignJournalFailureKind = "db.foreign_journal";
// A journal folded in with no evidence, the file as it was kept beside it.
inline constexpr std::string_view kUnprovenJournalFailureKind = "db.unproven_journal";
inline constexpr int kUnreadableDatabaseExitCode = 1;
inline constexpr int kNewerDatabaseExitCode = 1;

// What the start saw of an earlier run's data before it opened the file.
struct EarlierDataMissing {
    enum class File { Missing, ZeroBytes, NoTable };
    File file = File::Missing;
    // Kyv's traces in the folder, in words ("the start-up log of an earlier
    // database", "the remote-access certificates", "kept copy kyv.db.damaged-...").
    std::vector<std::string> traces;
    std::vector<std::filesystem::path> kept_copies;  // newest last
};

// Looks, before db::open makes a new schema, for a missing or empty database
// (0 bytes with no journal beside it, or no table in it) in a folder with Kyv's traces; none when the
// file holds a table, cannot be read (opening will say), or the folder shows
// no trace.
std::optional<EarlierDataMissing> earlier_data_missing(const std::filesystem::path& data_dir);
// Records what earlier_data_missing found as kEmptiedFailureKind.
void record_earlier_data_missing(const std::filesystem::path& db_path,
                                 const EarlierDataMissing& found);
std::string emptied_summary(const std::filesystem::path& db_path, const EarlierDataMissing& found);

// Records each partial recovery as the file head says.
void record_partial_recovery(const std::filesystem::path& db_path);
std::string partly_recovered_summary(const std::filesystem::path& db_path,
                                     const db::recover::Lacks& lacks,
                                     const std::filesystem::path& kept);

// A journal this start set aside, and the evidence that it does not belong
// to the file.
struct JournalSetAside {
    std::filesystem::path path;
    std::string why;
};
// What the start did with the journal beside the file: the journal set
// aside, or whether it folded in the file's own (whose marks name the
// generation the file holds: it vouches that nothing but Kyv changed the
// file since its last mark).
struct JournalAtStart {
    std::optional<JournalSetAside> aside;
    bool own_folded = false;
};
// Sets aside the journal beside the file when it is not the file's own,
// before anything opens the file (the file head).
JournalAtStart set_aside_journal_not_its_own(const std::filesystem::path& db_path);
// Records each journal set aside beside the file, this start's with why.
void record_journals_set_aside(const std::filesystem::path& db_path,
                               const std::optional<JournalSetAside>& now);
std::string journal_set_aside_summary(const std::filesystem::path& db_path,
                                      const std::filesystem::path& aside);
// Records each copy of the file kept before a journal with no evidence was
// folded into it.
void record_files_kept_before_fold(const std::filesystem::path& db_path);
std::string unproven_journal_summary(const std::filesystem::path& db_path,
                                     const std::filesystem::path& kept);
// From now on, damage SQLite meets outside the checks is recorded (the file head).
void report_damage_met(const std::filesystem::path& db_path);

// Says why the start stops (see the file head) and ends the process; a
// file of a newer build stops it with kNewerDatabaseExitCode, naming both
// versions. `set_aside` is the journal this start set aside, which the text
// names: Kyv changed nothing in the file, but moved that.
[[noreturn]] void stop_on_unreadable_database(
    const db::UnreadableDatabase& unreadable,
    const std::optional<std::filesystem::path>& set_aside = std::nullopt);
// The same for whatever db::open could not use: an unwritable database
// stops as its folder does (instance.hpp's stop_on_unwritable_folder).
[[noreturn]] void stop_on_unusable_database(
    const db::OpenFailure& failure,
    const std::optional<std::filesystem::path>& set_aside = std::nullopt);
std::string unreadable_text(const db::UnreadableDatabase& unreadable,
                            const std::optional<std::filesystem::path>& set_aside = std::nullopt);
std::string newer_database_text(const db::NewerDatabase& newer,
                                const std::optional<std::filesystem::path>& set_aside = std::nullopt);

// What one of the damage checks found.
enum class CheckOutcome {
    Sound,
    Damaged,   // recorded as the file head says
    NotJudged  // the check could not run (the rest of the start will say), or was stopped
};
// The damage checks as the file head says; a stop requested on `stop`
// interrupts them (NotJudged).
CheckOutcome quick_check_database(const std::filesystem::path& db_path, std::stop_token stop = {});
CheckOutcome full_check_database(const std::filesystem::path& db_path, std::stop_token stop = {});
std::string damaged_summary(const std::filesystem::path& db_path);
std::string damaged_refusal(const std::filesystem::path& db_path);

}  // namespace kyv::app
