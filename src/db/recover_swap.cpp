// The recovered database's swap into place and its settling after a kill
// (see recover_swap.hpp).
#include "db/recover_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/file_format.hpp"
#include "db/recover.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"
#include "util/os_error.hpp"

namespace kyv::db::recover {
namespace {

// Used only for the text of messages; paths handed to the system calls stay as they are, since a
// lossy name may no longer match the file.
std::string shown_name(const std::filesystem::path& path) {
    return text::from_utf8_lossy(path.native());
}

// A name of a file directly in the folder, as the record may hold one.
bool plain_file_name(std::string_view name) {
    // The explicit length 3 keeps the NUL in the set: a view built from the bare literal would
    // stop at it and look for "/" alone. A slash would lead out of the folder, and a newline would
    // break the record's lines.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0\n", 3)) == std::string_view::npos;
}

// What a recovered file lacks, as lines of a record or a note.
std::string lacks_text(const Lacks& lacks) {
    // Zero counts and false flags are left out, so a complete recovery gives an empty text, and
    // reading back relies on the defaults of `Lacks`. One missing name and three rows left out
    // give "not_found a\nleft_out 3\n".
    std::string out;
    for (const std::string& name : lacks.not_found) out += fmt::format("not_found {}\n", name);
    if (lacks.unreadable > 0) out += fmt::format("unreadable {}\n", lacks.unreadable);
    if (lacks.unreadable_unknown) out += "unreadable_unknown 1\n";
    if (lacks.left_out > 0) out += fmt::format("left_out {}\n", lacks.left_out);
    if (lacks.untold > 0) out += fmt::format("untold {}\n", lacks.untold);
    if (lacks.journal) out += "journal 1\n";
    return out;
}

std::string record_text(const SwapRecord& record) {
    return fmt::format("recovered {}\nkept {}\n{}", record.recovered, record.kept,
                       lacks_text(record.lacks));
}

// The whole text must be one number: "12x" stops before its end, "" and "-1" do not parse, and a
// value past 64 bits is out of range. Each of these gives none.
std::optional<std::uint64_t> count_of(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads one line of what a recovered file lacks into `lacks`; false when it
// is no such line.
bool read_lacks_line(std::string_view key, const std::string& value, Lacks& lacks) {
    // A name is taken as it stands, spaces included, and each such line adds one. For the counts
    // below, a repeated key overwrites the earlier value.
    if (key == "not_found") {
        lacks.not_found.push_back(value);
        return true;
    }
    const auto count = count_of(value);
    if (!count) return false;
    if (key == "unreadable")
        lacks.unreadable = *count;
    else if (key == "unreadable_unknown")
        lacks.unreadable_unknown = *count != 0;
    else if (key == "left_out")
        lacks.left_out = *count;
    else if (key == "untold")
        lacks.untold = *count;
    else if (key == "journal")
        lacks.journal = *count != 0;
    else
        return false;
    return true;
}

// Reads lines "{key} {value}", each given to `line`; false when a line is
// not one or `line` refuses it.
bool read_lines(std::string_view text,
                const std::function<bool(std::string_view, const std::string&)>& line) {
    // Splits at the first space only, so "kept a b\n" gives the key "kept" and the value "a b".
    // Empty text passes with no call to `line`. Lines ahead of a refused one have already been
    // handed over, so a caller must drop what it gathered when this answers false.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // A last line without its newline counts as cut short and refuses the whole text.
        if (end == std::string_view::npos) return false;
        const std::string_view whole = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t space = whole.find(' ');
        if (space == std::string_view::npos) return false;
        if (!line(whole.substr(0, space), std::string(whole.substr(space + 1)))) return false;
    }
    return true;
}

std::optional<SwapRecord> parse_record(std::string_view text, std::string_view db_file) {
    SwapRecord record;
    const bool lines = read_lines(text, [&](std::string_view key, const std::string& value) {
        if (key == "recovered")
            record.recovered = value;
        else if (key == "kept")
            record.kept = value;
        else
            return read_lacks_line(key, value, record.lacks);
        return true;
    });
    // These names are joined to the folder and then renamed or removed, so a record may only name
    // files directly in it, a kept copy of this very database, and a recovered file that is not
    // the database itself. An empty record fails here too, as both names are empty.
    const bool named = plain_file_name(record.recovered) && plain_file_name(record.kept) &&
                       record.kept.starts_with(std::string(db_file) + std::string(kKeptCopyMark)) &&
                       record.recovered != db_file;
    if (!lines || !named) return std::nullopt;
    return record;
}

// None has two meanings, told apart by `error`: left empty, there is no record; filled, there is
// one that could not be read or parsed. Callers must pass in an empty string.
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
    // Two paths with an equal device and inode pair are two names of one file, which is how
    // settle_swap tells how far a swap came.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair(st.st_dev, st.st_ino);
}

bool exists_at(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link that leads nowhere still counts as something
    // at that name.
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether the journal at `path` is longer than a journal's header: a
// shorter one (or none) holds no frame.
bool holds_frames(const std::filesystem::path& path) {
    struct stat st {};
    // A file of exactly the header's length holds no frame, hence the strict comparison.
    return ::lstat(path.c_str(), &st) == 0 && st.st_size > static_cast<off_t>(kWalHeaderBytes);
}

Result<void> flush_file(const std::filesystem::path& path) {
    // fsync flushes the file's data whichever descriptor wrote it, so opening it for reading is
    // enough.
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return fail(fmt::format("could not flush {} to disk: {}", shown_name(path),
                                util::os_error_text(errno)));
    return {};
}

Result<void> remove_if_there(const std::filesystem::path& path) {
    // A file already gone is a success, so a settling that was itself cut short can run again over
    // the same steps.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(
            fmt::format("could not remove {}: {}", shown_name(path), util::os_error_text(errno)));
    return {};
}

}  // namespace

std::filesystem::path swap_record_path(const std::filesystem::path& db_path) {
    return platform::with_suffix(db_path, ".recovery");
}

std::filesystem::path lacks_note_path(const std::filesystem::path& kept) {
    return platform::with_suffix(kept, kLacksNoteSuffix);
}

Result<bool> swap_in(const std::filesystem::path& db_path, const std::filesystem::path& recovered,
                     const std::filesystem::path& kept, const Lacks& lacks,
                     const std::function<void(std::string_view)>& after_step) {
    // The record holds bare file names that are later joined to this folder, so `recovered` and
    // `kept` must lie beside the database. Answers whether a journal with frames was kept; the
    // record stays until end_swap or settle_swap removes it.
    const auto folder = db_path.parent_path();
    const auto wal = platform::with_suffix(db_path, "-wal");
    const auto kept_wal = platform::with_suffix(kept, "-wal");
    // The recovered file is on disk before any name leads to it.
    TRY(flush_file(recovered));
    const SwapRecord record{.recovered = recovered.filename().native(),
                            .kept = kept.filename().native(),
                            .lacks = lacks};
    // Written before any name changes, so that a kill at any later step leaves settle_swap the
    // names it needs. Nothing has moved yet, so a failure here has nothing to take back.
    TRY(platform::write_file_atomically(swap_record_path(db_path), record_text(record)));
    after_step("record");

    // A step that fails takes back the ones before it.
    const auto failed = [&](std::string text) -> Result<bool> {
        // The undo is the same code that runs after a kill: until the last rename, the kept copy
        // is the database's own file under a second name, which settle_swap takes as a swap to
        // undo.
        if (auto settled = settle_swap(db_path); !settled)
            text += fmt::format("; and it could not be undone: {}", settled.error());
        return fail(std::move(text));
    };
    const auto step_done = [&](std::string_view step) -> Result<void> {
        // The folder is flushed before the next step starts, so the steps reach the disk in their
        // order, and `after_step` hears of a step only then.
        TRY(platform::flush_folder(folder));
        after_step(step);
        return {};
    };
    // A hard link rather than a rename: the damaged file gains a second name while `db_path` goes
    // on leading to it, so the database is not missing at any moment.
    if (::link(db_path.c_str(), kept.c_str()) != 0)
        return failed(fmt::format("could not keep the damaged file as {}: {}", shown_name(kept),
                                  util::os_error_text(errno)));
    if (auto done = step_done("keep"); !done) return failed(done.error());
    // The journal must leave its name before the recovered file arrives: SQLite finds a journal by
    // the database's name and could replay the damaged file's frames into the recovered one. One
    // without frames is removed instead of kept.
    bool journal = holds_frames(wal);
    if (!journal) {
        if (auto removed = remove_if_there(wal); !removed) return failed(removed.error());
    } else if (::rename(wal.c_str(), kept_wal.c_str()) != 0) {
        return failed(fmt::format("could not keep the damaged file's journal {} beside it: {}",
                                  shown_name(wal), util::os_error_text(errno)));
    }
    if (auto done = step_done("journal"); !done) return failed(done.error());
    // The -shm file is only an index of the journal that SQLite builds again, so it is not kept,
    // and an undo does not bring it back.
    if (auto removed = remove_if_there(platform::with_suffix(db_path, "-shm")); !removed)
        return failed(removed.error());
    if (auto done = step_done("shm"); !done) return failed(done.error());
    // The rename replaces `db_path` in one step, and the damaged file lives on under its kept
    // name. From now on the two names lead to different files, which marks the swap as done.
    if (::rename(recovered.c_str(), db_path.c_str()) != 0)
        return failed(fmt::format("could not put the recovered database in place of {}: {}",
                                  shown_name(db_path), util::os_error_text(errno)));
    // From here the recovered file is in place: a failure to flush is no
    // reason to take it back.
    (void)platform::flush_folder(folder);
    after_step("swap");
    return journal;
}

namespace {

// Ends a swap that is done (see the file head): the note of what a partial
// recovery lacks beside its kept copy, then no record.
Result<void> end_done_swap(const std::filesystem::path& db_path, const SwapRecord& record) {
    const auto folder = db_path.parent_path();
    // The note goes first: if a kill falls between the two steps, the record is still there and
    // the next settling writes the same note again.
    if (!record.lacks.empty())
        TRY(platform::write_file_atomically(lacks_note_path(folder / record.kept),
                                            lacks_text(record.lacks)));
    TRY(remove_if_there(swap_record_path(db_path)));
    return platform::flush_folder(folder);
}

}  // namespace

Result<void> end_swap(const std::filesystem::path& db_path) {
    std::string error;
    // Does not check how far the swap came, so it is to be called only after swap_in has
    // succeeded. With no record there is nothing to end, and that is a success.
    const auto record = read_record(db_path, error);
    if (!record) return error.empty() ? Result<void>{} : fail(std::move(error));
    return end_done_swap(db_path, *record);
}

Result<std::optional<std::string>> settle_swap(const std::filesystem::path& db_path) {
    std::string error;
    // The record names the files but not the step reached; that is read from the files themselves
    // below. The answer is a message for the user, or none when there is nothing to tell.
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
    const auto kept_wal = platform::with_suffix(kept, "-wal");
    const auto wal = platform::with_suffix(db_path, "-wal");
    const auto recovered = folder / record->recovered;
    // Say the damaged file is inode 41 and the recovered one 57. Before the last rename both names
    // give 41, so the swap is undone; after it `db_path` gives 57 and the kept copy 41, so it is
    // finished.
    const auto database = file_identity(db_path);
    const auto kept_copy = file_identity(kept);
    std::string did;
    // `kept_copy` is tested first because two missing files would also compare equal.
    if (kept_copy && database == kept_copy) {
        // Undone: the damaged file with its journal, as before the swap.
        if (exists_at(kept_wal)) {
            // With both there, the rename below would overwrite one of the two journals.
            if (exists_at(wal))
                return fail(fmt::format(
                    "{} and {} are both there: it cannot be told which journal belongs to {}, so "
                    "the files were left as they are",
                    shown_name(wal), shown_name(kept_wal), shown_name(db_path)));
            if (::rename(kept_wal.c_str(), wal.c_str()) != 0)
                return fail(fmt::format("could not put {} back as {}: {}", shown_name(kept_wal),
                                        shown_name(wal), util::os_error_text(errno)));
            // The journal's return must be on disk before the kept name goes: once that is gone, a
            // later settling takes the branch below, which puts no journal back.
            TRY(platform::flush_folder(folder));
        }
        // Removes one of two names, so the damaged file stays whole under `db_path`. A kill after
        // this line leaves the recovered file to the next branch, which removes it.
        TRY(remove_if_there(kept));
        TRY(remove_if_there(lacks_note_path(kept)));
        TRY(remove_if_there(recovered));
        did = fmt::format(
            "`kyv recover` was stopped while it put the recovered database in place: {} is the "
            "damaged file again, with its journal, as before it ran",
            shown_name(db_path));
    } else if (!kept_copy) {
        // Nothing was moved yet, or the kept copy has been removed since.
        TRY(remove_if_there(lacks_note_path(kept)));
        // The recovered file still being there shows that the swap did not finish. Without it
        // there is nothing to report, and only the record is cleared.
        if (exists_at(recovered)) {
            TRY(remove_if_there(recovered));
            did = fmt::format(
                "`kyv recover` was stopped before it put the recovered database in place: {} is "
                "as before it ran",
                shown_name(db_path));
        }
    } else if (!database) {
        // The steps of swap_in leave no moment without a file at `db_path`, so this state is
        // neither one to undo nor one to finish.
        return fail(
            fmt::format("{} is missing while {} names a recovery; the files were left as "
                        "they are",
                        shown_name(db_path), shown_name(record_path)));
    } else {
        // Done: a partial recovery's note is what every start reports.
        TRY(end_done_swap(db_path, *record));
        // end_done_swap has already removed the record and flushed the folder, so both returns
        // here skip the steps at the end. A partial recovery gives no message, as
        // partial_recoveries finds its note.
        if (!record->lacks.empty()) return std::nullopt;
        return fmt::format(
            "`kyv recover` was stopped after it put the recovered database in place "
            "of {}; the damaged file is kept as {}",
            shown_name(db_path), shown_name(kept));
    }
    // The record goes last: if a removal above fails or is cut short, the next call finds it and
    // settles again.
    TRY(remove_if_there(record_path));
    TRY(platform::flush_folder(folder));
    if (did.empty()) return std::nullopt;
    return did;
}

std::vector<PartialRecovery> partial_recoveries(const std::filesystem::path& db_path) {
    std::vector<PartialRecovery> found;
    const auto database = file_identity(db_path);
    for (const auto& kept : kept_copies(db_path)) {
        const auto note = platform::read_file_if_present(lacks_note_path(kept));
        // A kept copy without a note, or with one that cannot be read, is passed over without an
        // error.
        if (!note || !*note) continue;
        PartialRecovery partial{.kept = kept};
        const bool read = read_lines(**note, [&](std::string_view key, const std::string& value) {
            return read_lacks_line(key, value, partial.lacks);
        });
        // A kept copy that is still the same file as the database belongs to a swap that did not
        // finish, so its note says nothing about the database in place. A note with an unknown
        // line or nothing lacking is skipped too.
        if (!read || partial.lacks.empty() || file_identity(kept) == database) continue;
        found.push_back(std::move(partial));
    }
    return found;
}

}  // namespace kyv::db::recover
