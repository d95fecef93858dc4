// The bytes of a database file, for a copy of it made while this process's
// connections use it.
//
// A process must never close a descriptor of its own on a file its
// connections use: closing any descriptor of a file drops every lock the
// process holds on it, its connections' included, and another process would
// then write under a reader or rebuild the shared memory this one reads.
// read_database_file reads through SQLite's own descriptor instead, which
// SQLite keeps open while any connection of the process holds a lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/result.hpp"

namespace kyv::db {

// Hands the bytes of the database file at `path` to `sink` in order, a chunk
// at a time; no statement runs, so nothing of its journal is read. Fails with
// the reason, or "the copy was stopped" when `sink` returns false.
Result<void> read_database_file(const std::filesystem::path& path,
                                const std::function<bool(std::string_view)>& sink);

}  // namespace kyv::db
