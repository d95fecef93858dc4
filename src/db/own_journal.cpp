// The record of the journal Kyv writes, the judgement of a journal found
// beside the file, and Kyv's own writes to the file (see own_journal.hpp).
// The journal is read here (SQLite locks nothing in it); the file and its
// "-shm" are opened only to judge a journal the record does not name, before
// any connection of this process has them open (a descriptor of this
// process closed on them would drop their locks).
#include "db/own_journal.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "db/clean_stop.hpp"
#include "db/file_format.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "util/clock.hpp"
#include "util/os_error.hpp"

namespace kyv::db {
namespace own_journal {

// What identifies a journal: its page size and salts.
struct JournalId {
    std::uint32_t page = 0;
    std::uint32_t salt1 = 0, salt2 = 0;
    bool operator==(const JournalId&) const = default;
};

namespace {

// SQLite's lock byte in the "-shm" that every connection using the journal
// holds shared for as long as it is open.
constexpr off_t kLiveLockByte = 128;

std::string beside(const std::filesystem::path& db_path, std::string_view suffix) {
    return db_path.native() + std::string(suffix);
}

// The journal beside the file, when it is there with a journal's header
// and room for one frame at least.
std::optional<JournalId> journal_beside(const std::filesystem::path& db_path) {
    const platform::UniqueFd fd(::open(beside(db_path, "-wal").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    std::array<unsigned char, kWalHeaderBytes> head{};
    if (::fstat(fd.get(), &st) != 0 ||
        ::pread(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
        return std::nullopt;
    if ((read_be32(head.data()) & ~1U) != kWalMagic) return std::nullopt;
    const JournalId id{.page = read_be32(head.data() + 8),
                       .salt1 = read_be32(head.data() + 16),
                       .salt2 = read_be32(head.data() + 20)};
    if (st.st_size < static_cast<off_t>(kWalHeaderBytes + kWalFrameHeaderBytes + id.page))
        return std::nullopt;
    return id;
}

std::string record_line(std::uint64_t inode, const JournalId& id) {
    return fmt::format("kyv own journal 1 inode={} page={} salt1={:08x} salt2={:08x}\n", inode,
                       id.page, id.salt1, id.salt2);
}

struct Record {
    std::uint64_t inode = 0;
    JournalId id;
};

std::optional<Record> parse_record(const std::string& line) {
    Record record;
    int end = 0;
    if (std::sscanf(line.c_str(),
                    "kyv own journal 1 inode=%" SCNu64 " page=%" SCNu32 " salt1=%8" SCNx32
                    " salt2=%8" SCNx32 "\n%n",
                    &record.inode, &record.id.page, &record.id.salt1, &record.id.salt2,
                    &end) != 4 ||
        static_cast<std::size_t>(end) != line.size() ||
        record_line(record.inode, record.id) != line)
        return std::nullopt;
    return record;
}

// The page size the file's header names, when it is a database's.
std::optional<std::uint32_t> file_page_size(const std::filesystem::path& db_path) {
    std::array<unsigned char, kDatabaseHeaderBytes> header{};
    const platform::UniqueFd fd(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd ||
        ::pread(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(header.data()), kDatabaseMagic.size()) !=
        kDatabaseMagic)
        return std::nullopt;
    return named_page_size(header.data());
}

// Whether a running program has the journal open: it holds SQLite's lock
// byte of the "-shm".
bool journal_is_live(const std::filesystem::path& db_path) {
    const platform::UniqueFd fd(::open(beside(db_path, "-shm").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kLiveLockByte;
    probe.l_len = 1;
    return ::fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace
}  // namespace own_journal

// A file given to keep_own_journal; lives as long as the process.
struct KeptFile {
    std::filesystem::path db_path;
    std::mutex mutex;
    std::optional<own_journal::JournalId> recorded;  // guarded by mutex
    std::optional<FileMark> own_mark;                // guarded by mutex
    bool changed_by_another = false;                 // guarded by mutex
    std::mutex checkpointing;                        // held by OwnCheckpoint

    // Writes the record when the journal is not the one it names (should
    // that fail, the next commit tries again).
    void note_journal() {
        std::lock_guard lock(mutex);
        const auto id = own_journal::journal_beside(db_path);
        if (!id || id == recorded) return;
        const auto inode = inode_of(db_path);
        if (!inode) return;
        if (platform::write_file_atomically(own_journal_record_path(db_path),
                                            own_journal::record_line(*inode, *id)))
            recorded = id;
    }

    void look_for_other_writes() {
        std::lock_guard lock(mutex);
        if (own_mark && file_mark(db_path) != own_mark) changed_by_another = true;
    }

    void note_own_mark() {
        std::lock_guard lock(mutex);
        own_mark = file_mark(db_path);
    }
};

namespace own_journal {
namespace {

std::atomic<bool> g_any_kept{false};
std::mutex g_kept_mutex;
std::map<std::string, std::unique_ptr<KeptFile>>& kept_files() {  // guarded by g_kept_mutex
    static auto* files = new std::map<std::string, std::unique_ptr<KeptFile>>;
    return *files;
}

std::string absolute_key(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? std::string() : absolute.native();
}

KeptFile* kept_file(const std::string& key) {
    if (!g_any_kept.load(std::memory_order_acquire) || key.empty()) return nullptr;
    std::lock_guard lock(g_kept_mutex);
    const auto found = kept_files().find(key);
    return found == kept_files().end() ? nullptr : found->second.get();
}

// SQLite's commit hook of a kept file's connections: after a commit, before
// it returns. Never fails the commit: it took place.
int on_commit(void* file, sqlite3* db, const char* schema, int frames) {
    auto* kept = static_cast<KeptFile*>(file);
    kept->note_journal();
    if (frames >= kAutoCheckpointFrames) {
        const OwnCheckpoint checkpoint(kept->db_path);
        (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
}

// "YYYY-MM-DDThh-mm-ssZ" for now.
std::string time_for_name() {
    std::string time = util::format_timestamp(util::now_ms());
    std::ranges::replace(time, ' ', 'T');
    std::ranges::replace(time, ':', '-');
    return time;
}

}  // namespace
}  // namespace own_journal

std::filesystem::path own_journal_record_path(const std::filesystem::path& db_path) {
    return own_journal::beside(db_path, kOwnJournalSuffix);
}

void keep_own_journal(const std::filesystem::path& db_path) {
    const std::string key = own_journal::absolute_key(db_path);
    if (key.empty()) return;
    std::lock_guard lock(own_journal::g_kept_mutex);
    auto& file = own_journal::kept_files()[key];
    if (!file) {
        file = std::make_unique<KeptFile>();
        file->db_path = key;
    }
    own_journal::g_any_kept.store(true, std::memory_order_release);
}

void watch_own_journal(sqlite3* db, const std::string& key) {
    if (KeptFile* file = own_journal::kept_file(key))
        sqlite3_wal_hook(db, own_journal::on_commit, file);
}

Result<void> record_own_journal(const std::filesystem::path& db_path) {
    const auto id = own_journal::journal_beside(db_path);
    const auto inode = inode_of(db_path);
    if (!id || !inode) return fail("there is no journal beside the file");
    return platform::write_file_atomically(own_journal_record_path(db_path),
                                           own_journal::record_line(*inode, *id));
}

std::optional<std::string> journal_not_its_own(const std::filesystem::path& db_path) {
    const auto journal = own_journal::journal_beside(db_path);
    if (!journal) return std::nullopt;
    const auto inode = inode_of(db_path);
    const auto text = platform::read_file_if_present(own_journal_record_path(db_path));
    const auto record = text && *text ? own_journal::parse_record(**text) : std::nullopt;
    const bool named = record && inode && record->inode == *inode && record->id == *journal;
    const bool after_clean_stop = inode && as_left_by_clean_stop(db_path);
    if (named && !after_clean_stop) return std::nullopt;
    // Not Kyv's: the file and the "-shm" are read only now, on this path
    // alone.
    if (own_journal::journal_is_live(db_path)) return std::nullopt;
    if (!inode) return std::string("there is no database file beside it");
    const auto page = own_journal::file_page_size(db_path);
    if (!page) return std::nullopt;  // not a database: opening it says so, and changes nothing
    if (*page != journal->page)
        return fmt::format(
            "its pages are of {} bytes, and those of the database file of {}: it is another "
            "database's",
            journal->page, *page);
    if (after_clean_stop)
        return std::string(
            "the file is as Kyv's last clean stop left it, with no journal: this one was written "
            "since, and not by Kyv");
    if (!record) return std::string("Kyv has no record of writing it");
    if (record->inode != *inode)
        return std::string(
            "Kyv wrote its journal for another file, and this file was put in its "
            "place since");
    return std::string("it is not the journal Kyv last wrote");
}

Result<std::filesystem::path> set_journal_aside(const std::filesystem::path& db_path) {
    std::filesystem::path aside =
        own_journal::beside(db_path, std::string(kSetAsideMark) + own_journal::time_for_name());
    std::error_code ec;
    for (int n = 1; std::filesystem::exists(aside, ec); ++n)
        aside = own_journal::beside(
            db_path, fmt::format("{}{}-{}", kSetAsideMark, own_journal::time_for_name(), n));
    if (::rename(own_journal::beside(db_path, "-wal").c_str(), aside.c_str()) != 0)
        return fail(fmt::format("{}: {}", own_journal::beside(db_path, "-wal"),
                                util::os_error_text(errno)));
    // The index of the journal set aside: SQLite makes it anew.
    (void)::unlink(own_journal::beside(db_path, "-shm").c_str());
    if (auto flushed = platform::flush_folder(aside.parent_path()); !flushed)
        return fail(flushed.error());
    return aside;
}

std::vector<std::filesystem::path> journals_set_aside(const std::filesystem::path& db_path) {
    const std::string prefix = db_path.filename().string() + std::string(kSetAsideMark);
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(db_path.parent_path(), ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    std::ranges::sort(found);
    return found;
}

OwnCheckpoint::OwnCheckpoint(const std::filesystem::path& db_path)
    : file_(own_journal::kept_file(own_journal::absolute_key(db_path))) {
    if (file_ == nullptr) return;
    file_->checkpointing.lock();
    file_->look_for_other_writes();
}

OwnCheckpoint::~OwnCheckpoint() {
    if (file_ == nullptr) return;
    file_->note_own_mark();
    file_->checkpointing.unlock();
}

void note_own_writes(const std::filesystem::path& db_path) {
    if (KeptFile* file = own_journal::kept_file(own_journal::absolute_key(db_path)))
        file->note_own_mark();
}

bool journal_holds_anything(const std::filesystem::path& db_path) {
    struct stat st {};
    const std::string wal = own_journal::beside(db_path, "-wal");
    if (::stat(wal.c_str(), &st) != 0) return errno != ENOENT;
    return !S_ISREG(st.st_mode) || st.st_size != 0;
}

bool changed_by_another_program(const std::filesystem::path& db_path) {
    KeptFile* file = own_journal::kept_file(own_journal::absolute_key(db_path));
    if (file == nullptr) return false;
    file->look_for_other_writes();
    std::lock_guard lock(file->mutex);
    return file->changed_by_another;
}

}  // namespace kyv::db
