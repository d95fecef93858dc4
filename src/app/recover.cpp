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

std::string shown_path(const std::filesystem::path& path) {
    return text::from_utf8_lossy(path.native());
}

std::filesystem::path with_side_suffix(const std::filesystem::path& path, std::string_view suffix) {
    return std::filesystem::path(path.native() + std::string(suffix));
}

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
    for (int n = 1; std::filesystem::exists(candidate, ec) ||
                    std::filesystem::exists(with_side_suffix(candidate, "-wal"), ec);
         ++n)
        candidate = db_path.parent_path() / fmt::format("{}-{}", name, n);
    return candidate;
}

// The test seam of the swap: with KYV_RECOVER_STOP_AFTER naming one of its
// steps, the run is killed right after that step, as a power cut or a kill
// could end it there.
void stop_after_step_if_asked(std::string_view step) {
    const char* stop = std::getenv("KYV_RECOVER_STOP_AFTER");
    if (stop == nullptr || step != stop) return;
    std::fflush(nullptr);
    ::raise(SIGKILL);
}

// "3", or "an unknown number" with what is known of it (rows that could not
// be read): a lower bound alone would read as the number lost.
std::string unreadable_count(std::uint64_t count, bool at_least) {
    if (!at_least) return fmt::format("{}", count);
    if (count == 0) return "an unknown number";
    return fmt::format("an unknown number (at least {})", count);
}

void print_outcome(const std::filesystem::path& db_path, const db::recover::Outcome& outcome,
                   const std::filesystem::path& kept, bool journal_kept) {
    using db::recover::Presence;
    std::string out = fmt::format(
        "kyv recover: {} (schema version {}{}{})\n", shown_path(db_path), outcome.found_version,
        outcome.header_rebuilt ? "; its header was unreadable" : "",
        outcome.list_rebuilt ? "; its list of tables was damaged and was made anew from its pages"
                             : "");
    std::vector<std::string> absent;
    std::vector<std::string> empty;
    std::vector<std::string> by_shape;
    const std::vector<std::string> not_found = outcome.not_found();
    for (const auto& table : outcome.tables) {
        if (table.presence == Presence::Absent) absent.push_back(table.name);
        if (table.presence == Presence::ByShape) by_shape.push_back(table.name);
        if (table.presence == Presence::Absent || table.presence == Presence::NotFound) continue;
        if (table.kept == 0 && table.unreadable == 0 && !table.at_least && table.refused == 0) {
            empty.push_back(table.name);
            continue;
        }
        out += fmt::format("  {}: {} row(s) kept", table.name, table.kept);
        if (table.unreadable > 0 || table.at_least)
            out += fmt::format(", {} could not be read",
                               unreadable_count(table.unreadable, table.at_least));
        if (table.refused > 0)
            out += fmt::format(", {} left out (they break a rule of the schema)", table.refused);
        out += "\n";
    }
    if (!empty.empty())
        out += fmt::format("  no rows in the damaged file: {}\n", fmt::join(empty, ", "));
    if (!by_shape.empty())
        out += fmt::format(
            "  found by the shape of their rows (their entries in the list of tables were "
            "lost): {}\n",
            fmt::join(by_shape, ", "));
    if (!not_found.empty())
        out += fmt::format(
            "  not found (their entries in the list of tables were lost, and no pages were found "
            "to hold their rows): {}\n",
            fmt::join(not_found, ", "));
    if (!absent.empty())
        out += fmt::format("  not in the damaged file (now empty): {}\n", fmt::join(absent, ", "));
    if (!outcome.left_out.empty())
        out += fmt::format("  not copied (this build has no such table): {}\n",
                           fmt::join(outcome.left_out, ", "));
    out += fmt::format("{} row(s) kept, {} could not be read{}.\n", outcome.kept(),
                       unreadable_count(outcome.unreadable(), outcome.unreadable_at_least()),
                       not_found.empty()
                           ? std::string()
                           : fmt::format(", and {} table(s) were not found", not_found.size()));
    out += fmt::format("The damaged file is kept as {}", shown_path(kept));
    out += journal_kept
               ? fmt::format(", its journal as {}.\n", shown_path(with_side_suffix(kept, "-wal")))
               : std::string(".\n");
    if (not_found.empty())
        out += fmt::format("The recovered database is in place of {}: Kyv can start again.\n",
                           shown_path(db_path));
    else
        out += fmt::format(
            "Only part of the damaged file was recovered: the database in place of {} lacks the "
            "tables that were not found ({}), whose rows may still be in {}. Kyv can start on "
            "it.\n",
            shown_path(db_path), fmt::join(not_found, ", "), shown_path(kept));
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void print_sound(const std::filesystem::path& db_path, const db::recover::Outcome& outcome) {
    const std::string out = fmt::format(
        "kyv recover: {} is healthy (schema version {}): its check found no damage, so nothing "
        "was changed.\n",
        shown_path(db_path), outcome.found_version);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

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
    if (!*lock)
        return nothing_written(
            fmt::format("Kyv is running in {}: stop it first, then run `kyv recover` again",
                        shown_path(*folder)));

    // A swap an earlier run left half done is settled first.
    const auto settled = db::recover::settle_swap(db_path);
    if (!settled) return nothing_written(settled.error());
    if (*settled) fmt::print("kyv recover: {}.\n", **settled);

    // Both in the data folder, named as temporaries that a start removes
    // should this run be killed before it ends.
    const std::string id = util::new_id();
    const auto recovered = *folder / fmt::format(".{}.recovered.{}.tmp", db::kDbFileName, id);
    const auto work = *folder / fmt::format(".{}.damaged-copy.{}.tmp", db::kDbFileName, id);
    const auto outcome = db::recover::copy_readable_rows(db_path, recovered, work);
    if (!outcome)
        return nothing_written(
            fmt::format("{} cannot be recovered: {}", shown_path(db_path), outcome.error()));
    if (outcome->sound) {
        print_sound(db_path, *outcome);
        return kRecoverDone;
    }
    const auto kept = kept_copy_path(db_path);
    const auto swapped = db::recover::swap_in(db_path, recovered, kept, outcome->not_found(),
                                              stop_after_step_if_asked);
    if (!swapped) {
        ::unlink(recovered.c_str());
        return nothing_written(swapped.error());
    }
    print_outcome(db_path, *outcome, kept, *swapped);
    if (!outcome->whole()) return kRecoverPartial;
    db::recover::end_whole_swap(db_path);
    return kRecoverDone;
}

}  // namespace kyv::app
