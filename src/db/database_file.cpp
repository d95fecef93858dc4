// Reading a database file through SQLite's descriptor (see database_file.hpp).
#include "db/database_file.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>

namespace kyv::db {

Result<void> read_database_file(const std::filesystem::path& path,
                                const std::function<bool(std::string_view)>& sink) {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (opened != SQLITE_OK) return fail(raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(raw, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr)
        return fail("the database file is not open");
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK)
        return fail("could not read the size of the database file");
    constexpr sqlite3_int64 kChunk = 64 * 1024;
    std::string chunk(kChunk, '\0');
    for (sqlite3_int64 at = 0; at < size;) {
        const int n = static_cast<int>(std::min(kChunk, size - at));
        if (file->pMethods->xRead(file, chunk.data(), n, at) != SQLITE_OK)
            return fail("could not read the database file");
        if (!sink(std::string_view(chunk.data(), static_cast<std::size_t>(n))))
            return fail("the copy was stopped");
        at += n;
    }
    return {};
}

}  // namespace kyv::db
