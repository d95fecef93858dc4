// `kyv recover` (see recover.hpp): the lock, the files moved, the report.
#include "lib/recover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/db.hpp"
#include "db/recover.hpp"
#include "lib/instance.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"
#include "util/os_error.hpp"
#include "util/product.hpp"

namespace kyv::lib {
namespace {

// A path is raw bytes on POSIX and need not be valid UTF-8, so this lossy form is for messages
// only and must not be used to open a file.
std::string shown_path(const std::filesystem::path& path) {
    return text::from_utf8_lossy(path.native());
}

// Appends to the last name instead of adding a path component: "kyv.db" with "-wal" gives
// "kyv.db-wal" in the same folder.
std::filesystem::path with_side_suffix(const std::filesystem::path& path, std::string_view suffix) {
    return std::filesystem::path(path.native() + std::string(suffix));
}

// Returns the exit code so that a caller can report and leave in one statement.
int nothing_written(std::string_view why) {
    fmt::print(stderr, "kyv recover wrote nothing: {}\n", why);
    return kRecoverNothingWritten;
}

// A free name for the kept copy, in the damaged file's folder.
std::filesystem::path kept_copy_path(const std::filesystem::path& db_path) {
    const std::string name =
        db::recover::kept_copy_name(db_path.filename().string(), util::now_ms());
    std::filesystem::path candidate = db_path.parent_path() / name;
    std::error_code ec;
    // A name counts as taken when either the file or its "-wal" exists, because the rename of the
    // journal in swap_in would silently replace an existing one. If the first name is taken, the
    // same name with "-1" is tried, then "-2", and so on. A lookup that fails counts as absent
    // instead of throwing.
    for (int n = 1; std::filesystem::exists(candidate, ec) ||
                    std::filesystem::exists(with_side_suffix(candidate, "-wal"), ec);
         ++n)
        candidate = db_path.parent_path() / fmt::format("{}-{}", name, n);
    return candidate;
}

// Keeps the damaged file (and its journal) under `kept` and puts `recovered`
// in its place. "kyv.db" names a whole file at every moment. Answers whether
// there was a journal to keep.
Result<bool> swap_in(const std::filesystem::path& db_path, const std::filesystem::path& recovered,
                     const std::filesystem::path& kept) {
    const auto wal = with_side_suffix(db_path, "-wal");
    const auto kept_wal = with_side_suffix(kept, "-wal");
    // A step that fails puts back what the steps before it moved.
    const auto failed = [&](std::string_view what, const std::filesystem::path& path) {
        // The message is built before the two undo calls, since each of them can overwrite errno.
        // Their own results are ignored: with no journal moved, the rename back simply finds
        // nothing.
        const std::string text =
            fmt::format("could not {} {}: {}", what, shown_path(path), util::os_error_text(errno));
        (void)::rename(kept_wal.c_str(), wal.c_str());
        (void)::unlink(kept.c_str());
        return fail(text);
    };
    // link refuses an existing name instead of replacing it, and copies no data: both names refer
    // to the same file. The rename further down then takes away only the "kyv.db" name, and the
    // damaged bytes live on under the kept one.
    if (::link(db_path.c_str(), kept.c_str()) != 0) {
        const std::string text = fmt::format("could not keep the damaged file as {}: {}",
                                             shown_path(kept), util::os_error_text(errno));
        return fail(text);
    }
    bool journal = true;
    // The journal has to leave before the new database takes the name, or the two would stand side
    // by side. ENOENT means there was none, which is a normal case and not a failure.
    if (::rename(wal.c_str(), kept_wal.c_str()) != 0) {
        if (errno != ENOENT) return failed("keep the damaged file's journal beside it:", wal);
        journal = false;
    }
    const auto shm = with_side_suffix(db_path, "-shm");
    // The "-shm" file is only the index into the journal, which SQLite rebuilds when needed, so it
    // is removed and not kept. One that is already missing is fine.
    if (::unlink(shm.c_str()) != 0 && errno != ENOENT) return failed("remove", shm);
    // Replaces the old name in one step. This needs both paths on the same filesystem, which holds
    // because the recovered file was created in the database's own folder.
    if (::rename(recovered.c_str(), db_path.c_str()) != 0)
        return failed("put the recovered database in place of", db_path);
    (void)platform::flush_folder(db_path.parent_path());
    return journal;
}

void print_outcome(const std::filesystem::path& db_path, const db::recover::Outcome& outcome,
                   const std::filesystem::path& kept, bool journal_kept) {
    // The whole report is gathered in one string and written at the end. With version 7 and a
    // rebuilt header the first line ends in "(schema version 7; its header was unreadable)".
    std::string out = fmt::format("kyv recover: {} (schema version {}{})\n", shown_path(db_path),
                                  outcome.found_version,
                                  outcome.header_rebuilt ? "; its header was unreadable" : "");
    std::vector<std::string> absent;
    std::vector<std::string> empty;
    for (const auto& table : outcome.tables) {
        if (!table.in_file) {
            absent.push_back(table.name);
            continue;
        }
        // Only a table with nothing kept, unreadable or refused joins the short list of empty
        // ones. One with 0 kept and 3 unreadable still gets its own line, "0 row(s) kept, 3 could
        // not be read", with "at least" before the 3 when that count is a lower bound.
        if (table.kept == 0 && table.unreadable == 0 && table.refused == 0) {
            empty.push_back(table.name);
            continue;
        }
        out += fmt::format("  {}: {} row(s) kept", table.name, table.kept);
        if (table.unreadable > 0)
            out += fmt::format(", {}{} could not be read", table.at_least ? "at least " : "",
                               table.unreadable);
        if (table.refused > 0)
            out += fmt::format(", {} left out (they break a rule of the schema)", table.refused);
        out += "\n";
    }
    if (!empty.empty())
        out += fmt::format("  no rows in the damaged file: {}\n", fmt::join(empty, ", "));
    if (!absent.empty())
        out += fmt::format("  not in the damaged file (now empty): {}\n", fmt::join(absent, ", "));
    if (!outcome.left_out.empty())
        out += fmt::format("  not copied (this build has no such table): {}\n",
                           fmt::join(outcome.left_out, ", "));
    // The totals cover kept and unreadable rows; rows refused by the schema appear only in the
    // table lines above.
    out += fmt::format("{} row(s) kept, {} could not be read.\n", outcome.kept(),
                       outcome.unreadable());
    out += fmt::format("The damaged file is kept as {}", shown_path(kept));
    out += journal_kept
               ? fmt::format(", its journal as {}.\n", shown_path(with_side_suffix(kept, "-wal")))
               : std::string(".\n");
    out += fmt::format("The recovered database is in place of {}: Kyv can start again.\n",
                       shown_path(db_path));
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

// Every refusal up to the swap returns before the database or its journal has been moved. The
// checks on the file come first, so a missing, non-regular or empty database is reported without
// trying the lock.
int recover() {
    const auto folder = platform::app_data_dir(util::kBundleIdentifier);
    if (!folder) return nothing_written(folder.error());
    const std::filesystem::path db_path = *folder / db::kDbFileName;
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0)
        return nothing_written(fmt::format("there is no database at {} ({})", shown_path(db_path),
                                           util::os_error_text(errno)));
    if (!S_ISREG(st.st_mode))
        return nothing_written(fmt::format("{} is not a file", shown_path(db_path)));
    if (st.st_size == 0)
        return nothing_written(
            fmt::format("{} is empty: there is nothing in it to recover", shown_path(db_path)));

    // Held to the end: no Kyv starts on the folder meanwhile.
    const auto lock = platform::FileLock::try_take(*folder / kInstanceLockFileName);
    if (!lock)
        return nothing_written(fmt::format("the folder's lock {} cannot be taken: {}",
                                           shown_path(*folder / kInstanceLockFileName),
                                           lock.error()));
    // The attempt itself worked, but another process holds the lock, so the operator is told to
    // stop Kyv and not shown a system error.
    if (!*lock)
        return nothing_written(
            fmt::format("Kyv is running in {}: stop it first, then run `kyv recover` again",
                        shown_path(*folder)));

    // Both in the data folder, named as temporaries that a start removes
    // should this run be killed before it ends.
    const std::string id = util::new_id();
    // One id serves both names, so the two files of a run can be matched: for id X they are
    // ".kyv.db.recovered.X.tmp" and ".kyv.db.damaged-copy.X.tmp".
    const auto recovered = *folder / fmt::format(".{}.recovered.{}.tmp", db::kDbFileName, id);
    const auto work = *folder / fmt::format(".{}.damaged-copy.{}.tmp", db::kDbFileName, id);
    const auto outcome = db::recover::copy_readable_rows(db_path, recovered, work);
    if (!outcome)
        return nothing_written(
            fmt::format("{} cannot be recovered: {}", shown_path(db_path), outcome.error()));
    const auto kept = kept_copy_path(db_path);
    const auto swapped = swap_in(db_path, recovered, kept);
    // Tests whether the swap failed, not whether there was a journal; that answer is the bool
    // inside, passed on as *swapped. The recovered file was never put in place here, so it is
    // removed.
    if (!swapped) {
        ::unlink(recovered.c_str());
        return nothing_written(swapped.error());
    }
    print_outcome(db_path, *outcome, kept, *swapped);
    return kRecoverDone;
}

}  // namespace kyv::lib
