// The recovered database's swap into place and its settling after a kill
// (see recover_swap.hpp).
#include "db/recover_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/recover.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"
#include "util/os_error.hpp"

namespace kyv::db::recover {
namespace {

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    return std::filesystem::path(path.native() + std::string(suffix));
}

std::string shown_name(const std::filesystem::path& path) {
    return text::from_utf8_lossy(path.native());
}

// A name of a file directly in the folder, as the record may hold one.
bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0\n", 3)) == std::string_view::npos;
}

std::string record_text(const SwapRecord& record) {
    std::string out = fmt::format("recovered {}\nkept {}\n", record.recovered, record.kept);
    for (const std::string& name : record.not_found) out += fmt::format("not_found {}\n", name);
    return out;
}

std::optional<SwapRecord> parse_record(std::string_view text, std::string_view db_file) {
    SwapRecord record;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, space);
        const std::string value(line.substr(space + 1));
        if (key == "recovered")
            record.recovered = value;
        else if (key == "kept")
            record.kept = value;
        else if (key == "not_found")
            record.not_found.push_back(value);
        else
            return std::nullopt;
    }
    const bool named = plain_file_name(record.recovered) && plain_file_name(record.kept) &&
                       record.kept.starts_with(std::string(db_file) + std::string(kKeptCopyMark)) &&
                       record.recovered != db_file;
    if (!named) return std::nullopt;
    return record;
}

std::optional<SwapRecord> read_record(const std::filesystem::path& db_path, std::string& error) {
    const auto content = platform::read_file_if_present(swap_record_path(db_path));
    if (!content) {
        error = content.error();
        return std::nullopt;
    }
    if (!*content) return std::nullopt;
    auto record = parse_record(**content, db_path.filename().native());
    if (!record) error = "it is not a record this build writes";
    return record;
}

// The file's identity, when there is one at `path`.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair(st.st_dev, st.st_ino);
}

bool exists_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<void> flush_file(const std::filesystem::path& path) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return fail(fmt::format("could not flush {} to disk: {}", shown_name(path),
                                util::os_error_text(errno)));
    return {};
}

Result<void> remove_if_there(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(
            fmt::format("could not remove {}: {}", shown_name(path), util::os_error_text(errno)));
    return {};
}

}  // namespace

std::filesystem::path swap_record_path(const std::filesystem::path& db_path) {
    return with_suffix(db_path, ".recovery");
}

Result<bool> swap_in(const std::filesystem::path& db_path, const std::filesystem::path& recovered,
                     const std::filesystem::path& kept, const std::vector<std::string>& not_found,
                     const std::function<void(std::string_view)>& after_step) {
    const auto folder = db_path.parent_path();
    const auto wal = with_suffix(db_path, "-wal");
    const auto kept_wal = with_suffix(kept, "-wal");
    // The recovered file is on disk before any name leads to it.
    TRY(flush_file(recovered));
    const SwapRecord record{.recovered = recovered.filename().native(),
                            .kept = kept.filename().native(),
                            .not_found = not_found};
    TRY(platform::write_file_atomically(swap_record_path(db_path), record_text(record)));
    after_step("record");

    // A step that fails takes back the ones before it.
    const auto failed = [&](std::string text) -> Result<bool> {
        if (auto settled = settle_swap(db_path); !settled)
            text += fmt::format("; and it could not be undone: {}", settled.error());
        return fail(std::move(text));
    };
    const auto step_done = [&](std::string_view step) -> Result<void> {
        TRY(platform::flush_folder(folder));
        after_step(step);
        return {};
    };
    if (::link(db_path.c_str(), kept.c_str()) != 0)
        return failed(fmt::format("could not keep the damaged file as {}: {}", shown_name(kept),
                                  util::os_error_text(errno)));
    if (auto done = step_done("keep"); !done) return failed(done.error());
    bool journal = true;
    if (::rename(wal.c_str(), kept_wal.c_str()) != 0) {
        if (errno != ENOENT)
            return failed(fmt::format("could not keep the damaged file's journal {} beside it: {}",
                                      shown_name(wal), util::os_error_text(errno)));
        journal = false;
    }
    if (auto done = step_done("journal"); !done) return failed(done.error());
    if (auto removed = remove_if_there(with_suffix(db_path, "-shm")); !removed)
        return failed(removed.error());
    if (auto done = step_done("shm"); !done) return failed(done.error());
    if (::rename(recovered.c_str(), db_path.c_str()) != 0)
        return failed(fmt::format("could not put the recovered database in place of {}: {}",
                                  shown_name(db_path), util::os_error_text(errno)));
    // From here the recovered file is in place: a failure to flush is no
    // reason to take it back.
    (void)platform::flush_folder(folder);
    after_step("swap");
    return journal;
}

void end_whole_swap(const std::filesystem::path& db_path) {
    if (::unlink(swap_record_path(db_path).c_str()) == 0)
        (void)platform::flush_folder(db_path.parent_path());
}

Result<std::optional<std::string>> settle_swap(const std::filesystem::path& db_path) {
    std::string error;
    const auto record = read_record(db_path, error);
    const auto record_path = swap_record_path(db_path);
    if (!record) {
        if (error.empty()) return std::nullopt;
        return fail(
            fmt::format("{} cannot be read ({}), so it and the files it names were left "
                        "as they are",
                        shown_name(record_path), error));
    }
    const auto folder = db_path.parent_path();
    const auto kept = folder / record->kept;
    const auto kept_wal = with_suffix(kept, "-wal");
    const auto wal = with_suffix(db_path, "-wal");
    const auto recovered = folder / record->recovered;
    const auto database = file_identity(db_path);
    const auto kept_copy = file_identity(kept);
    std::string did;
    if (kept_copy && database == kept_copy) {
        // Undone: the damaged file with its journal, as before the swap.
        if (exists_at(kept_wal)) {
            if (exists_at(wal))
                return fail(fmt::format(
                    "{} and {} are both there: it cannot be told which journal belongs to {}, so "
                    "the files were left as they are",
                    shown_name(wal), shown_name(kept_wal), shown_name(db_path)));
            if (::rename(kept_wal.c_str(), wal.c_str()) != 0)
                return fail(fmt::format("could not put {} back as {}: {}", shown_name(kept_wal),
                                        shown_name(wal), util::os_error_text(errno)));
            TRY(platform::flush_folder(folder));
        }
        TRY(remove_if_there(kept));
        TRY(remove_if_there(recovered));
        did = fmt::format(
            "`kyv recover` was stopped while it put the recovered database in place: {} is the "
            "damaged file again, with its journal, as before it ran",
            shown_name(db_path));
    } else if (!kept_copy) {
        // Nothing was moved yet, or the kept copy has been removed since.
        if (exists_at(recovered)) {
            TRY(remove_if_there(recovered));
            did = fmt::format(
                "`kyv recover` was stopped before it put the recovered database in place: {} is "
                "as before it ran",
                shown_name(db_path));
        }
    } else if (!database) {
        return fail(
            fmt::format("{} is missing while {} names a recovery; the files were left as "
                        "they are",
                        shown_name(db_path), shown_name(record_path)));
    } else if (!record->not_found.empty()) {
        return std::nullopt;  // a partial recovery in place: its record stays
    } else {
        did = fmt::format(
            "`kyv recover` was stopped after it put the recovered database in place "
            "of {}; the damaged file is kept as {}",
            shown_name(db_path), shown_name(kept));
    }
    TRY(remove_if_there(record_path));
    TRY(platform::flush_folder(folder));
    if (did.empty()) return std::nullopt;
    return did;
}

std::optional<SwapRecord> partial_recovery(const std::filesystem::path& db_path) {
    std::string error;
    auto record = read_record(db_path, error);
    if (!record || record->not_found.empty()) return std::nullopt;
    const auto kept = file_identity(db_path.parent_path() / record->kept);
    if (!kept || kept == file_identity(db_path)) return std::nullopt;
    return record;
}

}  // namespace kyv::db::recover
