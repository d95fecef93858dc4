// The marks this process writes into the file's journal, the judgement of a
// journal found beside the file, and Kyv's own writes to the file (see
// own_journal.hpp). The journal is read here (SQLite locks nothing in it);
// the file and its "-shm" are opened only to judge a journal, before any
// connection of this process has them open (a descriptor of this process
// closed on them would drop their locks).
#include "db/own_journal.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/damage_watch.hpp"
#include "db/journal_file.hpp"
#include "db/journal_mark.hpp"
#include "db/write_faults.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"
#include "util/clock.hpp"
#include "util/os_error.hpp"

namespace kyv::db {
namespace own_journal {
namespace {

// SQLite's lock byte in the "-shm" that every connection using the journal
// holds shared for as long as it is open.
constexpr off_t kLiveLockByte = 128;
// New frames after which a checkpoint that readers kept from copying every
// frame is tried again.
constexpr int kCheckpointRetryFrames = 100;

std::string beside(const std::filesystem::path& db_path, std::string_view suffix) {
    return db_path.native() + std::string(suffix);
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

// Whether the file reads whole (PRAGMA quick_check finds nothing), with its
// journal or alone; a file that cannot be read so does not.
bool reads_whole(const std::filesystem::path& db_path, bool with_journal) {
    const OutsideTheFile judging;
    auto conn = Connection::open(with_journal ? db_path.native() : file_alone_uri(db_path));
    if (!conn) return false;
    (void)sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const auto lines =
        conn->query_all("PRAGMA quick_check", [](const Row& row) { return row.text(0); });
    conn->close();
    return lines && lines->size() == 1 && lines->front() == "ok";
}

// Set while this thread writes a mark: the mark's own commit neither pays
// another nor checkpoints.
thread_local bool t_marking = false;

}  // namespace
}  // namespace own_journal

// A file given to keep_own_journal; lives as long as the process.
struct KeptFile {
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
    // A mark is owed before the journal goes on (own_journal.hpp).
    std::atomic<bool> mark_owed{false};
    // The journal's frames at the last commit, and those at which a commit
    // copies it into the file.
    std::atomic<int> frames_seen{0};
    std::atomic<int> checkpoint_at{kAutoCheckpointFrames};  // see on_commit

    // Marks the file on `db`, unless its writes are refused; says once in
    // the runtime log when that fails. True when the mark is written.
    bool mark(sqlite3* db) {
        // While the machine refuses writes, the caller's own write goes
        // first: its success is what says they go through again.
        if (!marked.load(std::memory_order_acquire) || writes_refused(db_path) ||
            write_fault_of(db_path))
            return false;
        own_journal::t_marking = true;
        const auto marked_now = mark_journal(db);
        own_journal::t_marking = false;
        if (marked_now) return true;
        std::lock_guard lock(mutex);
        if (!told_unmarked)
            platform::log(platform::LogLevel::Warn,
                          fmt::format("the database {} could not be marked ({}): a journal left "
                                      "by a crash until it is may be judged without evidence",
                                      platform::path_text(db_path), marked_now.error()));
        told_unmarked = true;
        return false;
    }

    // Pays the mark owed, when it is: on `db`, in its transaction when one is
    // open. Owed again when it could not be written. True when it paid.
    bool pay_mark(sqlite3* db) {
        if (own_journal::t_marking || !mark_owed.exchange(false, std::memory_order_acq_rel))
            return false;
        if (mark(db)) return true;
        mark_owed.store(true, std::memory_order_release);
        return false;
    }

    void look_for_other_writes() {
        if (own_mark && file_mark(db_path) != own_mark) changed_by_another = true;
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
    const int before = kept->frames_seen.exchange(frames, std::memory_order_relaxed);
    if (t_marking) return SQLITE_OK;  // the mark's own commit
    // Shorter than at the last commit: another program's checkpoint let the
    // journal start over, without a mark.
    if (frames < before) kept->mark_owed.store(true, std::memory_order_release);
    (void)kept->pay_mark(db);
    if (frames < kept->checkpoint_at.load(std::memory_order_relaxed)) return SQLITE_OK;
    int logged = 0, copied = 0;
    {
        OwnCheckpoint checkpoint(kept->db_path, db);
        if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) !=
            SQLITE_OK)
            return SQLITE_OK;
        if (copied == logged) checkpoint.copied_all();
    }
    kept->checkpoint_at.store(
        copied < logged ? logged + kCheckpointRetryFrames : kAutoCheckpointFrames,
        std::memory_order_relaxed);
    // The journal starts over with the next commit: this one, the mark.
    (void)kept->pay_mark(db);
    return SQLITE_OK;
}

// "YYYY-MM-DDThh-mm-ssZ" for now.
std::string time_for_name() {
    std::string time = util::format_timestamp(util::now_ms());
    std::ranges::replace(time, ' ', 'T');
    std::ranges::replace(time, ':', '-');
    return time;
}

// A path beside the file named "{db file}{mark}{time}", or with "-{n}" after
// it when that one is taken.
std::filesystem::path free_name_beside(const std::filesystem::path& db_path,
                                       std::string_view mark) {
    std::filesystem::path path = beside(db_path, std::string(mark) + time_for_name());
    std::error_code ec;
    for (int n = 1; std::filesystem::exists(path, ec); ++n)
        path = beside(db_path, fmt::format("{}{}-{}", mark, time_for_name(), n));
    return path;
}

// The paths in the file's folder whose names begin with the file's and `mark`.
std::vector<std::filesystem::path> named_beside(const std::filesystem::path& db_path,
                                                std::string_view mark) {
    const std::string prefix = db_path.filename().string() + std::string(mark);
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(db_path.parent_path(), ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    std::ranges::sort(found);
    return found;
}

}  // namespace
}  // namespace own_journal

Result<JournalJudgement> judge_by_reading(const JournalStanding& standing,
                                          const std::function<Result<bool>()>& whole_with_it,
                                          const std::function<Result<bool>()>& whole_alone) {
    using Kind = JournalStanding::Kind;
    using Outcome = JournalJudgement::Outcome;
    switch (standing.kind) {
        case Kind::Paired:
            return JournalJudgement{.outcome = Outcome::Fold};
        case Kind::Foreign:
            return JournalJudgement{.outcome = Outcome::SetAside, .why = standing.why};
        case Kind::NotItsOwn:
            if (TRY(whole_alone()) || !TRY(whole_with_it()))
                return JournalJudgement{.outcome = Outcome::SetAside, .why = standing.why};
            return JournalJudgement{.outcome = Outcome::FoldNeeded, .why = standing.why};
        case Kind::Unknown:
            break;
    }
    if (TRY(whole_with_it()) || !TRY(whole_alone()))
        return JournalJudgement{.outcome = Outcome::FoldUnproven, .why = standing.why};
    return JournalJudgement{.outcome = Outcome::SetAside, .why = std::string(kPagesOfAnotherFile)};
}

JournalJudgement judge_journal(const std::filesystem::path& db_path) {
    const auto journal = read_journal(own_journal::beside(db_path, "-wal"));
    // One that cannot be read is SQLite's to report as it opens the file.
    if (!journal) return {.outcome = JournalJudgement::Outcome::Fold};
    if (!*journal || (*journal)->commits == 0) return {};
    if (own_journal::journal_is_live(db_path)) return {.outcome = JournalJudgement::Outcome::Fold};
    const auto read = [&db_path](bool with_journal) {
        return [&db_path, with_journal]() -> Result<bool> {
            return own_journal::reads_whole(db_path, with_journal);
        };
    };
    return judge_by_reading(standing_of_journal(db_path, **journal), read(true), read(false))
        .value_or(JournalJudgement{.outcome = JournalJudgement::Outcome::Fold});
}

void keep_own_journal(const std::filesystem::path& db_path) {
    const std::string key = own_journal::absolute_key(db_path);
    if (key.empty()) return;
    (void)::unlink(own_journal::beside(db_path, kEarlierOwnJournalSuffix).c_str());
    std::lock_guard lock(own_journal::g_kept_mutex);
    auto& file = own_journal::kept_files()[key];
    if (file) return;
    file = std::make_unique<KeptFile>(key);
    {
        std::lock_guard kept_lock(file->mutex);
        file->own_mark = file_mark(db_path);
    }
    own_journal::g_any_kept.store(true, std::memory_order_release);
}

void own_journal_marked(const std::filesystem::path& db_path) {
    if (KeptFile* file = own_journal::kept_file(own_journal::absolute_key(db_path)))
        file->marked.store(true, std::memory_order_release);
}

KeptFile* watch_own_journal(sqlite3* db, const std::string& key) {
    KeptFile* file = own_journal::kept_file(key);
    if (file != nullptr) {
        // Its journal goes into the file only through OwnCheckpoint.
        (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_wal_hook(db, own_journal::on_commit, file);
    }
    return file;
}

MarkPaid mark_before_write(sqlite3* db, KeptFile* file) {
    if (file == nullptr || !file->mark_owed.load(std::memory_order_acquire) ||
        !file->pay_mark(db))
        return MarkPaid::No;
    return sqlite3_get_autocommit(db) == 0 ? MarkPaid::InTransaction : MarkPaid::OnItsOwn;
}

void owe_mark(KeptFile* file) {
    if (file != nullptr) file->mark_owed.store(true, std::memory_order_release);
}

void owe_mark_from_now(const std::filesystem::path& db_path) {
    owe_mark(own_journal::kept_file(own_journal::absolute_key(db_path)));
}

Result<std::filesystem::path> set_journal_aside(const std::filesystem::path& db_path) {
    const std::filesystem::path aside = own_journal::free_name_beside(db_path, kSetAsideMark);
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
    return own_journal::named_beside(db_path, kSetAsideMark);
}

Result<std::filesystem::path> keep_file_before_fold(const std::filesystem::path& db_path) {
    const std::filesystem::path kept = own_journal::free_name_beside(db_path, kKeptBeforeFoldMark);
    const auto failed = [&](const std::filesystem::path& which) {
        return fail(fmt::format("{}: {}", platform::path_text(which), util::os_error_text(errno)));
    };
    const platform::UniqueFd from(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!from) return failed(db_path);
    // Never over anything: the copy is the user's data, theirs alone.
    const platform::UniqueFd to(
        ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to) return failed(kept);
    const auto copied = [&]() -> Result<void> {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t got = ::read(from.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return failed(db_path);
            if (got == 0) break;
            for (ssize_t put = 0; put < got;) {
                const ssize_t n = ::write(to.get(), buffer.data() + put,
                                          static_cast<std::size_t>(got - put));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return failed(kept);
                put += n;
            }
        }
        if (::fsync(to.get()) != 0) return failed(kept);
        return platform::flush_folder(kept.parent_path());
    }();
    if (!copied) {
        (void)::unlink(kept.c_str());
        return fail(copied.error());
    }
    return kept;
}

std::vector<std::filesystem::path> files_kept_before_fold(const std::filesystem::path& db_path) {
    return own_journal::named_beside(db_path, kKeptBeforeFoldMark);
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
    (void)file_->mark(db);
}

void OwnCheckpoint::copied_all() {
    if (file_ != nullptr) file_->mark_owed.store(true, std::memory_order_release);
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
