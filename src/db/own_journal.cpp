// The marks this process writes into the file's journal, and Kyv's own
// writes to the file (see own_journal.hpp). The journal is read here (SQLite locks nothing in it);
// the file only through SQLite (database_file.hpp), and its "-shm" never
// while a connection of this process has the file open: a descriptor of
// this process closed on them would drop their locks.
#include "db/own_journal.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/file_format.hpp"
#include "db/journal_file.hpp"
#include "db/journal_mark.hpp"
#include "db/write_faults.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "util/clock.hpp"

namespace kyv::db {
namespace own_journal {
namespace {

// New frames after which a checkpoint that readers kept from copying every
// frame is tried again.
constexpr int kCheckpointRetryFrames = 100;

// Set while this thread writes a mark: the mark's own commit neither asks
// for another nor checkpoints.
thread_local bool t_marking = false;

}  // namespace
}  // namespace own_journal

// A file given to keep_own_journal; lives as long as the process. It is the
// watch of its connections (connection.hpp): the first transaction of each
// journal that holds a change of Kyv's holds a mark, and the journal goes
// into the file through OwnCheckpoint.
struct KeptFile final : WriteWatch {
    explicit KeptFile(const std::filesystem::path& path) : db_path(path) {}

    std::filesystem::path db_path;
    std::mutex mutex;
    std::optional<FileMark> own_mark;            // guarded by mutex
    bool changed_by_another = false;             // guarded by mutex
    bool checkpointing = false;                  // guarded by mutex
    bool told_unmarked = false;                  // guarded by mutex
    std::mutex one_checkpoint;                   // held by OwnCheckpoint
    // The file holds its mark's table: its connections mark it.
    std::atomic<bool> marked{false};
    // The first salt of the journal this process last marked, when it knows
    // one (none at the start: the first journal a run writes into holds a
    // mark of the run's).
    std::atomic<bool> knows_marked_journal{false};
    std::atomic<std::uint32_t> marked_journal{0};
    // The journal's frames at which a commit copies it into the file.
    std::atomic<int> checkpoint_at{kAutoCheckpointFrames};  // see after_commit
    // Since when checkpoints have fallen short of the journal's end (ms,
    // 0: the last one copied it all).
    std::atomic<std::int64_t> short_since_ms{0};

    // Marks the file on `db` (`alone`: in a commit of its own), unless its
    // writes are refused; says once in the runtime log when that fails. The
    // generation it marked with, when the mark is written.
    std::optional<std::int64_t> mark(sqlite3* db, bool alone) {
        // While the machine refuses writes, no mark is tried alone: the
        // caller's own write is what says they go through again.
        if (!marked.load(std::memory_order_acquire) || writes_refused(db_path) ||
            (alone && write_fault_of(db_path)))
            return std::nullopt;
        const std::int64_t generation = new_generation();
        own_journal::t_marking = true;
        const auto marked_now = mark_journal(db, generation);
        own_journal::t_marking = false;
        if (marked_now) return generation;
        std::lock_guard lock(mutex);
        if (!told_unmarked)
            platform::log(platform::LogLevel::Warn,
                          fmt::format("the database {} could not be marked ({}): a journal left "
                                      "by a crash until it is may be judged without evidence",
                                      platform::path_text(db_path), marked_now.error()));
        told_unmarked = true;
        return std::nullopt;
    }

    // A journal that starts over is cut back to its usual size (the head
    // of own_journal.hpp).
    void opened(sqlite3* db) override {
        (void)sqlite3_exec(db,
                           fmt::format("PRAGMA journal_size_limit={}", kUsualJournalBytes).c_str(),
                           nullptr, nullptr, nullptr);
    }

    // Whether the journal `index` names holds a mark of this process's.
    bool holds_own_mark(const std::optional<JournalIndex>& index) const {
        return index && knows_marked_journal.load(std::memory_order_acquire) &&
               marked_journal.load(std::memory_order_acquire) == index->salt1;
    }

    // The transaction that changed the file commits into a journal that
    // starts over with it (every frame of the journal is in the file, so
    // SQLite begins it anew; or it is empty), or into one that holds no mark
    // of this process's: the mark goes with it.
    bool wants_to_write(sqlite3* db) override {
        if (own_journal::t_marking || !marked.load(std::memory_order_acquire)) return false;
        const auto index = read_journal_index(db);
        const bool starts_over = !index || index->frames == index->copied;
        return starts_over || !holds_own_mark(index);
    }
    std::uint64_t write_in_transaction(sqlite3* db) override {
        return static_cast<std::uint64_t>(mark(db, false).value_or(kNoGeneration));
    }

    // After a commit: which journal holds the mark it carried (`token`, the
    // generation write_in_transaction marked with: a rollback to a savepoint may
    // have taken it out again); a journal that holds no mark of this
    // process's (a write no transaction of its own could go around, or one
    // another program began) gets one; and the journal goes into the file
    // once it holds kAutoCheckpointFrames frames. Never fails the commit: it
    // took place.
    void after_commit(sqlite3* db, const char* schema, int frames, std::uint64_t token) override {
        const auto index = read_journal_index(db);
        // The index holds at least the commit's frames while no checkpoint
        // has let the journal start over since: the journal is the commit's.
        const bool commits_journal = index && index->frames >= static_cast<std::uint32_t>(frames);
        const bool carried_mark =
            own_journal::t_marking ||
            (token != 0 && marked_generation(db) == static_cast<std::int64_t>(token));
        if (carried_mark && commits_journal) {
            marked_journal.store(index->salt1, std::memory_order_release);
            knows_marked_journal.store(true, std::memory_order_release);
        }
        if (own_journal::t_marking) return;
        if (!carried_mark && !holds_own_mark(index)) (void)mark(db, true);
        if (frames < checkpoint_at.load(std::memory_order_relaxed)) return;
        int logged = 0, copied = 0;
        {
            OwnCheckpoint checkpoint(db_path, db);
            if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &logged,
                                          &copied) != SQLITE_OK)
                return;
        }
        checkpoint_at.store(
            copied < logged ? logged + own_journal::kCheckpointRetryFrames : kAutoCheckpointFrames,
            std::memory_order_relaxed);
        note_checkpoint(logged, copied);
    }

    // What a checkpoint of `logged` frames that copied `copied` says of the
    // journal: held by a reader while they differ.
    void note_checkpoint(int logged, int copied) {
        if (copied >= logged) {
            short_since_ms.store(0, std::memory_order_relaxed);
            return;
        }
        std::int64_t none = 0;
        short_since_ms.compare_exchange_strong(none, std::max<std::int64_t>(util::now_ms(), 1),
                                               std::memory_order_relaxed);
    }

    void look_for_other_writes() {
        if (own_mark && file_mark(db_path) != own_mark) changed_by_another = true;
    }
};

namespace own_journal {
namespace {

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
    if (key.empty()) return nullptr;
    std::lock_guard lock(g_kept_mutex);
    const auto found = kept_files().find(key);
    return found == kept_files().end() ? nullptr : found->second.get();
}

}  // namespace
}  // namespace own_journal

void keep_own_journal(const std::filesystem::path& db_path) {
    const std::string key = own_journal::absolute_key(db_path);
    if (key.empty()) return;
    (void)::unlink(platform::with_suffix(db_path, kEarlierOwnJournalSuffix).c_str());
    std::lock_guard lock(own_journal::g_kept_mutex);
    auto& file = own_journal::kept_files()[key];
    if (file) return;
    file = std::make_unique<KeptFile>(key);
    {
        std::lock_guard kept_lock(file->mutex);
        file->own_mark = file_mark(db_path);
    }
    watch_writes(key, file.get());
}

void own_journal_marked(const std::filesystem::path& db_path) {
    if (KeptFile* file = own_journal::kept_file(own_journal::absolute_key(db_path)))
        file->marked.store(true, std::memory_order_release);
}

std::vector<HeldJournal> held_journals() {
    std::vector<HeldJournal> held;
    std::lock_guard lock(own_journal::g_kept_mutex);
    for (const auto& [key, file] : own_journal::kept_files()) {
        const std::int64_t since = file->short_since_ms.load(std::memory_order_relaxed);
        if (since == 0) continue;
        // The journal's frames now, by its size.
        const auto wal = platform::with_suffix(file->db_path, "-wal");
        const auto id = read_journal_id(wal);
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(wal, ec);
        if (!id || ec || bytes < kWalHeaderBytes + static_cast<std::uintmax_t>(kHeldJournalFrames) *
                                                      (kWalFrameHeaderBytes + id->page))
            continue;
        // Held by another program's read, not by one of this process's.
        auto holders = platform::lock_holders(platform::with_suffix(file->db_path, "-shm").native(),
                                              kJournalReadLocksStart, kJournalReadLocks)
                           .value_or(std::vector<pid_t>());
        std::erase(holders, ::getpid());
        if (holders.empty()) continue;
        held.push_back({.db_path = file->db_path,
                        .since_ms = since,
                        .journal_bytes = bytes,
                        .holders = std::move(holders)});
    }
    return held;
}

OwnCheckpoint::OwnCheckpoint(const std::filesystem::path& db_path, sqlite3* db)
    : file_(own_journal::kept_file(own_journal::absolute_key(db_path))) {
    if (file_ == nullptr) return;
    file_->one_checkpoint.lock();
    {
        std::lock_guard lock(file_->mutex);
        file_->look_for_other_writes();
        file_->checkpointing = true;
    }
    // The last commit before the copy: a whole copy leaves the file a
    // generation of its own.
    (void)file_->mark(db, true);
}

OwnCheckpoint::~OwnCheckpoint() {
    if (file_ == nullptr) return;
    {
        std::lock_guard lock(file_->mutex);
        file_->checkpointing = false;
        // Kyv's own write, whole or not: not another program's.
        file_->own_mark = file_mark(file_->db_path);
    }
    file_->one_checkpoint.unlock();
}

void note_own_writes(const std::filesystem::path& db_path) {
    KeptFile* file = own_journal::kept_file(own_journal::absolute_key(db_path));
    if (file == nullptr) return;
    std::lock_guard lock(file->mutex);
    if (file->checkpointing) return;
    file->own_mark = file_mark(db_path);
}

bool changed_by_another_program(const std::filesystem::path& db_path) {
    KeptFile* file = own_journal::kept_file(own_journal::absolute_key(db_path));
    if (file == nullptr) return false;
    std::lock_guard lock(file->mutex);
    file->look_for_other_writes();
    return file->changed_by_another;
}

}  // namespace kyv::db
