// `kyv recover` (see recover.hpp): the lock, the files moved, the report.
#include "app/recover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/instance.hpp"
#include "db/db.hpp"
#include "db/journal_file.hpp"
#include "db/recover.hpp"
#include "db/recover_swap.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"
#include "util/os_error.hpp"
#include "util/product.hpp"

namespace kyv::app {
namespace {

// Paths on this platform are raw bytes and need not be valid UTF-8, so each path that goes into a
// message passes through here first. The result is for reading only: file calls keep using the
// path itself, since a lossy text may no longer name the file.
std::string shown_path(const std::filesystem::path& path) {
    return text::from_utf8_lossy(path.native());
}

// Hands back the exit code so that a check in recover() can report and leave in one statement. It
// belongs only on ways out where the new database has not been put in place, because its text
// promises that nothing was written.
int nothing_written(std::string_view why) {
    fmt::print(stderr, "kyv recover wrote nothing: {}\n", why);
    return kRecoverNothingWritten;
}

// A free name for the kept copy, in the damaged file's folder.
std::filesystem::path kept_copy_path(const std::filesystem::path& db_path) {
    // Every candidate is built from this one name, so the suffixes do not pile up: when N is taken
    // the loop tries N-1, then N-2. A name counts as free only when the copy, its "-wal" and its
    // note are all absent; otherwise files of an earlier recovery could be mixed with those of
    // this one.
    const std::string name =
        db::recover::kept_copy_name(db_path.filename().string(), util::now_ms());
    std::filesystem::path candidate = db_path.parent_path() / name;
    std::error_code ec;
    for (int n = 1; std::filesystem::exists(candidate, ec) ||
                    std::filesystem::exists(platform::with_suffix(candidate, "-wal"), ec) ||
                    std::filesystem::exists(db::recover::lacks_note_path(candidate), ec);
         ++n)
        candidate = db_path.parent_path() / fmt::format("{}-{}", name, n);
    return candidate;
}

// The test seam of the swap: with KYV_RECOVER_STOP_AFTER naming one of its
// steps, the run is killed right after that step, as a power cut or a kill
// could end it there.
void stop_after_step_if_asked(std::string_view step) {
    const char* stop = std::getenv("KYV_RECOVER_STOP_AFTER");
    // The null test has to come first: comparing a string_view with a null pointer is undefined.
    if (stop == nullptr || step != stop) return;
    // SIGKILL cannot be caught and runs no exit handlers, so output still in the stdio buffers
    // would be lost without this flush.
    std::fflush(nullptr);
    ::raise(SIGKILL);
}

// "3", or "an unknown number" with what is known of it (rows that could not
// be read): a lower bound alone would read as the number lost.
std::string unreadable_count(std::uint64_t count, bool at_least) {
    // For a count of 3 the results are "3" when it is exact and "an unknown number (at least 3)"
    // when it is a lower bound; a lower bound of 0 says nothing, so it is dropped from the text.
    if (!at_least) return fmt::format("{}", count);
    if (count == 0) return "an unknown number";
    return fmt::format("an unknown number (at least {})", count);
}

// The first line: the file, its version, and what was wrong with its frame.
std::string outcome_head(const std::filesystem::path& db_path, const db::recover::Outcome& outcome) {
    // The bracket opened here stays open while each finding adds its own "; ..." part, and the
    // return closes it. A new finding has to be added before that.
    std::string head = fmt::format("kyv recover: {} (schema version {}", shown_path(db_path),
                                   outcome.found_version);
    if (outcome.header_rebuilt) head += "; its header was unreadable";
    // `named` is the size the header claimed and `real` the one the pages were read with; the part
    // is left out when the header's size was not corrected.
    if (const auto& size = outcome.page_size_mended)
        head += fmt::format(
            "; its header was wrong: it named pages of {} bytes, while its pages are of {} "
            "bytes, and were read as such",
            size->named, size->real);
    if (outcome.list_rebuilt)
        head += "; its list of tables was damaged and was made anew from its pages";
    return head + ")\n";
}

// A table's line: what was kept of it and what not.
std::string table_line(const db::recover::TableOutcome& table) {
    // Only the kept count is always given; each kind of loss adds a part when there is some. With
    // 10 rows kept and 2 refused the line reads "10 row(s) kept, 2 left out (they break a rule of
    // the schema)". An unreadable count of 0 still gets its part when it is a lower bound, since
    // rows may be missing then.
    std::string line = fmt::format("  {}: {} row(s) kept", table.name, table.kept);
    if (table.unreadable > 0 || table.at_least)
        line += fmt::format(", {} could not be read",
                            unreadable_count(table.unreadable, table.at_least));
    if (table.refused > 0)
        line += fmt::format(", {} left out (they break a rule of the schema)", table.refused);
    if (table.unfit > 0)
        line += fmt::format(", {} left out (they do not fit its columns)", table.unfit);
    return line + "\n";
}

// Runs once the swap has succeeded, as its text says that the recovered database is in place. The
// report is gathered in one string in reading order, so moving a block here moves its lines in the
// output.
void print_outcome(const std::filesystem::path& db_path, const db::recover::Outcome& outcome,
                   const std::filesystem::path& kept, bool journal_kept) {
    using db::recover::Presence;
    std::string out = outcome_head(db_path, outcome);
    std::vector<std::string> empty;
    for (const auto& table : outcome.tables) {
        // Tables of the other kinds of presence have no row counts to show; they are named in the
        // lists further down.
        if (table.presence != Presence::Listed && table.presence != Presence::ByShape) continue;
        // A table whose loss is a lower bound of 0 is not called empty: it fails the at_least test
        // and gets a line of its own saying that an unknown number could not be read.
        if (table.kept == 0 && table.unreadable == 0 && !table.at_least && table.refused == 0 &&
            table.unfit == 0) {
            empty.push_back(table.name);
            continue;
        }
        out += table_line(table);
    }
    // Appends to `out` by reference and adds nothing for an empty list, so the calls below need no
    // checks of their own.
    const auto list = [&out](std::string_view what, const std::vector<std::string>& names) {
        if (!names.empty()) out += fmt::format("  {}: {}\n", what, fmt::join(names, ", "));
    };
    list("no rows in the damaged file", empty);
    list("found by the shape of their rows (their entries in the list of tables were lost)",
         outcome.tables_of(Presence::ByShape));
    list("possibly empty (their entries in the list of tables were lost, and as many pages that "
         "no entry names hold no row)",
         outcome.tables_of(Presence::PossiblyEmpty));
    // Kept in a variable because it is used twice: for the names here and for the number in the
    // totals line.
    const std::vector<std::string> not_found = outcome.not_found();
    list("not found (their entries in the list of tables were lost, and no pages were found to "
         "hold their rows)",
         not_found);
    // Each entry is one group of rows that fits several tables equally well. Such rows are counted
    // under none of those tables, so they are reported by group, with all the candidates named.
    for (const auto& untold : outcome.untold)
        out += fmt::format(
            "  rows whose table could not be told (they fit each of {} as well): {} row(s) on {} "
            "page(s), left in the damaged file\n",
            fmt::join(untold.tables, ", "), untold.rows, untold.pages);
    list("not in the damaged file (now empty)", outcome.tables_of(Presence::Absent));
    list("not copied (this build has no such table)", outcome.left_out);
    if (outcome.journal_left_out)
        out += fmt::format(
            "  its journal could not be folded in ({}): the rows are those of the database file "
            "alone, and whatever the journal held is not in the recovered database\n",
            *outcome.journal_left_out);
    out += fmt::format("{} row(s) kept, {} could not be read{}.\n", outcome.kept(),
                       unreadable_count(outcome.unreadable(), outcome.unreadable_at_least()),
                       not_found.empty()
                           ? std::string()
                           : fmt::format(", and {} table(s) were not found", not_found.size()));
    out += fmt::format("The damaged file is kept as {}", shown_path(kept));
    // The journal's name is the kept copy's with "-wal" added, the same pairing that
    // kept_copy_path checked to be free.
    out += journal_kept ? fmt::format(", its journal as {}.\n",
                                      shown_path(platform::with_suffix(kept, "-wal")))
                        : std::string(".\n");
    // Taken from the same outcome as the value recover() gave to swap_in, so this closing text
    // agrees with what was passed to the swap.
    const db::recover::Lacks lacks = outcome.lacks();
    if (lacks.empty())
        out += fmt::format("The recovered database is in place of {}: Kyv can start again.\n",
                           shown_path(db_path));
    else
        out += fmt::format(
            "Only part of the damaged file was recovered: the database in place of {} lacks {}, "
            "which may still be in {}. Kyv can start on it, and says so at every start until "
            "that copy is removed: {}.\n",
            shown_path(db_path), lacked_text(lacks), shown_path(kept),
            kept_copy_removal_text(lacks, kept));
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Flushed before recover() goes on to end the swap, so the report is already out if the run is
    // killed during that last step.
    std::fflush(stdout);
}

// The counterpart of print_outcome for a file that needed no recovery; recover() calls it before a
// name for a kept copy is chosen or a swap begun.
void print_sound(const std::filesystem::path& db_path, const db::recover::Outcome& outcome) {
    const std::string out = fmt::format(
        "kyv recover: {} is healthy (schema version {}): its check found no damage, so nothing "
        "was changed.\n",
        shown_path(db_path), outcome.found_version);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

// Collects one phrase per kind of loss, in a fixed order, then joins them: one phrase stands
// alone, two give "A and B", three give "A, B and C". Nothing lacking gives an empty string, so a
// caller that builds a sentence around the result tests lacks.empty() first, as print_outcome
// does.
std::string lacked_text(const db::recover::Lacks& lacks) {
    std::vector<std::string> parts;
    if (!lacks.not_found.empty())
        parts.push_back(fmt::format("the tables that were not found ({})",
                                    fmt::join(lacks.not_found, ", ")));
    // The unknown case is tested first because the number is then only a lower bound; the plain
    // count below is used only when it is exact.
    if (lacks.unreadable_unknown)
        parts.push_back(lacks.unreadable == 0
                            ? std::string("an unknown number of rows that could not be read")
                            : fmt::format("an unknown number of rows (at least {}) that could not "
                                          "be read",
                                          lacks.unreadable));
    else if (lacks.unreadable > 0)
        parts.push_back(fmt::format("{} row(s) that could not be read", lacks.unreadable));
    if (lacks.left_out > 0) parts.push_back(fmt::format("{} row(s) left out", lacks.left_out));
    if (lacks.untold > 0)
        parts.push_back(fmt::format("{} row(s) whose table could not be told", lacks.untold));
    if (lacks.journal) parts.emplace_back("whatever its journal held");
    // Besides settling the short cases, this keeps back() and pop_back() below from running on an
    // empty vector.
    if (parts.size() < 2) return parts.empty() ? std::string() : parts.front();
    // Moved out before pop_back destroys the element; the join then covers only the phrases that
    // are separated by commas.
    const std::string last = std::move(parts.back());
    parts.pop_back();
    return fmt::format("{} and {}", fmt::join(parts, ", "), last);
}

std::string kept_copy_removal_text(const db::recover::Lacks& lacks,
                                   const std::filesystem::path& kept) {
    // Decided by lacks.journal alone, without looking at the disk, so the same lacks and path give
    // the same text on each call.
    if (!lacks.journal) return "remove it once nothing in it is wanted";
    return fmt::format("remove it and its journal {} once nothing in them is wanted",
                       shown_path(platform::with_suffix(kept, "-wal")));
}

// The cheap checks of the file come first and take no lock; everything that may change the folder
// comes after both locks are held. Failures up to and including the swap leave through
// nothing_written. Once the swap is done no path may return kRecoverNothingWritten, because the
// database in place is then the new one.
int recover() {
    const auto folder = platform::app_data_dir(util::kBundleIdentifier);
    if (!folder) return nothing_written(folder.error());
    const std::filesystem::path db_path = *folder / db::kDbFileName;
    struct stat st {};
    // lstat looks at the link itself. With stat the link would be followed, and the symbolic link
    // test below could never be true.
    if (::lstat(db_path.c_str(), &st) != 0)
        return nothing_written(fmt::format("there is no database at {} ({})", shown_path(db_path),
                                           util::os_error_text(errno)));
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        // A link that cannot be read only costs the message its target; the refusal stands either
        // way.
        const auto target = std::filesystem::read_symlink(db_path, ec);
        return nothing_written(fmt::format(
            "{} is a symbolic link{}: `kyv recover` puts the recovered database in the place of "
            "the damaged file and keeps that file beside it, in its own folder, which it does "
            "not do through a link. Move the file the link names in place of the link, then run "
            "`kyv recover` again",
            shown_path(db_path),
            ec ? std::string() : fmt::format(" to {}", shown_path(target))));
    }
    // Turns away folders, pipes, sockets and devices, which cannot be read and replaced as a
    // database file.
    if (!S_ISREG(st.st_mode))
        return nothing_written(fmt::format("{} is not a file", shown_path(db_path)));
    // Size alone does not decide: a database file of 0 bytes may still have its rows in the
    // write-ahead log, so the run goes on when the journal holds something.
    if (st.st_size == 0 && !db::journal_holds_anything(db_path))
        return nothing_written(
            fmt::format("{} is empty: there is nothing in it to recover", shown_path(db_path)));

    // Held to the end: no other recover runs on the folder meanwhile, and no
    // Kyv starts there.
    const auto own_lock = platform::FileLock::try_take(*folder / kRecoverLockFileName);
    // try_take has two ways to fail: no value means the lock could not be tried at all, while a
    // value that tests false means that someone else holds it. Each needs its own advice.
    if (!own_lock)
        return nothing_written(fmt::format("the lock {} cannot be taken: {}",
                                           shown_path(*folder / kRecoverLockFileName),
                                           own_lock.error()));
    if (!*own_lock)
        return nothing_written(fmt::format(
            "another `kyv recover` is running in {}: let it finish, then run `kyv recover` again "
            "if it is still needed",
            shown_path(*folder)));
    // Taken after the recover lock on purpose. The first recover holds this lock too, so without
    // the other one a second recover would stop here and wrongly tell the operator that Kyv is
    // running.
    const auto lock = platform::FileLock::try_take(*folder / kInstanceLockFileName);
    if (!lock)
        return nothing_written(fmt::format("the folder's lock {} cannot be taken: {}",
                                           shown_path(*folder / kInstanceLockFileName),
                                           lock.error()));
    if (!*lock)
        return nothing_written(
            fmt::format("Kyv is running in {}: stop it first, then run `kyv recover` again",
                        shown_path(*folder)));

    // A swap an earlier run left half done is settled first.
    const auto settled = db::recover::settle_swap(db_path);
    // Settling moves files, so it waits for both locks, and it comes before the copy so that the
    // rows are read from the file that ends up in place.
    if (!settled) return nothing_written(settled.error());
    // The outer value says that settling worked; the inner one holds a text only when there was
    // something to tell.
    if (*settled) fmt::print("kyv recover: {}.\n", **settled);

    // Both in the data folder, named as temporaries that a start removes
    // should this run be killed before it ends.
    const std::string id = util::new_id();
    // The new id keeps these names apart from what a killed run may have left; both files share
    // it, so they can be matched to one run.
    const auto recovered = *folder / fmt::format(".{}.recovered.{}.tmp", db::kDbFileName, id);
    const auto work = *folder / fmt::format(".{}.damaged-copy.{}.tmp", db::kDbFileName, id);
    const auto outcome = db::recover::copy_readable_rows(db_path, recovered, work);
    if (!outcome)
        return nothing_written(
            fmt::format("{} cannot be recovered: {}", shown_path(db_path), outcome.error()));
    // Ends the run before any swap, with the same exit code as a whole recovery.
    if (outcome->sound) {
        print_sound(db_path, *outcome);
        return kRecoverDone;
    }
    // Chosen with the locks still held, so no other recover can take the name between this check
    // and the swap.
    const auto kept = kept_copy_path(db_path);
    const auto swapped = db::recover::swap_in(db_path, recovered, kept, outcome->lacks(),
                                              stop_after_step_if_asked);
    if (!swapped) {
        ::unlink(recovered.c_str());
        // The new file was removed just above, as it is of no use without the swap; the result of
        // that removal is not checked, and the swap's own error is what the operator sees.
        return nothing_written(swapped.error());
    }
    // The value inside `swapped` tells whether a journal was set aside with the damaged file.
    print_outcome(db_path, *outcome, kept, *swapped);
    // Should the note not be written, the next start writes it.
    if (auto ended = db::recover::end_swap(db_path); !ended)
        fmt::print(stderr, "kyv recover: {}\n", ended.error());
    // A failure to end the swap is printed but does not change the code, which depends only on
    // whether everything was recovered: 0 if so, 3 if not.
    return outcome->whole() ? kRecoverDone : kRecoverPartial;
}

}  // namespace kyv::app
