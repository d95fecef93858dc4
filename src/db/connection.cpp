// Connection, statement cache, binding and row reading over the SQLite C API,
// and the per-thread cache of idle connections. See connection.hpp for the
// conventions every connection follows.
#include "db/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "db/allocator.hpp"
#include "db/damage_watch.hpp"
#include "db/database_file.hpp"
#include "db/write_faults.hpp"
#include "text/text.hpp"
#include "util/os_error.hpp"

namespace kyv::db {

namespace detail {

// What a statement that SQLite says may write changes, by its first word:
// rows (INSERT, UPDATE, DELETE, REPLACE, or one of those led by WITH), the
// schema (CREATE, DROP, ALTER), or anything else (BEGIN IMMEDIATE, a PRAGMA).
enum class WriteKind { Rows, Schema, Other };

}  // namespace detail

namespace {

std::atomic<std::uint64_t> g_opened{0};

// Files whose writes are refused, by cache key (absolute path), with the
// text a refused write fails with. `g_any_refused` spares every statement
// the lock while no file is refused, which is always but after damage.
std::atomic<bool> g_any_refused{false};
std::mutex g_refused_mutex;
std::map<std::string, std::string>& refused_files() {  // guarded by g_refused_mutex
    static auto* files = new std::map<std::string, std::string>;
    return *files;
}

std::optional<std::string> refusal_for(const std::string& key) {
    if (!g_any_refused.load(std::memory_order_acquire) || key.empty()) return std::nullopt;
    std::lock_guard lock(g_refused_mutex);
    const auto found = refused_files().find(key);
    if (found == refused_files().end()) return std::nullopt;
    return found->second;
}

// Files whose writes are held (hold_writes), by cache key; `g_any_held`
// spares every write the lock while none is, which is always but while a
// start checks its file.
std::atomic<bool> g_any_held{false};
std::mutex g_held_mutex;
std::condition_variable g_held_cv;
std::set<std::string>& held_files() {  // guarded by g_held_mutex
    static auto* files = new std::set<std::string>;
    return *files;
}

void wait_while_held(const std::string& key) {
    if (!g_any_held.load(std::memory_order_acquire) || key.empty()) return;
    std::unique_lock lock(g_held_mutex);
    g_held_cv.wait(lock, [&] { return !held_files().contains(key); });
}

// The watches of files (watch_writes), by cache key; `g_any_watched` spares
// every opening the lock while none is.
std::atomic<bool> g_any_watched{false};
std::mutex g_watch_mutex;
std::map<std::string, WriteWatch*>& watches() {  // guarded by g_watch_mutex
    static auto* files = new std::map<std::string, WriteWatch*>;
    return *files;
}

WriteWatch* watch_of(const std::string& key) {
    if (!g_any_watched.load(std::memory_order_acquire) || key.empty()) return nullptr;
    std::lock_guard lock(g_watch_mutex);
    const auto found = watches().find(key);
    return found == watches().end() ? nullptr : found->second;
}

// The files this process's connections have open (idle ones included), by
// device and inode, with how many have each open.
std::mutex g_open_mutex;
std::map<std::pair<dev_t, ino_t>, int>& open_files() {  // guarded by g_open_mutex
    static auto* files = new std::map<std::pair<dev_t, ino_t>, int>;
    return *files;
}

using detail::WriteKind;

WriteKind write_kind(sqlite3_stmt* stmt) {
    const char* sql = sqlite3_sql(stmt);
    if (sql == nullptr) return WriteKind::Other;
    std::string_view text(sql);
    const auto start = text.find_first_not_of(" \t\r\n(");
    if (start == std::string_view::npos) return WriteKind::Other;
    text.remove_prefix(start);
    const std::string_view word = text.substr(0, text.find_first_of(" \t\r\n("));
    for (const std::string_view rows : {"INSERT", "UPDATE", "DELETE", "REPLACE", "WITH"})
        if (text::ascii_iequals(word, rows)) return WriteKind::Rows;
    for (const std::string_view schema : {"CREATE", "DROP", "ALTER"})
        if (text::ascii_iequals(word, schema)) return WriteKind::Schema;
    return WriteKind::Other;
}

// The schema's version as the connection sees it: what a schema change
// moves on.
std::optional<std::int64_t> schema_version(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &stmt, nullptr) != SQLITE_OK)
        return std::nullopt;
    std::optional<std::int64_t> version;
    if (sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return version;
}

// The most a connection's page cache holds, in KiB (SQLite's default is
// about 2 MB): room for the memories a turn ranks at 10,000 of them (about
// 2.7 MB) and what else it reads. Only pages read are held. Of a thread's
// idle connections, the one returned last keeps them (the others give theirs
// back), so an idle thread holds at most one cache: SQLite drops it at the
// connection's next read when another connection has written since, so it
// serves only while still true to the file (a turn makes all its writes on
// the connection that reads its context, so the next turn on that thread
// finds the memories there). Measured with the turn benchmark: at 10,000
// memories the kept cache saves about a third of a turn's CPU; a 32 MiB cap
// (room for 100,000) held four times the memory for no gain that showed.
constexpr int kCacheKib = 8 * 1024;

// Failures that concern one statement and leave the connection as it was:
// SQL errors (no such table, duplicate column, syntax), constraints, busy or
// locked files, type, size and range errors. Any other failure (I/O, a
// corrupt or foreign file, no memory, a full disk, a moved or read-only
// file, an interrupt, misuse) leaves the connection in doubt.
bool leaves_connection_sound(int code) {
    switch (code & 0xff) {
        case SQLITE_ERROR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
        case SQLITE_TOOBIG:
        case SQLITE_SCHEMA:
            return true;
        default:
            return false;
    }
}

// PRAGMAs that may be given a value on a connection that is reused: reads
// that take an argument, and values kept in the file rather than the
// connection. WAL is one of those as a journal mode (the file keeps it, and
// every connection opened on it is in WAL mode), unlike the other modes.
bool leaves_connection_as_opened(std::string_view pragma, std::string_view value) {
    if (pragma == "journal_mode") return text::ascii_iequals(value, "wal");
    static constexpr std::string_view kKept[] = {
        "table_info",   "table_xinfo",      "table_list",        "index_list",      "index_info",
        "index_xinfo",  "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",
        "user_version", "application_id",   "wal_checkpoint",
    };
    return std::find(std::begin(kKept), std::end(kKept), pragma) != std::end(kKept);
}

}  // namespace

namespace detail {

// Everything a connection owns, kept behind a pointer so that statements and
// transactions can refer to it while the Connection object itself moves, and
// so that it can wait in the idle cache between two Connection objects.
struct ConnectionState {
    sqlite3* db = nullptr;
    // Idle prepared statements by SQL text, least recently used first.
    std::vector<std::pair<std::string, sqlite3_stmt*>> cache;
    // The file's absolute path when the connection may be kept idle for
    // reuse; empty for in-memory, temporary and URI databases.
    std::string key;
    pid_t pid = ::getpid();
    // Cleared by a failure that leaves the connection in doubt, by a change of
    // its settings, and when its handle is taken out.
    bool reusable = true;
    // Set by a failure that found the file damaged or no database.
    bool met_damage = false;
    // SQLite's extended code of the last failure (what follows it, such as
    // the rollback of a transaction begun for a write, does not change it).
    int last_failure = SQLITE_OK;
    // Rows changed as of the last commit or rollback (the hooks below), and
    // whether the commit under way changed any: a statement that then
    // succeeds has written to the file (write_faults.hpp).
    sqlite3_int64 changes_seen = 0;
    bool committing_changes = false;
    // The file's watch (watch_writes), when it has one; the file's device
    // and inode while this connection counts in open_files().
    WriteWatch* watch = nullptr;
    std::optional<std::pair<dev_t, ino_t>> counted;
    // A write outside a transaction the watch wrapped in one of its own.
    bool wrapped = false;
    // What the write under way changes, and where the connection's count of
    // changed rows and the schema's version stood before it.
    WriteKind writing = WriteKind::Other;
    sqlite3_int64 changes_before = 0;
    std::optional<std::int64_t> schema_before;
    // The watch was asked in the open transaction, and what it handed back;
    // that of the transaction being committed, until its WAL hook.
    bool watched_in_transaction = false;
    std::uint64_t watch_token = 0;
    // SQLite's count of the pages this connection wrote to the journal, as
    // of before its open transaction (note_outside_transaction).
    int pages_written_before = 0;
    std::uint64_t committing_token = 0;

    static constexpr std::size_t kCacheCapacity = 64;

    ~ConnectionState() {
        // A forked child must not close what its parent still uses: SQLite's
        // locks and its WAL would be touched from the wrong process.
        if (pid != ::getpid()) return;
        if (counted) {
            std::lock_guard lock(g_open_mutex);
            if (--open_files()[*counted] == 0) open_files().erase(*counted);
        }
        for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
        // The last connection to close would copy the log into a file whose
        // writes are refused, or that it found damaged.
        if (db != nullptr && (met_damage || refusal_for(key)))
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // close_v2: a statement still borrowed (a programming error) keeps
        // the handle alive as a zombie instead of leaking it silently open.
        if (db != nullptr) sqlite3_close_v2(db);
    }

    // SQLite's text of the last failure; notes whether it leaves the
    // connection in doubt, or met a damaged file.
    std::string error() {
        const int code = sqlite3_extended_errcode(db);
        last_failure = code;
        if (!leaves_connection_sound(code)) reusable = false;
        if ((code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB) met_damage = true;
        return sqlite3_errmsg(db);
    }

    // What the machine did with this connection's writes, after a statement
    // or batch ended: a write it refused, or one committed that changed rows.
    void note_failed(const std::string& message) {
        note_failed(message, sqlite3_extended_errcode(db));
    }
    void note_failed(const std::string& message, int code) {
        committing_changes = false;
        if (key.empty() || !is_refused_write(code)) return;
        std::string reason = message;
        // The system's error is this failure's only where the file system failed.
        const int system = sqlite3_system_errno(db);
        if (system != 0 && (code & 0xff) != SQLITE_READONLY)
            reason += fmt::format(" ({})", util::os_error_text(system));
        note_refused_write(key, std::move(reason));
    }
    void note_succeeded() {
        if (!committing_changes) return;
        committing_changes = false;
        note_write_committed(key);
    }

    // The batch statement by statement, as sqlite3_exec runs it; while the
    // file's writes are refused, up to the first that would write: that one
    // fails with the refusal.
    Result<void> exec(std::string_view sql) {
        const auto refused = refusal_for(key);
        const char* at = sql.data();
        const char* const end = sql.data() + sql.size();
        while (at < end) {
            sqlite3_stmt* stmt = nullptr;
            const char* tail = nullptr;
            if (sqlite3_prepare_v2(db, at, static_cast<int>(end - at), &stmt, &tail) != SQLITE_OK)
                return fail(error());
            at = tail;
            if (stmt == nullptr) continue;  // blanks or a comment
            const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> held(stmt,
                                                                            sqlite3_finalize);
            const bool writes = sqlite3_stmt_readonly(stmt) == 0;
            if (writes && refused) return fail(*refused);
            note_outside_transaction();
            if (writes) TRY(begin_write(stmt));
            int rc = SQLITE_ROW;
            while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
            if (rc != SQLITE_DONE) {
                std::string message = error();
                note_failed(message);
                if (writes) (void)end_write(false);
                return fail(std::move(message));
            }
            note_succeeded();
            if (writes) TRY(end_write(true));
        }
        return {};
    }

    // Before the first step of a statement that writes: on a watched file, a
    // write of rows outside a transaction gets one of its own.
    Result<void> begin_write(sqlite3_stmt* stmt) {
        if (watch == nullptr) return {};
        const WriteKind kind = write_kind(stmt);
        const bool wrap = sqlite3_get_autocommit(db) != 0 && kind == WriteKind::Rows;
        // BEGIN IMMEDIATE is a write of its own kind: it passes here first.
        if (wrap) TRY(run("BEGIN IMMEDIATE"));
        wrapped = wrap;
        writing = kind;
        changes_before = sqlite3_total_changes64(db);
        schema_before = kind == WriteKind::Schema && sqlite3_get_autocommit(db) == 0
                            ? schema_version(db)
                            : std::nullopt;
        return {};
    }

    // Before a statement's first step: outside a transaction, what the next
    // one starts from.
    void note_outside_transaction() {
        if (watch != nullptr && sqlite3_get_autocommit(db) != 0)
            pages_written_before = pages_written();
    }

    // Whether the open transaction holds pages it changed: its changed pages
    // go to the journal (uncommitted) and SQLite's count of pages written
    // there says whether there were any.
    // A failure to write them (a full disk) is the write's.
    Result<bool> holds_changed_pages() {
        const int flushed = sqlite3_db_cacheflush(db);
        if (flushed == SQLITE_BUSY) return true;
        if (flushed != SQLITE_OK) {
            // The flush leaves the connection's own error as it was: the
            // text is the code's.
            last_failure = flushed;
            if (!leaves_connection_sound(flushed)) reusable = false;
            std::string message = sqlite3_errstr(flushed);
            note_failed(message, flushed);
            return fail(std::move(message));
        }
        return pages_written() > pages_written_before;
    }
    int pages_written() const {
        int written = 0, highest = 0;
        (void)sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 0);
        return written;
    }

    // Whether the write that just ended changed rows or the schema.
    bool write_changed() {
        switch (writing) {
            case WriteKind::Rows:
                return sqlite3_total_changes64(db) > changes_before;
            case WriteKind::Schema:
                return schema_before && schema_version(db) != schema_before;
            case WriteKind::Other:
                return false;
        }
        return false;
    }

    // After a statement that writes ended, `succeeded` or not: the watch is
    // asked once per transaction, after its first statement that changed
    // rows or the schema (a write it cannot tell of is seen after its
    // commit: WriteWatch::after_commit), and a transaction begun for the
    // statement ends with it (a failed COMMIT fails it).
    Result<void> end_write(bool succeeded) {
        if (watch == nullptr) return {};
        Result<void> outcome;
        if (succeeded && !watched_in_transaction && sqlite3_get_autocommit(db) == 0 &&
            write_changed()) {
            if (!watch->wants_to_write(db)) {
                watched_in_transaction = true;
            } else if (const auto changed = holds_changed_pages(); !changed) {
                outcome = fail(changed.error());
            } else if (*changed) {
                watched_in_transaction = true;
                watch_token = watch->write_in_transaction(db);
            }
        }
        if (!std::exchange(wrapped, false)) return outcome;
        if (outcome && succeeded) outcome = run("COMMIT");
        // What was not committed goes, and the connection is as it was.
        if (sqlite3_get_autocommit(db) == 0) (void)run("ROLLBACK");
        return outcome;
    }

    void give_back(std::string sql, sqlite3_stmt* stmt) {
        const int reset = sqlite3_reset(stmt);
        // A write given back before its end: it ended as it was reset.
        if (wrapped) (void)end_write(reset == SQLITE_OK);
        sqlite3_clear_bindings(stmt);
        const bool cached = std::any_of(cache.begin(), cache.end(),
                                        [&](const auto& entry) { return entry.first == sql; });
        if (cached) {
            sqlite3_finalize(stmt);  // a second copy prepared while the first was borrowed
            return;
        }
        cache.emplace_back(std::move(sql), stmt);
        if (cache.size() > kCacheCapacity) {
            sqlite3_finalize(cache.front().second);
            cache.erase(cache.begin());
        }
    }

    // True when nothing of the last user is left on the connection.
    bool clean() const {
        if (!reusable || key.empty() || pid != ::getpid()) return false;
        if (sqlite3_get_autocommit(db) == 0) return false;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr;
             s = sqlite3_next_stmt(db, s)) {
            if (sqlite3_stmt_busy(s) != 0) return false;
        }
        int foreign_keys = 0;
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys);
        return foreign_keys == 1;
    }

    // True while the path still names the file this connection has open and
    // a new opening would get it read-write, as this one has it.
    bool still_fits() const {
        int moved = 1;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
            moved != 0)
            return false;
        if (sqlite3_db_readonly(db, "main") != 0) return false;
        return ::access(key.c_str(), R_OK | W_OK) == 0;
    }

    // The statement for `sql` from the cache, prepared on first use; one
    // that would write fails while this file's writes are refused.
    Result<Statement> prepare(std::string_view sql);
    // The same without the refusal of writes.
    Result<Statement> prepare_any(std::string_view sql);
    // Runs a statement without parameters through the cache (a
    // transaction's BEGIN and COMMIT, parsed once per connection).
    Result<void> run(std::string_view sql) {
        auto statement = TRY(prepare(sql));
        TRY(statement.run());
        return {};
    }
};

}  // namespace detail

namespace {

using detail::ConnectionState;

// Marks the connection as not reusable when a statement being prepared
// changes what a later user would find: a PRAGMA given a value (other than
// the kept ones), ATTACH or DETACH, a temporary object. Never refuses.
int watch_settings(void* user, int action, const char* name, const char* value, const char*,
                   const char*) {
    auto* state = static_cast<ConnectionState*>(user);
    switch (action) {
        case SQLITE_PRAGMA:
            if (value != nullptr &&
                !leaves_connection_as_opened(name != nullptr ? name : "", value))
                state->reusable = false;
            break;
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
            state->reusable = false;
            break;
        default:
            break;
    }
    return SQLITE_OK;
}

// The commit and rollback hooks: whether a commit changes rows, counted
// from the last commit or rollback. Never veto the commit.
int note_commit(void* user) {
    auto* state = static_cast<ConnectionState*>(user);
    const sqlite3_int64 changes = sqlite3_total_changes64(state->db);
    state->committing_changes = changes > state->changes_seen;
    state->changes_seen = changes;
    state->watched_in_transaction = false;
    state->committing_token = std::exchange(state->watch_token, 0);
    return 0;
}
void note_rollback(void* user) {
    auto* state = static_cast<ConnectionState*>(user);
    state->watched_in_transaction = false;
    // What the watch wrote went with it (a failed commit rolls back after
    // its commit hook ran).
    state->watch_token = 0;
    state->committing_token = 0;
    state->changes_seen = sqlite3_total_changes64(state->db);
    state->committing_changes = false;
}
// SQLite's WAL hook of a watched file's connection: after a commit.
int note_frames(void* user, sqlite3* db, const char* schema, int frames) {
    auto* state = static_cast<ConnectionState*>(user);
    state->watch->after_commit(db, schema, frames, std::exchange(state->committing_token, 0));
    return SQLITE_OK;
}

// The idle connections of one thread, least recently returned first.
class IdleConnections {
  public:
    ~IdleConnections();

    // An idle connection on the file `key` that still fits it, or null.
    // Idle connections on that file that no longer fit are closed.
    std::unique_ptr<ConnectionState> take(const std::string& key) {
        forget_after_fork();
        for (std::size_t i = idle_.size(); i-- > 0;) {
            if (idle_[i]->key != key) continue;
            auto state = std::move(idle_[i]);
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
            if (state->still_fits()) return state;
        }
        return nullptr;
    }

    void put(std::unique_ptr<ConnectionState> state) {
        forget_after_fork();
        // The parsed schema and the prepared statements stay; the page cache
        // stays with the connection returned last only (see kCacheKib).
        if (!idle_.empty()) sqlite3_db_release_memory(idle_.back()->db);
        idle_.push_back(std::move(state));
        if (idle_.size() > kIdlePerThread) idle_.pop_front();
    }

  private:
    // A forked child starts with no idle connection; its parent's are left
    // alone (ConnectionState closes nothing of another process).
    void forget_after_fork() {
        if (pid_ == ::getpid()) return;
        idle_.clear();
        pid_ = ::getpid();
    }

    std::deque<std::unique_ptr<ConnectionState>> idle_;
    pid_t pid_ = ::getpid();
};

// Set once this thread's cache is gone (the thread is ending): connections
// closed after that close for good.
thread_local bool t_idle_gone = false;
thread_local IdleConnections t_idle;

IdleConnections::~IdleConnections() {
    t_idle_gone = true;
}

IdleConnections* idle_connections() {
    return t_idle_gone ? nullptr : &t_idle;
}

// The cache key of `path`: its absolute form, or empty when the database
// must not be kept (in memory, temporary, a URI).
std::string cache_key(const std::string& native) {
    if (native.empty() || native == ":memory:" || native.starts_with("file:")) return {};
    std::error_code ec;
    auto absolute = std::filesystem::absolute(native, ec);
    if (ec) return {};
    return absolute.native();
}

}  // namespace

std::uint64_t connections_opened() {
    return g_opened.load(std::memory_order_relaxed);
}

void refuse_writes(const std::filesystem::path& path, std::string text) {
    const std::string key = cache_key(path.native());
    if (key.empty()) return;
    std::lock_guard lock(g_refused_mutex);
    refused_files().insert_or_assign(key, std::move(text));
    g_any_refused.store(true, std::memory_order_release);
}

std::optional<std::string> writes_refused(const std::filesystem::path& path) {
    return refusal_for(cache_key(path.native()));
}

void hold_writes(const std::filesystem::path& path) {
    const std::string key = cache_key(path.native());
    if (key.empty()) return;
    std::lock_guard lock(g_held_mutex);
    held_files().insert(key);
    g_any_held.store(true, std::memory_order_release);
}

void release_writes(const std::filesystem::path& path) {
    std::lock_guard lock(g_held_mutex);
    held_files().erase(cache_key(path.native()));
    if (held_files().empty()) g_any_held.store(false, std::memory_order_release);
    g_held_cv.notify_all();
}

void watch_writes(const std::filesystem::path& path, WriteWatch* watch) {
    const std::string key = cache_key(path.native());
    if (key.empty()) return;
    std::lock_guard lock(g_watch_mutex);
    watches().insert_or_assign(key, watch);
    g_any_watched.store(true, std::memory_order_release);
}

bool open_in_this_process(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    std::lock_guard lock(g_open_mutex);
    return open_files().contains({st.st_dev, st.st_ino});
}

void wait_for_held_writes() {
    if (!g_any_held.load(std::memory_order_acquire)) return;
    std::unique_lock lock(g_held_mutex);
    g_held_cv.wait(lock, [] { return held_files().empty(); });
}

namespace {

int clamp_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX));
}

}  // namespace

// ---- Row ----

int Row::column_count() const {
    return sqlite3_column_count(stmt_);
}
Row::Type Row::type(int col) const {
    return static_cast<Type>(sqlite3_column_type(stmt_, col));
}
bool Row::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::int64_t Row::int64(int col) const {
    return sqlite3_column_int64(stmt_, col);
}
double Row::real(int col) const {
    return sqlite3_column_double(stmt_, col);
}

std::string Row::text(int col) const {
    return std::string(text_view(col));
}

std::string_view Row::text_view(int col) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    const int size = sqlite3_column_bytes(stmt_, col);
    return data == nullptr ? std::string_view()
                           : std::string_view(data, static_cast<std::size_t>(size));
}

Blob Row::blob(int col) const {
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
    const int size = sqlite3_column_bytes(stmt_, col);
    return data == nullptr ? Blob() : Blob(data, data + size);
}

std::optional<std::int64_t> Row::optional_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}
std::optional<double> Row::optional_real(int col) const {
    if (is_null(col)) return std::nullopt;
    return real(col);
}
std::optional<std::string> Row::optional_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

Result<void> Row::expect_type(int col, int sqlite_type) const {
    const int actual = sqlite3_column_type(stmt_, col);
    if (actual == sqlite_type) return {};
    static constexpr std::string_view kTypeNames[] = {"",     "Integer", "Real",
                                                      "Text", "Blob",    "Null"};
    const char* name = sqlite3_column_name(stmt_, col);
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}",
                            actual >= 1 && actual <= 5 ? kTypeNames[actual] : "Unknown", col,
                            name == nullptr ? "" : name));
}

Result<std::string> Row::checked_text(int col) const {
    TRY(expect_type(col, SQLITE_TEXT));
    return text(col);
}

Result<std::int64_t> Row::checked_int64(int col) const {
    TRY(expect_type(col, SQLITE_INTEGER));
    return int64(col);
}

Result<std::optional<std::int64_t>> Row::checked_optional_int64(int col) const {
    if (is_null(col)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(TRY(checked_int64(col)));
}

Result<std::optional<std::string>> Row::checked_optional_text(int col) const {
    if (is_null(col)) return std::optional<std::string>();
    return std::optional<std::string>(TRY(checked_text(col)));
}

Result<double> Row::checked_real(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_INTEGER) return real(col);
    TRY(expect_type(col, SQLITE_FLOAT));
    return real(col);
}

Result<std::string> Row::lenient_text(int col) const {
    TRY(expect_type(col, SQLITE_TEXT));
    return text::from_utf8_lossy(text_view(col));
}

Result<std::optional<std::string>> Row::lenient_optional_text(int col) const {
    if (is_null(col)) return std::optional<std::string>();
    return std::optional<std::string>(TRY(lenient_text(col)));
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      sql_(std::move(other.sql_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      writes_(other.writes_) {}

Statement::~Statement() {
    if (owner_ != nullptr && stmt_ != nullptr) owner_->give_back(std::move(sql_), stmt_);
}

Result<void> Statement::bind(Params params) {
    return bind_values(std::span<const Value>(params.begin(), params.size()));
}

namespace {

// Binds `params` to ?1, ?2, ... of `stmt`, texts and blobs with `keep`:
// SQLITE_TRANSIENT copies them, SQLITE_STATIC reads them where they are (for
// a statement run to its end while they live).
Result<void> bind_to(sqlite3_stmt* stmt, std::span<const Value> params,
                     sqlite3_destructor_type keep, detail::ConnectionState& owner) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const int needed = sqlite3_bind_parameter_count(stmt);
    if (static_cast<int>(params.size()) != needed) {
        return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                params.size(), needed));
    }
    int index = 1;
    for (const Value& v : params) {
        int rc = SQLITE_OK;
        switch (v.kind()) {
            case Value::Kind::Null:
                rc = sqlite3_bind_null(stmt, index);
                break;
            case Value::Kind::Integer:
                rc = sqlite3_bind_int64(stmt, index, v.integer());
                break;
            case Value::Kind::Real:
                rc = sqlite3_bind_double(stmt, index, v.real());
                break;
            case Value::Kind::Text:
                rc = sqlite3_bind_text64(stmt, index, v.bytes().data(), v.bytes().size(), keep,
                                         SQLITE_UTF8);
                break;
            case Value::Kind::Bytes:
                rc = sqlite3_bind_blob64(stmt, index, v.bytes().data(), v.bytes().size(), keep);
                break;
        }
        if (rc != SQLITE_OK) return fail(owner.error());
        ++index;
    }
    return {};
}

}  // namespace

Result<void> Statement::bind_values(std::span<const Value> params) {
    return bind_to(stmt_, params, SQLITE_TRANSIENT, *owner_);
}

Result<bool> Statement::step() {
    if (sqlite3_stmt_busy(stmt_) == 0) {
        owner_->note_outside_transaction();
        if (writes_) TRY(owner_->begin_write(stmt_));
    }
    switch (sqlite3_step(stmt_)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            owner_->note_succeeded();
            if (writes_) TRY(owner_->end_write(true));
            return false;
        default: {
            // The message belongs to the connection; read it before the reset,
            // which would otherwise keep it but is needed to clear the error.
            std::string message = owner_->error();
            owner_->note_failed(message);
            sqlite3_reset(stmt_);
            if (writes_) (void)owner_->end_write(false);
            return fail(std::move(message));
        }
    }
}

Result<int> Statement::run() {
    while (TRY(step())) {
    }
    return sqlite3_changes(sqlite3_db_handle(stmt_));
}

// ---- Transaction ----

Transaction::~Transaction() {
    if (owner_ != nullptr && sqlite3_get_autocommit(owner_->db) == 0) {
        (void)owner_->exec("ROLLBACK");
    }
}

Result<void> Transaction::commit() {
    TRY(owner_->run("COMMIT"));
    owner_ = nullptr;
    return {};
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Connection::~Connection() {
    release();
}

void Connection::release() {
    if (!state_) return;
    if (state_->clean()) {
        if (IdleConnections* idle = idle_connections()) {
            idle->put(std::move(state_));
            return;
        }
    }
    state_.reset();
}

void Connection::close() {
    state_.reset();
}

Result<Connection> Connection::open(const std::filesystem::path& path,
                                    std::chrono::milliseconds busy_timeout) {
    const std::string& native = path.native();
    // A path is bytes: SQLite hands them to the system as they are. Only a
    // NUL would cut it short.
    if (native.find('\0') != std::string::npos) return fail("path holds a NUL character");

    std::string key = cache_key(native);
    if (!key.empty()) {
        if (IdleConnections* idle = idle_connections()) {
            if (auto warm = idle->take(key)) {
                if (sqlite3_busy_timeout(warm->db, clamp_ms(busy_timeout)) != SQLITE_OK)
                    return fail(warm->error());
                return Connection(std::move(warm));
            }
        }
    }

    (void)prepare_allocator();
    (void)watch_for_damage();
    auto state = std::make_unique<detail::ConnectionState>();
    state->key = std::move(key);
    g_opened.fetch_add(1, std::memory_order_relaxed);
    // Even a failed open hands back a handle (for its message); the state's
    // destructor closes it.
    if (sqlite3_open_v2(native.c_str(), &state->db, kOpenFlags, nullptr) != SQLITE_OK) {
        if (state->db == nullptr) return fail("out of memory");
        return fail(state->error());
    }
    if (struct stat st {}; !state->key.empty() && ::stat(native.c_str(), &st) == 0) {
        std::lock_guard lock(g_open_mutex);
        ++open_files()[{st.st_dev, st.st_ino}];
        state->counted.emplace(st.st_dev, st.st_ino);
    }
    sqlite3_extended_result_codes(state->db, 1);
    if (sqlite3_busy_timeout(state->db, clamp_ms(busy_timeout)) != SQLITE_OK)
        return fail(state->error());
    TRY(state->exec("PRAGMA foreign_keys=ON"));
    // synchronous=FULL, chosen: in WAL mode every commit then syncs the log
    // once, so a write Kyv has answered for (a memory, a grant, a revocation,
    // a claimed task) survives a power cut as well as a crash. NORMAL would
    // save that one sync per commit but could lose the last commits on power
    // loss; Kyv's commits are few and small, so the sync is the cheaper side.
    // Setting synchronous or the cache size reads the file's schema, so a
    // file that is no database (or stays locked past the busy timeout) fails
    // it here. The opening still succeeds, as before: the first statement
    // reports the file's trouble with SQLite's own text. Such a connection
    // keeps the library's compiled defaults and is never kept for reuse.
    if (!state->exec("PRAGMA synchronous=FULL") ||
        !state->exec(fmt::format("PRAGMA cache_size=-{}", kCacheKib)))
        state->reusable = false;
    // What the watch sets is part of the connection as opened: set before
    // the authorizer looks at what changes it.
    state->watch = watch_of(state->key);
    if (state->watch != nullptr) state->watch->opened(state->db);
    sqlite3_set_authorizer(state->db, watch_settings, state.get());
    sqlite3_commit_hook(state->db, note_commit, state.get());
    sqlite3_rollback_hook(state->db, note_rollback, state.get());
    if (state->watch != nullptr) {
        (void)sqlite3_db_config(state->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_wal_hook(state->db, note_frames, state.get());
    }
    return Connection(std::move(state));
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    if (sqlite3_busy_timeout(state_->db, clamp_ms(timeout)) != SQLITE_OK)
        return fail(state_->error());
    return {};
}

Result<void> Connection::exec_batch(std::string_view sql) {
    return state_->exec(sql);
}

Result<int> Connection::execute(std::string_view sql, Params params) {
    auto stmt = TRY(prepare_cached(sql));
    // The statement runs to its end here and gives back its bindings when it
    // goes, while `params` still live: a long text is read where it is.
    TRY(bind_to(stmt.raw(), std::span<const Value>(params.begin(), params.size()), SQLITE_STATIC,
                *state_));
    return stmt.run();
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    return state_->prepare(sql);
}

Result<Statement> detail::ConnectionState::prepare(std::string_view sql) {
    auto statement = TRY(prepare_any(sql));
    if (sqlite3_stmt_readonly(statement.raw()) != 0) return statement;
    wait_while_held(key);
    if (auto refused = refusal_for(key))
        return fail(std::move(*refused));  // the statement goes back to the cache
    statement.writes_ = true;
    return statement;
}

Result<Statement> detail::ConnectionState::prepare_any(std::string_view sql) {
    const auto found = std::find_if(cache.begin(), cache.end(),
                                    [&](const auto& entry) { return entry.first == sql; });
    if (found != cache.end()) {
        auto [text, stmt] = std::move(*found);
        cache.erase(found);
        return Statement(this, std::move(text), stmt);
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, &tail) != SQLITE_OK) {
        return fail(error());
    }
    if (stmt == nullptr) return fail("SQL holds no statement");
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        sqlite3_finalize(stmt);
        return fail("Multiple statements provided");
    }
    return Statement(this, std::string(sql), stmt);
}

Result<Transaction> Connection::transaction(TransactionKind kind) {
    TRY(state_->run(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(state_.get());
}

bool Connection::in_transaction() const {
    return sqlite3_get_autocommit(state_->db) == 0;
}

Result<std::int32_t> Connection::user_version() {
    return query_one("PRAGMA user_version",
                     [](const Row& row) { return static_cast<std::int32_t>(row.int64(0)); });
}

Result<void> Connection::set_user_version(std::int32_t version) {
    // PRAGMA takes no parameters; the text is built from an integer only.
    return state_->exec(fmt::format("PRAGMA user_version = {}", version));
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(state_->db);
}
int Connection::last_error_code() const {
    return state_->last_failure;
}
namespace {

// Steps of SQLite's machine between two looks at the stop token.
constexpr int kStepsBetweenLooks = 256;

int looks_at_stop(void* token) {
    return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}

}  // namespace

InterruptOnStop::InterruptOnStop(Connection& conn, std::stop_token token)
    : db_(conn.state_->db), token_(token), callback_(std::move(token), Interrupt{db_}) {
    sqlite3_progress_handler(db_, kStepsBetweenLooks, looks_at_stop, &token_);
}

InterruptOnStop::~InterruptOnStop() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

void InterruptOnStop::Interrupt::operator()() const noexcept {
    sqlite3_interrupt(db);
}

sqlite3* Connection::raw() const {
    state_->reusable = false;
    return state_->db;
}

}  // namespace kyv::db
