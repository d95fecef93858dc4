// Writes the machine refuses: a database file whose last write failed because
// the disk is full, the file or its folder is read-only, or the system
// failed the write (SQLITE_FULL, SQLITE_READONLY, SQLITE_CANTOPEN and the
// I/O errors of writing), as every connection of the process (connection.cpp)
// notes them.
//
// A file is listed from its first refused write until a write to it is
// committed again (one that changed a row), whichever connection of the
// process makes it. Writes refused by refuse_writes (a damaged file) are
// Kyv's own choice, not the machine's, and are not listed. The first refusal
// and the first success after it are each one line of the runtime log.
//
// Threads: any thread may note and read; the list has its own lock, which a
// statement takes only while a file is listed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kyv::db {

struct WriteFault {
    std::filesystem::path path;
    // SQLite's text, then the system's in parentheses when it gave one:
    // "database or disk is full (No space left on device)".
    std::string reason;
};

// The files whose writes are refused now, by path.
std::vector<WriteFault> write_faults();
// The reason writes to the file at `path` are refused now, or none.
std::optional<std::string> write_fault_of(const std::filesystem::path& path);

// Whether a statement's failure with this extended result code is the
// machine refusing a write.
bool is_refused_write(int extended_code);
// Lists `path` (an absolute file path) with `reason`, or updates its reason.
void note_refused_write(const std::string& path, std::string reason);
// Drops `path` from the list when it is there.
void note_write_committed(const std::string& path);

}  // namespace kyv::db
