// The record of the journal Kyv writes kept by this process, the judgement
// of a journal found beside the file, and Kyv's own writes to the file (see
// own_journal.hpp). The journal is read here (SQLite locks nothing in it);
// the file and its "-shm" are opened only to judge a journal the record does
// not name, before any connection of this process has them open (a
// descriptor of this process closed on them would drop their locks).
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
// frame is tried again (each costs the record two writes).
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

// `path` as a URI that opens the file alone, its journal unread and nothing
// written: SQLite's "immutable" file.
std::string file_alone_uri(const std::filesystem::path& path) {
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(path, ec).native();
    std::string uri = "file:";
    for (const char c : ec ? path.native() : absolute) {
        if (c == '%' || c == '?' || c == '#')
            uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        else
            uri += c;
    }
    return uri + "?immutable=1";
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

}  // namespace
}  // namespace own_journal

// A file given to keep_own_journal; lives as long as the process.
struct KeptFile {
    explicit KeptFile(const std::filesystem::path& path)
        : db_path(path), record(own_journal_record_path(path)) {}

    std::filesystem::path db_path;
    std::mutex mutex;
    OwnRecordFile record;                        // guarded by mutex
    std::optional<FileMark> own_mark;            // guarded by mutex
    bool changed_by_another = false;             // guarded by mutex
    bool checkpointing = false;                  // guarded by mutex
    // The file as the last checkpoint that completed left it, for the record
    // to keep once it names the journal again.
    std::optional<FileTimes> checkpointed;       // guarded by mutex
    // The journal the last checkpoint began on, and the frames it had: the
    // next write may start it over, until one has gone on with it.
    std::optional<JournalId> checkpointed_journal;  // guarded by mutex
    int checkpointed_frames = 0;                    // guarded by mutex
    bool told_unwritable = false;                // guarded by mutex
    std::mutex one_checkpoint;                   // held by OwnCheckpoint
    // The journal may have started over since the record last named it.
    std::atomic<bool> may_restart{true};
    // The journal's frames at the last commit, and those at which a commit
    // copies it into the file.
    std::atomic<int> frames_seen{0};
    std::atomic<int> checkpoint_at{kAutoCheckpointFrames};  // see on_commit

    // After a commit that left the journal `frames` long: names the journal
    // now beside the file in the record, once it can no longer start over
    // before the next checkpoint.
    void name_journal(int frames) {
        std::lock_guard lock(mutex);
        if (checkpointing) return;  // the record waits for its end
        const auto id = read_journal_id(own_journal::beside(db_path, "-wal"));
        if (!id) return;
        // Still the journal the checkpoint copied, and no write went on with
        // it since: the next may start it over.
        if (id == checkpointed_journal && frames <= checkpointed_frames) return;
        OwnRecord next = record.held().value_or(OwnRecord{});
        next.journal = id;
        if (checkpointed) next.file = checkpointed;
        if (!keep(next)) return;
        checkpointed.reset();
        checkpointed_journal.reset();
        may_restart.store(false, std::memory_order_release);
    }

    // record.keep, saying once in the runtime log when it fails.
    bool keep(const OwnRecord& next) {
        if (record.keep(next)) return true;
        if (!told_unwritable)
            platform::log(platform::LogLevel::Warn,
                          fmt::format("the record of Kyv's own journal {} cannot be written ({}): "
                                      "the journal is not copied into the database until it can",
                                      platform::path_text(own_journal_record_path(db_path)),
                                      record.last_failure()));
        told_unwritable = true;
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
    if (frames < kept->frames_seen.exchange(frames, std::memory_order_relaxed))
        kept->may_restart.store(true, std::memory_order_relaxed);
    if (kept->may_restart.load(std::memory_order_acquire)) kept->name_journal(frames);
    if (frames >= kept->checkpoint_at.load(std::memory_order_relaxed)) {
        OwnCheckpoint checkpoint(kept->db_path);
        int logged = 0, copied = 0;
        if (checkpoint.may_go() &&
            sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) ==
                SQLITE_OK) {
            checkpoint.completed(logged);
            kept->checkpoint_at.store(
                copied < logged ? logged + kCheckpointRetryFrames : kAutoCheckpointFrames,
                std::memory_order_relaxed);
        }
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

Result<JournalJudgement> judge_by_reading(const JournalStanding& standing,
                                          const std::function<Result<bool>()>& whole_with_it,
                                          const std::function<Result<bool>()>& whole_alone) {
    using Kind = JournalStanding::Kind;
    using Outcome = JournalJudgement::Outcome;
    switch (standing.kind) {
        case Kind::Named:
            return JournalJudgement{.outcome = Outcome::Fold};
        case Kind::Foreign:
            return JournalJudgement{.outcome = Outcome::SetAside, .why = standing.why};
        case Kind::NotItsOwn:
            // Kyv's own journal beside a file that reads whole in no way
            // stays with it: the start's check finds the damage.
            if (TRY(whole_alone()) || (!standing.named && !TRY(whole_with_it())))
                return JournalJudgement{.outcome = Outcome::SetAside, .why = standing.why};
            return JournalJudgement{.outcome = Outcome::FoldNeeded, .why = standing.why};
        case Kind::Unknown:
            break;
    }
    if (TRY(whole_with_it()) || !TRY(whole_alone())) return JournalJudgement{.outcome = Outcome::Fold};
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
    return judge_by_reading(standing_of_journal(db_path, (*journal)->id), read(true), read(false))
        .value_or(JournalJudgement{.outcome = JournalJudgement::Outcome::Fold});
}

void keep_own_journal(const std::filesystem::path& db_path) {
    const std::string key = own_journal::absolute_key(db_path);
    if (key.empty()) return;
    std::lock_guard lock(own_journal::g_kept_mutex);
    auto& file = own_journal::kept_files()[key];
    if (file) return;
    file = std::make_unique<KeptFile>(key);
    {
        std::lock_guard kept_lock(file->mutex);
        const auto& held = file->record.held();
        const auto beside = read_journal_id(own_journal::beside(db_path, "-wal"));
        OwnRecord now{.file = file_times(db_path)};
        if (held && held->journal && beside == held->journal) now.journal = held->journal;
        // With no file yet, no record says as much as one vouching for nothing.
        if (held || now.file) (void)file->keep(now);
        file->own_mark = file_mark(db_path);
    }
    own_journal::g_any_kept.store(true, std::memory_order_release);
}

void watch_own_journal(sqlite3* db, const std::string& key) {
    if (KeptFile* file = own_journal::kept_file(key)) {
        // Its journal goes into the file only through OwnCheckpoint.
        (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_wal_hook(db, own_journal::on_commit, file);
    }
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
    file_->one_checkpoint.lock();
    std::lock_guard lock(file_->mutex);
    file_->look_for_other_writes();
    if (!file_->keep(OwnRecord{})) {
        refused_ = fmt::format("the record of Kyv's own journal cannot be written ({})",
                               file_->record.last_failure());
        return;
    }
    file_->checkpointing = true;
    file_->checkpointed.reset();
    file_->checkpointed_journal = read_journal_id(own_journal::beside(db_path, "-wal"));
    file_->may_restart.store(true, std::memory_order_release);
}

OwnCheckpoint::~OwnCheckpoint() {
    if (file_ == nullptr) return;
    {
        std::lock_guard lock(file_->mutex);
        if (file_->checkpointing) {
            file_->checkpointing = false;
            // Kyv's own write, whole or not: not another program's.
            file_->own_mark = file_mark(file_->db_path);
            if (completed_) file_->checkpointed = file_times(file_->db_path);
            file_->checkpointed_frames = frames_logged_;
        }
    }
    file_->one_checkpoint.unlock();
}

void note_own_writes(const std::filesystem::path& db_path) {
    KeptFile* file = own_journal::kept_file(own_journal::absolute_key(db_path));
    if (file == nullptr) return;
    std::lock_guard lock(file->mutex);
    if (file->checkpointing) return;
    file->own_mark = file_mark(db_path);
    OwnRecord next = file->record.held().value_or(OwnRecord{});
    next.file = file_times(db_path);
    if (file->keep(next)) file->checkpointed.reset();
}

bool changed_by_another_program(const std::filesystem::path& db_path) {
    KeptFile* file = own_journal::kept_file(own_journal::absolute_key(db_path));
    if (file == nullptr) return false;
    std::lock_guard lock(file->mutex);
    file->look_for_other_writes();
    return file->changed_by_another;
}

}  // namespace kyv::db
