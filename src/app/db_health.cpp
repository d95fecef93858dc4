// The start's findings about the database file and their texts (see
// db_health.hpp).
#include "app/db_health.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/instance.hpp"
#include "app/recover.hpp"
#include "app/run.hpp"
#include "boot/startup_log.hpp"
#include "db/connection.hpp"
#include "db/damage_watch.hpp"
#include "db/journal_judgement.hpp"
#include "db/journal_mark.hpp"
#include "db/recover.hpp"
#include "db/recover_swap.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "remote/ca.hpp"
#include "text/text.hpp"

namespace kyv::app {
namespace {

// A line only a start that opened its database writes (the migration pass).
constexpr std::string_view kEarlierDatabaseLine = " [db] schema v";

// For messages only: a path is bytes and need not be valid UTF-8, so the text may differ from the
// real name and must not be used to open a file.
std::string shown(const std::filesystem::path& path) {
    return text::from_utf8_lossy(path.native());
}

// Whether one of the start-up logs in `data_dir` (or where this process
// logs) holds a line of an earlier start that opened its database. This
// start has written only its banner so far.
bool log_names_earlier_database(const std::filesystem::path& data_dir) {
    // Both the present log and the one before it are read, since the line sought may have been
    // written several starts ago.
    std::vector<std::filesystem::path> logs{data_dir / boot::kLogFileName,
                                            data_dir / boot::kOldLogFileName};
    // Null when this process has no log path set. A path already in the list is merely read twice.
    if (const auto* current = boot::LOG_PATH.get()) logs.push_back(*current);
    return std::ranges::any_of(logs, [](const std::filesystem::path& log) {
        const auto content = platform::read_file_if_present(log);
        // A log that is absent or cannot be read counts as holding no trace, so it neither fails
        // the start nor raises a false alarm.
        return content && *content && (*content)->find(kEarlierDatabaseLine) != std::string::npos;
    });
}

// The words for each way the file was found.
std::string_view found_words(EarlierDataMissing::File file, std::string_view missing,
                             std::string_view zero_bytes, std::string_view no_table) {
    // The caller passes its own three wordings because the summary and the detail put them into
    // different sentences: for ZeroBytes one says "empty (0 bytes)", the other "0 bytes".
    switch (file) {
        case EarlierDataMissing::File::Missing:
            return missing;
        case EarlierDataMissing::File::ZeroBytes:
            return zero_bytes;
        case EarlierDataMissing::File::NoTable:
            return no_table;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so that the
    // compiler can warn when an enumerator is added.
    return missing;
}

// Recorded once: damage found by a check, or met by a read while Kyv runs.
void record_damage(const std::filesystem::path& db_path, const std::vector<std::string>& problems) {
    // The refusal doubles as the mark that damage is already recorded: if the quick check found
    // some and a later read meets more, the second report ends here and the first one's problems
    // stay as the detail.
    if (db::writes_refused(db_path)) return;
    // Writes are refused before the failure is recorded, so that whoever reads of the damage finds
    // the file already closed to writes.
    db::refuse_writes(db_path, damaged_refusal(db_path));
    boot::record_failure(kDamageFailureKind, damaged_summary(db_path),
                         fmt::format("{}", fmt::join(problems, "; ")));
}

}  // namespace

// Gives a finding only when two things hold: the file is missing, empty or without a table, and
// something in the folder shows Kyv ran there before. It must run before this start opens its
// database, which would create the file and write the very log line taken as a trace.
std::optional<EarlierDataMissing> earlier_data_missing(const std::filesystem::path& data_dir) {
    const std::filesystem::path db_path = data_dir / db::kDbFileName;
    struct stat st {};
    EarlierDataMissing found;
    if (::stat(db_path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::nullopt;  // not ours to judge: opening will say
        found.file = EarlierDataMissing::File::Missing;
    } else if (!S_ISREG(st.st_mode)) {
        return std::nullopt;
    } else if (st.st_size == 0 && !db::journal_holds_anything(db_path)) {
        // Zero bytes alone prove nothing: in WAL mode committed pages may still lie in the
        // journal. With such a journal the file goes on to the table test below.
        found.file = EarlierDataMissing::File::ZeroBytes;
    } else if (db::holds_no_table(db_path)) {
        found.file = EarlierDataMissing::File::NoTable;
    } else {
        // A file that holds a table is in use, so no traces are looked for.
        return std::nullopt;
    }
    if (log_names_earlier_database(data_dir))
        found.traces.emplace_back("the start-up log of an earlier database");
    // With an error code, exists() answers false on failure instead of throwing, so a folder that
    // cannot be searched just yields no trace.
    std::error_code ec;
    if (std::filesystem::exists(data_dir / remote::ca::kCaCertFile, ec))
        found.traces.emplace_back("the remote-access certificates");
    // Kept as paths as well as traces, because emptied_summary names the last of them as the
    // newest; the list has to stay in oldest-first order.
    found.kept_copies = db::recover::kept_copies(db_path);
    for (const auto& copy : found.kept_copies)
        found.traces.push_back(fmt::format("kept copy {}", shown(copy.filename())));
    // No trace means a first start in this folder, where a missing database is normal and nothing
    // is to be reported.
    if (found.traces.empty()) return std::nullopt;
    return found;
}

std::string emptied_summary(const std::filesystem::path& db_path, const EarlierDataMissing& found) {
    const std::string path = shown(db_path);
    // Without a kept copy the sentence gives the name pattern to look for, the file name followed
    // by the mark; with copies it names the last one in the list.
    const std::string kept =
        found.kept_copies.empty()
            ? fmt::format("a copy kept by `kyv recover` would lie beside it as {}{}…",
                          shown(db_path.filename()), db::recover::kKeptCopyMark)
            : fmt::format("the newest kept copy is {}", shown(found.kept_copies.back()));
    return fmt::format(
        "Kyv found its database {} {}, though it has run in this folder before, and started "
        "with a new, empty one: whatever it remembered (agents, memories, settings, schedules) is "
        "not in it. To go back to a copy, stop Kyv and put the copy in place of {} ({})",
        path, found_words(found.file, "missing", "empty (0 bytes)", "holding no table"), path,
        kept);
}

// Records the long advice as the summary and the bare evidence as the detail. The detail joins the
// traces with commas, so it relies on earlier_data_missing never returning a finding without one.
void record_earlier_data_missing(const std::filesystem::path& db_path,
                                 const EarlierDataMissing& found) {
    boot::record_failure(kEmptiedFailureKind, emptied_summary(db_path, found),
                         fmt::format("{} was {}; Kyv's traces in its folder: {}",
                                     shown(db_path.filename()),
                                     found_words(found.file, "missing", "0 bytes",
                                                 "a database with no table"),
                                     fmt::join(found.traces, ", ")));
}

std::string partly_recovered_summary(const std::filesystem::path& db_path,
                                     const db::recover::Lacks& lacks,
                                     const std::filesystem::path& kept) {
    return fmt::format(
        "Kyv runs on a database `kyv recover` recovered only in part: {} lacks {} of the damaged "
        "file. What it lacks may still be in the damaged file, kept as {}. This is said at every "
        "start until that copy is removed: {}",
        shown(db_path), lacked_text(lacks), shown(kept), kept_copy_removal_text(lacks, kept));
}

// One failure for each partial recovery whose damaged file is still kept, so several may be
// recorded in one start, and none when the list is empty. The detail points to the note that lies
// with the kept copy.
void record_partial_recovery(const std::filesystem::path& db_path) {
    for (const auto& partial : db::recover::partial_recoveries(db_path))
        boot::record_failure(kPartlyRecoveredFailureKind,
                             partly_recovered_summary(db_path, partial.lacks, partial.kept),
                             fmt::format("{} says what it lacks",
                                         shown(db::recover::lacks_note_path(partial.kept))));
}

// Reads the journal afresh at each start instead of remembering why it was set aside, then picks
// one of three texts by how it now stands to the file in place.
std::string journal_set_aside_summary(const std::filesystem::path& db_path,
                                      const std::filesystem::path& aside) {
    const auto journal = db::read_journal(aside);
    // Two layers are tested before the value is used: that the read succeeded and that it found a
    // journal. Otherwise the count is 0 and the standing below is a default one.
    const std::uint64_t commits = journal && *journal ? (*journal)->commits : 0;
    const std::string holds =
        fmt::format("{} committed {}", commits, commits == 1 ? "transaction" : "transactions");
    // What the journal and the file in place now say of each other.
    const db::JournalStanding standing =
        journal && *journal ? db::standing_of_journal(db_path, **journal) : db::JournalStanding{};
    // Built ahead but used by one text only, as its argument {3}. Being an argument, it is not
    // parsed for placeholders again, so braces in a path do no harm.
    const std::string fold_by_hand = fmt::format(
        "its writes can be had again as long as nothing else is written to the database: stop "
        "Kyv at once, put {1} beside it as {0}-wal and fold it in with the sqlite3 tool (`sqlite3 "
        "{0} \"PRAGMA wal_checkpoint(TRUNCATE)\"`)",
        shown(db_path), shown(aside));
    using Evidence = db::JournalStanding::Evidence;
    // Told by what the file and the journal hold now (the start may have
    // given the file a mark of its own since): a journal whose marks lie on
    // the pages of the file's own, or not.
    if (standing.kind == db::JournalStanding::Kind::NotItsOwn &&
        standing.evidence == Evidence::LaidOutAnew)
        return fmt::format(
            "A journal that lay beside the database {0} was not written on its pages: the file "
            "is a copy laid out anew (as VACUUM INTO or .dump make) of the one it was written on, "
            "or the journal is another database's. Kyv did not fold it in and set it aside as "
            "{1}; what it holds ({2}) is not in the database. If you have the file it was written "
            "on, its writes can be had again with it: with Kyv stopped, put that file in place of "
            "{0} and {1} beside it as {0}-wal. Otherwise remove {1} once nothing in it is wanted "
            "(this is said at every start while it is there)",
            shown(db_path), shown(aside), holds);
    // Takes what is left of NotItsOwn after the narrower LaidOutAnew case, so the two tests cannot
    // change places. Here the pages may still fit the file, which is why folding by hand is
    // offered.
    if (standing.kind == db::JournalStanding::Kind::NotItsOwn)
        return fmt::format(
            "A journal written for another state of the database {0}, or for another database, "
            "lay beside it: the file's mark of its state names a state the journal was not "
            "written on, so Kyv did not fold it into the file and set it aside as {1}; what it "
            "holds ({2}) is not in the database. If another copy of the file was put in place of "
            "{0} (a backup, another folder's), the journal's writes can be had again with the "
            "file they were written on: with Kyv stopped, put that file back in place of {0} and "
            "{1} beside it as {0}-wal. If only another program changed or removed the file's "
            "mark, {3}. Otherwise remove {1} once nothing in it is wanted (this is said at every "
            "start while it is there)",
            shown(db_path), shown(aside), holds, fold_by_hand);
    // The text for any other standing, such as the default one of a journal that could not be
    // read; it makes no claim about where the journal came from.
    return fmt::format(
        "A journal that does not belong to the database {} lay beside it: Kyv did not fold "
        "it into the database and set it aside as {}, so what it holds ({}) is not in the "
        "database. Remove that file once nothing in it is wanted (this is said at every start "
        "while it is there)",
        shown(db_path), shown(aside), holds);
}

// `now` is what set_aside_journal_not_its_own returned at this start, if anything. Its journal is
// in the listing too, so it is recorded once, with its reason. Paths are compared as spelled, not
// as files: were the two spelled differently, it would be told as set aside earlier.
void record_journals_set_aside(const std::filesystem::path& db_path,
                               const std::optional<JournalSetAside>& now) {
    for (const auto& aside : db::journals_set_aside(db_path))
        boot::record_failure(
            kForeignJournalFailureKind, journal_set_aside_summary(db_path, aside),
            now && now->path == aside ? now->why : std::string("set aside at an earlier start"));
}

std::string unproven_journal_summary(const std::filesystem::path& db_path,
                                     const std::filesystem::path& kept) {
    return fmt::format(
        "Kyv folded into its database {0} a journal that lay beside it with no mark of the state "
        "of the file it was written on (a journal of an earlier Kyv, or of another program). The "
        "file as it was before is kept as {1}: if the database now lacks something or holds what "
        "it should not, stop Kyv and put {1} in place of {0}. Remove {1} once the database holds "
        "what you expect (this is said at every start while it is there)",
        shown(db_path), shown(kept));
}

// The presence of a kept file is the only memory of such a fold: the failure comes back at each
// start until the file is removed.
void record_files_kept_before_fold(const std::filesystem::path& db_path) {
    for (const auto& kept : db::files_kept_before_fold(db_path))
        boot::record_failure(kUnprovenJournalFailureKind, unproven_journal_summary(db_path, kept),
                             "the journal held no mark of the file's generation");
}

void report_damage_met(const std::filesystem::path& db_path) {
    // The path is captured by value, since the handler may be called long after this function has
    // returned. Repeated reports are harmless, as record_damage drops those after the first.
    db::report_damage_with([db_path](std::string_view message) {
        record_damage(db_path, {fmt::format("a read met damage: {}", message)});
    });
}

namespace {

// What a start that stops did to the file: nothing, or it set a journal
// aside first.
std::string changed_nothing(const std::optional<std::filesystem::path>& set_aside) {
    // Each text of a stopping start includes this sentence, so that moving a journal is never
    // passed over as having changed nothing.
    if (!set_aside) return "Kyv has changed nothing in it.";
    return fmt::format(
        "Kyv has changed nothing in it, but set aside the journal that lay beside it, which does "
        "not belong to it, as {}.",
        shown(*set_aside));
}

}  // namespace

std::string unreadable_text(const db::UnreadableDatabase& unreadable,
                            const std::optional<std::filesystem::path>& set_aside) {
    return fmt::format(
        "Kyv cannot start: its database {} cannot be read: {} ({}). {} With Kyv stopped, run "
        "`kyv recover`: it copies every row it can still read into a new database in the file's "
        "place and keeps the damaged file beside it.",
        shown(unreadable.path), unreadable.found, unreadable.cause, changed_nothing(set_aside));
}

namespace {

// Says why the start stops, in the start-up log and the runtime log, and
// ends the process with `code`.
[[noreturn]] void stop_on_database(const std::string& text, int code) {
    // Both logs get the text before the process ends, as nothing after exit_process runs. Callers
    // rely on that and have no return after their call.
    boot::log_line(fmt::format("[db] {}", text));
    platform::log(platform::LogLevel::Error, text);
    exit_process(code);
}

}  // namespace

// Has to run before anything opens the database: SQLite takes up a `-wal` file it finds beside one
// when it opens it, and a foreign journal would then be read as part of the data. This function
// folds nothing itself; for the outcomes that keep the journal it logs the reason and leaves it in
// place.
JournalAtStart set_aside_journal_not_its_own(const std::filesystem::path& db_path) {
    using Outcome = db::JournalJudgement::Outcome;
    auto judged = db::judge_journal(db_path);
    if (judged.outcome == Outcome::FoldNeeded)
        boot::log_line(fmt::format(
            "[db] the journal beside the database is folded in although {}: the database file "
            "does not read whole without it",
            judged.why));
    if (judged.outcome == Outcome::FoldUnproven)
        boot::log_line(fmt::format(
            "[db] the journal beside the database is folded in with no evidence of the state of "
            "the file it was written on ({}), as the Kyv that wrote it would have: the file keeps "
            "every table it holds with it",
            judged.why));
    // Every outcome but SetAside ends here, the two logged above included. No path is returned,
    // only whether the journal was paired with the file.
    if (judged.outcome != Outcome::SetAside) return {.own_folded = judged.paired};
    auto aside = db::set_journal_aside(db_path);
    // Going on with the foreign journal still in place would let it into the database, so failing
    // to move it ends the start.
    if (!aside)
        stop_on_database(
            fmt::format("Kyv cannot start: beside its database {0} lies a journal that is not its "
                        "own ({1}), and it could not be set aside ({2}). Kyv has changed nothing "
                        "in the database. With Kyv stopped, move {0}-wal out of its folder, or "
                        "run `kyv recover`, which keeps it beside a copy of the file.",
                        shown(db_path), judged.why, aside.error()),
            kUnreadableDatabaseExitCode);
    // Logged before the return below, which moves both the path and the reason out.
    boot::log_line(fmt::format(
        "[db] the journal beside the database is not its own ({}): set aside as {}", judged.why,
        shown(*aside)));
    return {.aside = JournalSetAside{std::move(*aside), std::move(judged.why)}};
}

void stop_on_unreadable_database(const db::UnreadableDatabase& unreadable,
                                 const std::optional<std::filesystem::path>& set_aside) {
    stop_on_database(unreadable_text(unreadable, set_aside), kUnreadableDatabaseExitCode);
}

// Example: found 12 and known 10 give "schema version 12; this build knows versions up to 10". The
// file is not damaged, so the text does not send the user to `kyv recover`.
std::string newer_database_text(const db::NewerDatabase& newer,
                                const std::optional<std::filesystem::path>& set_aside) {
    return fmt::format(
        "Kyv cannot start: its database {} was written by a newer Kyv (schema version {}; this "
        "build knows versions up to {}). {} Start it with the newer Kyv that wrote it, or put a "
        "database this build wrote in its place.",
        shown(newer.path), newer.found, newer.known, changed_nothing(set_aside));
}

// Turns each way an open can fail into its own text and exit. The first two branches need no
// return, because stop_on_database does not come back.
void stop_on_unusable_database(const db::OpenFailure& failure,
                               const std::optional<std::filesystem::path>& set_aside) {
    if (const auto* unreadable = std::get_if<db::UnreadableDatabase>(&failure))
        stop_on_unreadable_database(*unreadable, set_aside);
    if (const auto* newer = std::get_if<db::NewerDatabase>(&failure))
        stop_on_database(newer_database_text(*newer, set_aside), kNewerDatabaseExitCode);
    // Whatever is neither of the two above has to be this alternative. A fourth one added to
    // OpenFailure would still compile and make std::get throw here, so it needs a branch of its
    // own first.
    const auto& unwritable = std::get<db::UnwritableDatabase>(failure);
    stop_on_unwritable_folder(unwritable.path.parent_path(), unwritable.cause);
}

namespace {

// Maps a check to three outcomes, recording damage on the way. NotJudged means the check itself
// gave no answer: DatabaseChecks::run then still indexes marked memories but skips the later
// checks, so the file does not count as passed.
CheckOutcome outcome_of_check(const std::filesystem::path& db_path,
                              const Result<std::vector<std::string>>& problems) {
    if (!problems) return CheckOutcome::NotJudged;  // not to be judged here
    if (problems->empty()) return CheckOutcome::Sound;
    record_damage(db_path, *problems);
    return CheckOutcome::Damaged;
}

}  // namespace

// Runs on the caller's thread until done or stopped. DatabaseChecks::run holds writes back
// meanwhile, so the time it takes is time writes wait.
CheckOutcome quick_check_database(const std::filesystem::path& db_path, std::stop_token stop) {
    return outcome_of_check(db_path, db::quick_check(db_path, std::move(stop)));
}

// By the time run() calls this, writes have been released; damage found here refuses them from
// then on, but earlier ones are already in the file.
CheckOutcome full_check_database(const std::filesystem::path& db_path, std::stop_token stop) {
    return outcome_of_check(db_path, db::integrity_check(db_path, std::move(stop)));
}

// Says that nothing more is written, which is true because record_damage refuses the writes before
// it asks for this text.
std::string damaged_summary(const std::filesystem::path& db_path) {
    const std::string path = shown(db_path);
    return fmt::format(
        "Kyv found damage inside its database {0}, so it writes nothing more to it and some of "
        "what it remembers may be missing. Stop Kyv and run `kyv recover`: it copies every row it "
        "can still read into a new database in the file's place, and keeps the damaged file (and "
        "{0}-wal) beside it",
        path);
}

// Given to db::refuse_writes as the reason for the refusal, hence worded for someone whose single
// save failed, while damaged_summary speaks of the whole file.
std::string damaged_refusal(const std::filesystem::path& db_path) {
    return fmt::format(
        "Kyv did not save this: its database {} is damaged, and Kyv writes nothing to it until "
        "it is recovered (stop Kyv and run `kyv recover`)",
        shown(db_path));
}

}  // namespace kyv::app
