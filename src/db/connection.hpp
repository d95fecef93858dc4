// The one way Kyv talks to SQLite: an RAII connection with a statement cache
// and a small typed statement/row API.
//
// Every connection of the system is opened here, the same way:
//   - flags 0x8046 (read-write, create, URI file names, no SQLite mutex);
//   - busy timeout 5000 ms, set at opening (a failure to set it fails the
//     opening); callers that need longer raise it with set_busy_timeout;
//   - extended result codes on, PRAGMA foreign_keys=ON;
//   - PRAGMA synchronous=FULL, chosen here rather than inherited: in WAL mode
//     every commit is on disk before it is acknowledged, so no acknowledged
//     write is lost to a crash or a power cut (NORMAL would risk the last
//     commits for fewer fsyncs). Setting it reads the schema; a file that is
//     not a database still opens, and its first statement fails with
//     SQLite's text, as it always did.
//
// Opening is cheap: do it per call. `Connection::open` hands out a warm
// connection from a small cache of this thread (at most kIdlePerThread idle
// ones) when one is idle for the same file, and a connection going out of
// scope goes back there instead of closing. A warm connection has its schema
// parsed and its prepared statements ready; a new one parses the schema (~100
// objects) at its first statement. So the pattern every command body follows
// is the plain one:
//
//   auto conn = TRY(db::Connection::open(db.path));   // warm when it can be
//   return read_something(conn);                       // conn goes back idle
//
// (The tables are there: the start makes every one, db/schema.hpp.)
//
// To the caller a warm connection is a fresh one: the busy timeout is set to
// the asked value, errors are SQLite's own texts, what the caller runs runs
// every time. The cache keeps this so:
//   - a connection never crosses threads through the cache (each thread has
//     its own; a forked child never takes over its parent's);
//   - it goes back only clean: no open transaction, no statement mid-step,
//     foreign keys on, nothing set on it by a PRAGMA (other than reads and
//     user_version), no ATTACH, no temporary objects, its raw() handle never
//     taken; and no failure since opening that leaves it in doubt (only
//     statement-level failures keep it: SQL errors, constraints, busy or
//     locked, type and range errors);
//   - it is handed out only while the path still names the file it has open
//     (not deleted, moved or replaced) and that file is readable and writable
//     by this process; otherwise it is closed and a new one opened;
//   - in-memory, temporary and URI databases are never kept.
// connections_opened() counts the real openings, for tests and benchmarks.
//
// Writes to a file can be held while it is checked (hold_writes), and writes
// to a damaged file refused (refuse_writes): from then on every
// connection of this process on that file fails each statement that would
// write it, with the text given, before it runs, and closes without copying
// its log into the file; statements that only read go on as before. A
// connection that met damage (SQLite's corrupt or not-a-database) closes
// without copying its log into the file either.
//
// SQL text is always a constant of the code: values reach SQLite only through
// positional parameters (?1, ?2, ...), never by building SQL from input.
//
// Errors are values. The error text is SQLite's own message (sqlite3_errmsg,
// e.g. "database is locked", "UNIQUE constraint failed: t.c"); a query that
// expected one row and found none fails with "Query returned no rows".
//
// Threads: SQLite's own mutex is off, so a Connection (and every Statement
// borrowed from it) is used by one thread at a time. Stores take one per
// operation; db::Db guards its single long-lived connection with a lock.
//
// Typical use:
//
//   TRY(conn.execute("INSERT INTO context (key, value) VALUES (?1, ?2)", {key, value}));
//   auto value = TRY(conn.query_optional(
//       "SELECT value FROM context WHERE key = ?1", {key},
//       [](const db::Row& row) { return row.text(0); }));
//   auto tx = TRY(conn.transaction());
//   ... statements ...
//   TRY(tx.commit());  // rolled back when tx goes out of scope uncommitted
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kyv::db {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX.
inline constexpr int kOpenFlags = 0x8046;
// Busy timeout every opening sets.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// Error text of query_one when the query yields no row.
inline constexpr std::string_view kNoRows = "Query returned no rows";
// Idle connections a thread keeps for reuse (all files together).
inline constexpr std::size_t kIdlePerThread = 8;

// SQLite connections opened by this process so far (warm ones handed out
// again do not count).
std::uint64_t connections_opened();

// From now on, every statement of this process that would write the database
// file at `path` fails with `text` instead (reads go on); nothing lifts it but
// a new start. For a file found damaged, so that no write buries the damage.
void refuse_writes(const std::filesystem::path& path, std::string text);
// The text writes to the file at `path` are refused with, or none.
std::optional<std::string> writes_refused(const std::filesystem::path& path);

// Until release_writes, every statement of this process that would write the
// file at `path` waits before it runs (and then fails, when its writes are
// refused meanwhile); reads go on. For a file whose check has not yet found
// it sound, so that no write is acknowledged into a file found damaged.
void hold_writes(const std::filesystem::path& path);
void release_writes(const std::filesystem::path& path);
// Waits until no file's writes are held.
void wait_for_held_writes();

// What the owner of a database file asks of every connection this process
// opens on it from then on (own_journal.hpp keeps Kyv's own file so). Its
// calls run on the connection's thread, with the connection's raw handle:
// what it runs there it runs directly on the handle, never through a
// Connection. A watched file's journal is never copied into the file as its
// connections close: only its owner does that (after_commit).
//
// A write outside a transaction (INSERT, UPDATE, DELETE, REPLACE or WITH)
// runs, on a watched file, in a transaction of its own (BEGIN IMMEDIATE,
// the write, what the watch adds, COMMIT), so that the watch's writes go in
// the same commit as the caller's: no extra commit, no extra sync. Other
// writes outside a transaction (a schema change, a PRAGMA) run as they are.
class WriteWatch {
  public:
    virtual ~WriteWatch() = default;
    // When a connection on the file is opened, before anything else runs
    // on it: what the watch sets on it for as long as it lives.
    virtual void opened(sqlite3* db) = 0;
    // Right after a transaction's first statement that changed rows or the
    // schema, while it is open and the connection holds the file's write
    // lock: whether the watch would write in it (a cheap look).
    virtual bool wants_to_write(sqlite3* db) = 0;
    // Then, once the transaction is seen to hold changed pages (a command
    // of a virtual table may count as a change and change none): the watch
    // writes in it. What it hands back comes back to after_commit, if the
    // transaction commits (0: it wrote nothing).
    virtual std::uint64_t write_in_transaction(sqlite3* db) = 0;
    // After each commit of a connection on the file that wrote `frames`
    // frames into the journal of `schema` (SQLite's WAL hook); `token` is
    // what write_in_transaction handed back in that transaction (0: it was not
    // asked, as for a write outside a transaction it could not wrap, or it
    // wrote nothing).
    virtual void after_commit(sqlite3* db, const char* schema, int frames,
                              std::uint64_t token) = 0;
};
// From now on, connections this process opens on the file at `path` report
// to `watch`, which must live as long as the process. Before the first
// connection opens the file.
void watch_writes(const std::filesystem::path& path, WriteWatch* watch);

// Bytes bound or read as a BLOB.
using Blob = std::vector<unsigned char>;

// One positional parameter value. Converts implicitly from the usual C++
// types, so parameters are written as a braced list: {id, name, 42, nullptr}.
// Text and blob values are borrowed: the source must outlive the call, which
// a braced list of arguments always does.
class Value {
  public:
    enum class Kind { Null, Integer, Real, Text, Bytes };

    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    Value(bool v) : kind_(Kind::Integer), integer_(v ? 1 : 0) {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I v)
        : kind_(Kind::Integer), integer_(static_cast<std::int64_t>(v)) {
        static_assert(sizeof(I) < 8 || std::is_signed_v<I>,
                      "64-bit unsigned values do not fit SQLite's INTEGER; convert explicitly");
    }
    Value(double v) : kind_(Kind::Real), real_(v) {}
    Value(std::string_view v) : kind_(Kind::Text), text_(v) {}
    Value(const std::string& v) : kind_(Kind::Text), text_(v) {}
    Value(const char* v) : kind_(Kind::Text), text_(v) {}
    Value(const Blob& v)
        : kind_(Kind::Bytes), text_(reinterpret_cast<const char*>(v.data()), v.size()) {}
    // An empty optional binds NULL.
    template <class T>
    Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value(nullptr)) {}

    Kind kind() const { return kind_; }
    std::int64_t integer() const { return integer_; }
    double real() const { return real_; }
    // Text, or the bytes of a blob.
    std::string_view bytes() const { return text_; }

  private:
    Kind kind_ = Kind::Null;
    std::int64_t integer_ = 0;
    double real_ = 0;
    std::string_view text_;
};

// Parameters of one statement, in order: the first binds ?1.
using Params = std::initializer_list<Value>;

// The current row of a statement that was stepped. Columns count from 0.
// Getters follow SQLite's own conversions: NULL reads as 0, 0.0 or "";
// the optional_ getters tell NULL apart.
class Row {
  public:
    // SQLite's storage classes, by their codes.
    enum class Type { Integer = 1, Real = 2, Text = 3, Bytes = 4, Null = 5 };

    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    int column_count() const;
    // The storage class of the column's value as stored (ask before a getter
    // converts it).
    Type type(int col) const;
    bool is_null(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    // The text without a copy: valid until the statement steps, resets or goes.
    std::string_view text_view(int col) const;
    Blob blob(int col) const;
    std::optional<std::int64_t> optional_int64(int col) const;
    std::optional<double> optional_real(int col) const;
    std::optional<std::string> optional_text(int col) const;

    // Strict reads for rows that must hold exactly the declared types: a
    // value of another storage class (NULL included, for the non-optional
    // ones) fails with "Invalid column type Null at index: 9, name: created_at".
    Result<std::string> checked_text(int col) const;
    Result<std::int64_t> checked_int64(int col) const;
    Result<std::optional<std::int64_t>> checked_optional_int64(int col) const;
    Result<std::optional<std::string>> checked_optional_text(int col) const;
    // A REAL, or an INTEGER widened to a double (SQLite stores whole REAL
    // values compactly); anything else fails.
    Result<double> checked_real(int col) const;
    // checked_text and checked_optional_text for texts that leave Kyv: bytes
    // that are not UTF-8 (a row another program or an older build wrote)
    // read as U+FFFD instead of failing whoever shows them.
    Result<std::string> lenient_text(int col) const;
    Result<std::optional<std::string>> lenient_optional_text(int col) const;

  private:
    Result<void> expect_type(int col, int sqlite_type) const;

    sqlite3_stmt* stmt_;
};

class Connection;
namespace detail {
struct ConnectionState;
}

// A prepared statement borrowed from a connection's cache (prepare_cached).
// Going out of scope resets it, clears its bindings and gives it back to the
// cache. Must not outlive its connection.
class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Resets the statement and binds `params` to ?1, ?2, ... in order.
    Result<void> bind(Params params);
    // The same for a list whose length is known only at run time.
    Result<void> bind_values(std::span<const Value> params);
    // Advances to the next row: true when a row is available (read it with
    // row()), false when the statement is done.
    Result<bool> step();
    Row row() const { return Row(stmt_); }
    // Runs the statement to its end; returns the number of rows changed.
    Result<int> run();

    sqlite3_stmt* raw() const { return stmt_; }

  private:
    friend struct detail::ConnectionState;
    Statement(detail::ConnectionState* owner, std::string sql, sqlite3_stmt* stmt)
        : owner_(owner), sql_(std::move(sql)), stmt_(stmt) {}

    detail::ConnectionState* owner_;
    std::string sql_;
    sqlite3_stmt* stmt_;
    // It writes the file: the connection's watch sees it (WriteWatch).
    bool writes_ = false;
};

// A transaction on a connection: BEGIN on creation, ROLLBACK on destruction
// unless commit() succeeded. Must not outlive its connection.
class Transaction {
  public:
    Transaction(Transaction&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // COMMIT. On failure the transaction is still open and is rolled back
    // when this object goes.
    Result<void> commit();

  private:
    friend class Connection;
    explicit Transaction(detail::ConnectionState* owner) : owner_(owner) {}
    detail::ConnectionState* owner_;
};

enum class TransactionKind { Deferred, Immediate };

class Connection {
  public:
    // A connection on the database at `path` (created when missing) by the
    // convention above: a warm one of this thread's cache, or a new one. The
    // path is bytes (UTF-8 or not) without NUL characters.
    static Result<Connection> open(const std::filesystem::path& path,
                                   std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    // Goes back to this thread's cache when it is clean, else closes.
    ~Connection();

    // How long a statement waits for another connection's lock before it
    // fails with "database is locked".
    Result<void> set_busy_timeout(std::chrono::milliseconds timeout);

    // Runs a batch of one or more statements separated by ";", without
    // parameters (schema batches, PRAGMAs, BEGIN/COMMIT).
    Result<void> exec_batch(std::string_view sql);

    // Runs one statement with its parameters; returns the rows changed.
    Result<int> execute(std::string_view sql, Params params = {});

    // The cached prepared statement for `sql` (prepared on first use).
    // While one is borrowed, asking for the same SQL again prepares a second.
    Result<Statement> prepare_cached(std::string_view sql);

    // Queries through the cache. `read` maps a Row to a value, returning
    // either T or Result<T> (an error of the reader is returned as is).
    //   query_one:      the first row; no row fails with kNoRows.
    //   query_optional: the first row, or nullopt.
    //   query_all:      every row, in order.
    template <class F>
    auto query_one(std::string_view sql, Params params, F&& read);
    template <class F>
    auto query_optional(std::string_view sql, Params params, F&& read);
    template <class F>
    auto query_all(std::string_view sql, Params params, F&& read);
    template <class F>
    auto query_one(std::string_view sql, F&& read) {
        return query_one(sql, {}, std::forward<F>(read));
    }
    template <class F>
    auto query_optional(std::string_view sql, F&& read) {
        return query_optional(sql, {}, std::forward<F>(read));
    }
    template <class F>
    auto query_all(std::string_view sql, F&& read) {
        return query_all(sql, {}, std::forward<F>(read));
    }

    // BEGIN (or BEGIN IMMEDIATE); see Transaction.
    Result<Transaction> transaction(TransactionKind kind = TransactionKind::Deferred);
    // True while a transaction is open (SQLite's autocommit flag is off).
    bool in_transaction() const;

    // PRAGMA user_version: the schema version stored in the file header.
    Result<std::int32_t> user_version();
    Result<void> set_user_version(std::int32_t version);

    std::int64_t last_insert_rowid() const;
    // Extended result code of the last failed call (e.g. SQLITE_BUSY = 5).
    int last_error_code() const;

    // Closes the connection now instead of keeping it idle for reuse: for a
    // file about to be removed (an idle connection would close later and
    // then delete side files by their names). Nothing may be used after.
    void close();

    // The underlying handle, for what this class does not wrap. Whatever is
    // done with it cannot be seen, so the connection is not reused.
    sqlite3* raw() const;

  private:
    friend class InterruptOnStop;
    explicit Connection(std::unique_ptr<detail::ConnectionState> state);
    void release();
    std::unique_ptr<detail::ConnectionState> state_;
};

// While it lives, once a stop is requested on `token` (from any thread),
// every statement on `conn` ends soon: the one under way at once
// (sqlite3_interrupt), and any, begun before or after, at its next look at
// the token (a progress handler, every few hundred steps of SQLite's
// machine). It fails with SQLite's "interrupted", and the connection is not
// kept for reuse. For long reads and writes a stop must not wait for (a
// check of the whole file). Must not outlive `conn`; the destructor waits
// for an interrupt under way on another thread.
class InterruptOnStop {
  public:
    InterruptOnStop(Connection& conn, std::stop_token token);
    ~InterruptOnStop();
    InterruptOnStop(const InterruptOnStop&) = delete;
    InterruptOnStop& operator=(const InterruptOnStop&) = delete;

  private:
    struct Interrupt {
        sqlite3* db;
        void operator()() const noexcept;
    };
    sqlite3* db_;
    std::stop_token token_;
    std::stop_callback<Interrupt> callback_;
};

// Runs `body()` (which returns a Result) as one write that other connections
// see whole or not at all: BEGIN IMMEDIATE, the body, COMMIT. The write lock
// is taken before the body runs (waiting up to the busy timeout), so what the
// body reads cannot change under it before it writes. An error of the body,
// or a failed COMMIT, rolls back everything the body wrote and is returned.
// On a connection already inside a transaction it fails with SQLite's
// "cannot start a transaction within a transaction" and runs nothing.
template <class F>
auto write_atomically(Connection& conn, F&& body) -> std::invoke_result_t<F&>;

// ---- implementation of the query templates ----

namespace detail {

template <class R>
struct ReadResult {
    using type = R;
    static Result<R> wrap(R&& v) { return Result<R>(std::move(v)); }
};
template <class R>
struct ReadResult<Result<R>> {
    using type = R;
    static Result<R> wrap(Result<R>&& v) { return std::move(v); }
};
template <class F>
using ReadType = typename ReadResult<std::decay_t<std::invoke_result_t<F&, const Row&>>>::type;

template <class F>
Result<ReadType<F>> read_row(F& read, const Row& row) {
    using Ret = std::decay_t<std::invoke_result_t<F&, const Row&>>;
    return ReadResult<Ret>::wrap(read(row));
}

}  // namespace detail

template <class F>
auto Connection::query_one(std::string_view sql, Params params, F&& read) {
    using T = detail::ReadType<F>;
    return [&]() -> Result<T> {
        auto stmt = TRY(prepare_cached(sql));
        TRY(stmt.bind(params));
        if (!TRY(stmt.step())) return fail(std::string(kNoRows));
        return detail::read_row(read, stmt.row());
    }();
}

template <class F>
auto Connection::query_optional(std::string_view sql, Params params, F&& read) {
    using T = detail::ReadType<F>;
    return [&]() -> Result<std::optional<T>> {
        auto stmt = TRY(prepare_cached(sql));
        TRY(stmt.bind(params));
        if (!TRY(stmt.step())) return std::optional<T>();
        return std::optional<T>(TRY(detail::read_row(read, stmt.row())));
    }();
}

template <class F>
auto Connection::query_all(std::string_view sql, Params params, F&& read) {
    using T = detail::ReadType<F>;
    return [&]() -> Result<std::vector<T>> {
        auto stmt = TRY(prepare_cached(sql));
        TRY(stmt.bind(params));
        std::vector<T> rows;
        while (TRY(stmt.step())) rows.push_back(TRY(detail::read_row(read, stmt.row())));
        return rows;
    }();
}

template <class F>
auto write_atomically(Connection& conn, F&& body) -> std::invoke_result_t<F&> {
    auto tx = conn.transaction(TransactionKind::Immediate);
    if (!tx) return std::unexpected(std::move(tx).error());
    auto result = body();
    if (!result) return result;  // rolled back as `tx` goes
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(std::move(committed).error());
    return result;
}

}  // namespace kyv::db
