// The reading of a journal's header and frames (see journal_file.hpp).
#include "db/journal_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "db/database_file.hpp"
#include "db/file_format.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "util/os_error.hpp"

namespace kyv::db {
namespace {

constexpr std::uint32_t kWalVersion = 3007000;

std::uint32_t read_le32(const unsigned char* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           std::uint32_t{p[0]};
}

// The journal's running checksum over `size` bytes (a multiple of 8), read
// as 32-bit words in the byte order the journal's magic names.
struct WalChecksum {
    bool big_endian = true;
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;

    void add(const unsigned char* data, std::size_t size) {
        const auto word = big_endian ? read_be32 : read_le32;
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            s1 += word(data + i) + s2;
            s2 += word(data + i + 4) + s1;
        }
    }
    bool matches(const unsigned char* stored) const {
        return s1 == read_be32(stored) && s2 == read_be32(stored + 4);
    }
};

// Reads up to `size` bytes; fewer only at the end of the file. -1 on an error.
ssize_t read_full(int fd, unsigned char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The header's id and checksum when it is a journal's header.
std::optional<JournalId> header_id(const std::array<unsigned char, kWalHeaderBytes>& header,
                                   WalChecksum& sum) {
    const std::uint32_t magic = read_be32(header.data());
    const std::uint32_t page = read_be32(header.data() + 8);
    if ((magic & ~1U) != kWalMagic || read_be32(header.data() + 4) != kWalVersion ||
        page < 512 || page > 65536 || (page & (page - 1)) != 0)
        return std::nullopt;
    sum.big_endian = (magic & 1U) != 0;
    sum.add(header.data(), 24);
    if (!sum.matches(header.data() + 24)) return std::nullopt;
    return JournalId{.page = page,
                     .salt1 = read_be32(header.data() + 16),
                     .salt2 = read_be32(header.data() + 20)};
}

}  // namespace

namespace {

// FNV-1a of a page's bytes: which of a journal's images of a page a file's page is.
std::uint64_t page_hash(const unsigned char* page, std::size_t size) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= page[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// read_journal, and with `images` the page number and hash of every page
// image its committed transactions hold.
Result<std::optional<JournalContents>> read_journal_images(
    const std::filesystem::path& wal_path,
    std::vector<std::pair<std::uint32_t, std::uint64_t>>* images);

}  // namespace

Result<std::optional<JournalContents>> read_journal(const std::filesystem::path& wal_path) {
    return read_journal_images(wal_path, nullptr);
}

Result<bool> file_pages_all_in_journal(const std::filesystem::path& db_path) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> images;
    const auto journal = TRY(read_journal_images(platform::with_suffix(db_path, "-wal"), &images));
    if (!journal) return false;
    std::ranges::sort(images);
    const auto file = TRY(DatabaseFileReader::open(db_path));
    const std::int64_t size = TRY(file.size());
    if (size % journal->id.page != 0) return false;
    std::vector<unsigned char> page(journal->id.page);
    for (std::uint32_t number = 1; static_cast<std::int64_t>(number - 1) * journal->id.page < size;
         ++number) {
        if (!TRY(file.read(static_cast<std::int64_t>(number - 1) * journal->id.page, page)))
            return false;
        if (!std::ranges::binary_search(
                images, std::pair(number, page_hash(page.data(), page.size()))))
            return false;
    }
    return true;
}

namespace {

Result<std::optional<JournalContents>> read_journal_images(
    const std::filesystem::path& wal_path,
    std::vector<std::pair<std::uint32_t, std::uint64_t>>* images) {
    const platform::UniqueFd fd(::open(wal_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<JournalContents>();
        return fail(util::os_error_text(errno));
    }
    std::array<unsigned char, kWalHeaderBytes> header{};
    const ssize_t got = read_full(fd.get(), header.data(), header.size());
    if (got < 0) return fail(util::os_error_text(errno));
    WalChecksum sum;
    const auto id = static_cast<std::size_t>(got) == header.size() ? header_id(header, sum)
                                                                     : std::nullopt;
    if (!id) return std::optional<JournalContents>();
    JournalContents contents{.id = *id};
    std::vector<unsigned char> frame(kWalFrameHeaderBytes + id->page);
    // Marks and images of the transaction not yet ended: a journal's only
    // once it commits.
    std::vector<MarkInJournal> pending;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pending_images;
    for (std::uint64_t frames = 1;; ++frames) {
        const ssize_t n = read_full(fd.get(), frame.data(), frame.size());
        if (n < 0) return fail(util::os_error_text(errno));
        // A frame from before the journal started over (other salts), a torn
        // one or one never written ends what SQLite replays.
        if (static_cast<std::size_t>(n) < frame.size() || read_be32(frame.data()) == 0 ||
            std::memcmp(frame.data() + 8, header.data() + 16, 8) != 0)
            break;
        sum.add(frame.data(), 8);
        sum.add(frame.data() + kWalFrameHeaderBytes, id->page);
        if (!sum.matches(frame.data() + 16)) break;
        if (images != nullptr)
            pending_images.emplace_back(
                read_be32(frame.data()),
                page_hash(frame.data() + kWalFrameHeaderBytes, id->page));
        if (const std::uint32_t page = read_be32(frame.data());
            page != 1)  // the file's first page holds no table's rows
            for (const JournalMark& mark :
                 marks_in_page(std::span(frame).subspan(kWalFrameHeaderBytes))) {
                const MarkInJournal found{.mark = mark, .page = page};
                if (pending.size() < kMostMarksKept &&
                    std::ranges::find(pending, found) == pending.end())
                    pending.push_back(found);
            }
        if (read_be32(frame.data() + 4) != 0) {  // it ends a transaction
            ++contents.commits;
            contents.frames = frames;
            for (const MarkInJournal& mark : pending)
                if (contents.marks.size() < kMostMarksKept &&
                    std::ranges::find(contents.marks, mark) == contents.marks.end())
                    contents.marks.push_back(mark);
            pending.clear();
            if (images != nullptr) images->insert(images->end(), pending_images.begin(),
                                                  pending_images.end());
            pending_images.clear();
        }
    }
    return std::optional<JournalContents>(contents);
}

}  // namespace

std::optional<JournalId> read_journal_id(const std::filesystem::path& wal_path) {
    const platform::UniqueFd fd(::open(wal_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::array<unsigned char, kWalHeaderBytes> header{};
    if (::pread(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        return std::nullopt;
    WalChecksum sum;
    return header_id(header, sum);
}

bool journal_holds_anything(const std::filesystem::path& db_path) {
    struct stat st {};
    const auto wal = platform::with_suffix(db_path, "-wal");
    if (::stat(wal.c_str(), &st) != 0) return errno != ENOENT;
    return !S_ISREG(st.st_mode) || st.st_size != 0;
}

namespace {

// The journal index's layout (SQLite's "wal-index", in the machine's byte
// order): two copies of its 48-byte header (a writer changes the second,
// then the first), then the checkpoint's record, led by the frames it
// copied.
constexpr std::size_t kIndexHeaderBytes = 48;
constexpr std::size_t kIndexVersionAt = 0;
constexpr std::size_t kIndexInitAt = 12;
constexpr std::size_t kIndexFramesAt = 16;
constexpr std::size_t kIndexSaltAt = 32;
constexpr std::size_t kIndexCopiedAt = 2 * kIndexHeaderBytes;
constexpr std::uint32_t kIndexVersion = 3007000;
// The size of the index's regions, as SQLite maps them.
constexpr int kIndexRegionBytes = 32768;

std::uint32_t index_word(const volatile unsigned char* index, std::size_t at) {
    std::uint32_t word = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&word);
    for (std::size_t i = 0; i < sizeof word; ++i) bytes[i] = index[at + i];
    return word;
}

}  // namespace

std::optional<JournalIndex> read_journal_index(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr)
        return std::nullopt;
    volatile void* mapped = nullptr;
    if (file->pMethods->xShmMap(file, 0, kIndexRegionBytes, 0, &mapped) != SQLITE_OK ||
        mapped == nullptr)
        return std::nullopt;
    const auto* index = static_cast<const volatile unsigned char*>(mapped);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    for (std::size_t at = 0; at < kIndexHeaderBytes; at += sizeof(std::uint32_t))
        if (index_word(index, at) != index_word(index, kIndexHeaderBytes + at))
            return std::nullopt;
    if (index_word(index, kIndexVersionAt) != kIndexVersion || index[kIndexInitAt] == 0)
        return std::nullopt;
    // The salts are the journal header's bytes, as they are there.
    std::array<unsigned char, 4> salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = index[kIndexSaltAt + i];
    return JournalIndex{.frames = index_word(index, kIndexFramesAt),
                        .copied = index_word(index, kIndexCopiedAt),
                        .salt1 = read_be32(salt.data())};
}

}  // namespace kyv::db
