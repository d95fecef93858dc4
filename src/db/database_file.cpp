// Reading a database file through SQLite's descriptor (see database_file.hpp).
#include "db/database_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/file_format.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "util/os_error.hpp"

namespace kyv::db {

void DatabaseFileReader::Close::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

Result<DatabaseFileReader> DatabaseFileReader::open(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    // Not a URI: the path is the file's, byte for byte.
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before the result is checked, because SQLite can hand back a handle even
    // when opening fails, and that handle must still be closed. It also carries the error text
    // read on the next line.
    std::unique_ptr<sqlite3, Close> db(raw);
    if (opened != SQLITE_OK) return fail(raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
    sqlite3_file* file = nullptr;
    // The file object belongs to the connection and is valid only while that stays open, so the
    // reader keeps both together.
    if (sqlite3_file_control(raw, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr)
        return fail("the database file is not open");
    return DatabaseFileReader(std::move(db), file);
}

Result<std::int64_t> DatabaseFileReader::size() const {
    sqlite3_int64 size = 0;
    if (file_->pMethods->xFileSize(file_, &size) != SQLITE_OK)
        return fail("could not read the size of the database file");
    return static_cast<std::int64_t>(size);
}

// The length is passed on as an int, so one call must ask for no more than an int can hold. A file
// that ends early gives false, while any other read failure is an error.
Result<bool> DatabaseFileReader::read(std::int64_t offset, std::span<unsigned char> into) const {
    if (into.empty()) return true;
    const int read = file_->pMethods->xRead(file_, into.data(), static_cast<int>(into.size()),
                                            static_cast<sqlite3_int64>(offset));
    if (read == SQLITE_IOERR_SHORT_READ) return false;
    if (read != SQLITE_OK) return fail("could not read the database file");
    return true;
}

Result<void> read_database_file(const std::filesystem::path& path,
                                const std::function<bool(std::string_view)>& sink) {
    const auto file = TRY(DatabaseFileReader::open(path));
    // The size is taken once: bytes added later are not read, and a file that shrinks meanwhile
    // fails the read. No lock is taken, so a write during the loop can leave chunks from different
    // moments.
    const std::int64_t size = TRY(file.size());
    constexpr std::int64_t kChunk = 64 * 1024;
    std::vector<unsigned char> chunk(kChunk);
    for (std::int64_t at = 0; at < size;) {
        // The last chunk is cut to what remains: a file of 150000 bytes is handed on as 65536,
        // 65536 and 18928. An empty file never reaches the sink and succeeds.
        const auto n = static_cast<std::size_t>(std::min(kChunk, size - at));
        if (!TRY(file.read(at, std::span(chunk).first(n))))
            return fail("the database file ended while it was read");
        if (!sink(std::string_view(reinterpret_cast<const char*>(chunk.data()), n)))
            return fail("the copy was stopped");
        at += static_cast<std::int64_t>(n);
    }
    return {};
}

std::optional<std::uint32_t> file_page_size(const std::filesystem::path& db_path) {
    std::array<unsigned char, kDatabaseHeaderBytes> header{};
    const auto file = DatabaseFileReader::open(db_path);
    // A file that cannot be opened, cannot be read or is shorter than the header gives no page
    // size.
    if (!file || !file->read(0, header).value_or(false)) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(header.data()), kDatabaseMagic.size()) !=
        kDatabaseMagic)
        return std::nullopt;
    return named_page_size(header.data());
}

Result<void> copy_database_file(const std::filesystem::path& from,
                                const std::filesystem::path& to, bool flush) {
    const auto failed = [&](const std::filesystem::path& which) {
        return fail(fmt::format("{}: {}", platform::path_text(which), util::os_error_text(errno)));
    };
    const platform::UniqueFd out(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Returns before the unlink below, so a file that was already there is not removed.
    if (!out) return failed(to);
    const auto copied = [&]() -> Result<void> {
        bool written = true;
        // A failed write stops the reading, which then fails too; `written` tells the two apart
        // and is tested first, so the error names the target instead of the source.
        auto read = read_database_file(from, [&](std::string_view chunk) {
            written = platform::write_all(out.get(), chunk);
            return written;
        });
        if (!written) return failed(to);
        if (!read)
            return fail(fmt::format("{}: {}", platform::path_text(from), std::move(read).error()));
        if (flush && ::fsync(out.get()) != 0) return failed(to);
        return {};
    }();
    // Failures after the file was created all end up here, a refused flush included.
    if (!copied) (void)::unlink(to.c_str());
    return copied;
}

}  // namespace kyv::db
