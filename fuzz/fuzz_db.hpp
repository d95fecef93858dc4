// Databases for the fuzz targets that judge input against stored rows: one
// in memory with the whole schema, and a snapshot of a database's rows that
// each input starts from again, so that what one input wrote (a redeemed
// offer, a remembered request id) never changes what the next one finds.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/migrations.hpp"

namespace kyv::fuzz {

// A database in memory with the whole schema, as a start leaves a new file:
// for targets whose subject is what the rows hold, not the file.
inline db::Connection memory_database() {
    auto opened = db::Connection::open(":memory:");
    if (!opened || !db::migrations::bring_up_to_date(*opened, ":memory:")) std::abort();
    return std::move(*opened);
}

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
            copy +=
                fmt::format("CREATE TEMP TABLE \"seed_{0}\" AS SELECT * FROM main.\"{0}\";", table);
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
