// Databases for the fuzz targets that judge input against stored rows: one
// in memory with the whole schema, and a snapshot of a database that each
// input starts from again, so that what one input wrote (a redeemed offer, a
// remembered request id) never changes what the next one finds.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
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

// The main database of `conn` as it is now, page for page; restore() puts
// it back whole (SQLite's serialisation: one copy, whatever was written),
// into one buffer kept for the purpose, so that a restore allocates nothing.
// The database may grow to kRoomBytes before a write fails as on a full disk.
class Snapshot {
  public:
    static constexpr std::size_t kRoomBytes = 8 * 1024 * 1024;

    explicit Snapshot(db::Connection& conn) {
        sqlite3_int64 size = 0;
        unsigned char* bytes = sqlite3_serialize(conn.raw(), "main", &size, 0);
        if (bytes == nullptr || static_cast<std::size_t>(size) > kRoomBytes) std::abort();
        image_.assign(bytes, bytes + size);
        sqlite3_free(bytes);
        room_.resize(kRoomBytes);
    }

    void restore(db::Connection& conn) {
        std::memcpy(room_.data(), image_.data(), image_.size());
        if (sqlite3_deserialize(conn.raw(), "main", room_.data(),
                                static_cast<sqlite3_int64>(image_.size()),
                                static_cast<sqlite3_int64>(room_.size()), 0) != SQLITE_OK)
            std::abort();
    }

  private:
    std::vector<unsigned char> image_;
    std::vector<unsigned char> room_;  // the database's pages once restored
};

}  // namespace kyv::fuzz
