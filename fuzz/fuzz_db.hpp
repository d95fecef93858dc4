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
// it back whole (SQLite's serialisation: one copy, whatever was written).
class Snapshot {
  public:
    explicit Snapshot(db::Connection& conn) {
        sqlite3_int64 size = 0;
        unsigned char* bytes = sqlite3_serialize(conn.raw(), "main", &size, 0);
        if (bytes == nullptr) std::abort();
        image_.assign(bytes, bytes + size);
        sqlite3_free(bytes);
    }

    void restore(db::Connection& conn) const {
        auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(image_.size()));
        if (copy == nullptr) std::abort();
        std::memcpy(copy, image_.data(), image_.size());
        const auto size = static_cast<sqlite3_int64>(image_.size());
        if (sqlite3_deserialize(conn.raw(), "main", copy, size, size,
                                SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
            SQLITE_OK)
            std::abort();
    }

  private:
    std::vector<unsigned char> image_;
};

}  // namespace kyv::fuzz
