// Databases for the fuzz targets that judge input against stored rows: a
// database file in a private temporary folder, removed at exit, and a
// snapshot of its rows that each input starts from again, so that what one
// input wrote (a redeemed offer, a remembered request id) never changes what
// the next one finds.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"

namespace kyv::fuzz {

class TempDatabase {
  public:
    // In memory-backed /dev/shm where there is one: the targets commit once or
    // twice per input, and a sync to a disk would bound them to its speed.
    TempDatabase() {
        std::error_code ignored;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ignored)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string folder = (base / "kyv-fuzz-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        folder_ = folder;
    }
    ~TempDatabase() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;

    std::filesystem::path path() const { return folder_ / "fuzz.db"; }

  private:
    std::filesystem::path folder_;
};

// Every row of every table of `conn` as it is now; restore() puts them back.
class Snapshot {
  public:
    explicit Snapshot(db::Connection& conn) {
        auto tables = conn.query_all(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_stat%'",
            [](const db::Row& row) { return std::string(row.text(0)); });
        if (!tables) std::abort();
        std::string copy;
        for (const std::string& table : *tables) {
            copy += fmt::format("CREATE TEMP TABLE \"seed_{0}\" AS SELECT * FROM main.\"{0}\";", table);
            restore_.push_back(fmt::format("DELETE FROM main.\"{0}\"", table));
            restore_.push_back(
                fmt::format("INSERT INTO main.\"{0}\" SELECT * FROM temp.\"seed_{0}\"", table));
        }
        if (!conn.exec_batch(copy)) std::abort();
    }

    // One transaction of the connection's cached statements: restoring is
    // done at most inputs, and parsing its SQL again each time would cost
    // more than running it.
    void restore(db::Connection& conn) const {
        auto tx = conn.transaction();
        if (!tx) std::abort();
        for (const std::string& sql : restore_)
            if (!conn.execute(sql)) std::abort();
        if (!tx->commit()) std::abort();
    }

  private:
    std::vector<std::string> restore_;
};

}  // namespace kyv::fuzz
