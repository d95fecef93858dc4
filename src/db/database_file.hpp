// The bytes of a database file, read through a descriptor SQLite opened:
// the one way Kyv reads the file itself (its header, its pages, a copy),
// whether or not a connection of this process has it open.
//
// A process must never close a descriptor of its own on a file its
// connections use: closing any descriptor of a file drops every POSIX lock
// the process holds on it, its connections' included. Another program would
// then find the file unlocked, take itself for its last user, copy the
// journal into the file and delete the journal and its shared memory from
// under the connections that still write into them. SQLite knows the
// descriptors it opened: one it closes while the process still holds a lock
// on the file is kept open until the lock goes. So the file is opened here
// through SQLite (read-only, nothing read but what is asked, the journal
// never opened), and read through that handle.
//
// The journal ("-wal") holds no lock of SQLite's (they live in "-shm") and
// is read directly (journal_file.hpp). Its "-shm" is never opened by Kyv
// while a connection of this process has the file open (journal_judgement.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_file;

namespace kyv::db {

class DatabaseFileReader {
  public:
    // The file at `path`, opened read-only through SQLite. Fails with
    // SQLite's text when it cannot be opened (it is missing, unreadable, or
    // not a file).
    static Result<DatabaseFileReader> open(const std::filesystem::path& path);

    // The file's size in bytes now.
    Result<std::int64_t> size() const;
    // Reads `into.size()` bytes at `offset`: false, with `into` left
    // undefined, when the file ends before them.
    Result<bool> read(std::int64_t offset, std::span<unsigned char> into) const;

  private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    DatabaseFileReader(std::unique_ptr<sqlite3, Close> db, sqlite3_file* file)
        : db_(std::move(db)), file_(file) {}
    std::unique_ptr<sqlite3, Close> db_;
    sqlite3_file* file_;
};

// Hands the bytes of the database file at `path` to `sink` in order, a chunk
// at a time; no statement runs, so nothing of its journal is read. Fails with
// the reason, or "the copy was stopped" when `sink` returns false.
Result<void> read_database_file(const std::filesystem::path& path,
                                const std::function<bool(std::string_view)>& sink);

// Copies the database file at `from` (read as above) into a new file `to`
// (0600; never over anything there, a link in its place included), flushed
// to disk when `flush`. A failure leaves no `to`; its text names the file.
Result<void> copy_database_file(const std::filesystem::path& from,
                                const std::filesystem::path& to, bool flush);

// The page size the header of the file at `db_path` names, when it is a
// database's.
std::optional<std::uint32_t> file_page_size(const std::filesystem::path& db_path);

// Whether a connection of this process (one opened by Connection::open)
// has the file at `path` open now.
bool open_in_this_process(const std::filesystem::path& path);

}  // namespace kyv::db
