// Connection, statement cache, binding and row reading over the SQLite C API.
// See connection.hpp for the conventions every connection follows.
#include "db/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "text/text.hpp"

namespace kyv::db {

namespace detail {

// Everything a connection owns, kept behind a pointer so that statements and
// transactions can refer to it while the Connection object itself moves.
struct ConnectionState {
    sqlite3* db = nullptr;
    // Idle prepared statements by SQL text, least recently used first.
    std::vector<std::pair<std::string, sqlite3_stmt*>> cache;

    static constexpr std::size_t CACHE_CAPACITY = 64;

    ~ConnectionState() {
        for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
        // close_v2: a statement still borrowed (a programming error) keeps
        // the handle alive as a zombie instead of leaking it silently open.
        if (db != nullptr) sqlite3_close_v2(db);
    }

    std::string error() const { return sqlite3_errmsg(db); }

    Result<void> exec(std::string_view sql) {
        // sqlite3_exec needs a NUL-terminated text.
        const std::string text(sql);
        if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail(error());
        return {};
    }

    void give_back(std::string sql, sqlite3_stmt* stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        const bool cached = std::any_of(cache.begin(), cache.end(),
                                        [&](const auto& entry) { return entry.first == sql; });
        if (cached) {
            sqlite3_finalize(stmt);  // a second copy prepared while the first was borrowed
            return;
        }
        cache.emplace_back(std::move(sql), stmt);
        if (cache.size() > CACHE_CAPACITY) {
            sqlite3_finalize(cache.front().second);
            cache.erase(cache.begin());
        }
    }
};

}  // namespace detail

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
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    const int size = sqlite3_column_bytes(stmt_, col);
    return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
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

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      sql_(std::move(other.sql_)),
      stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
    if (owner_ != nullptr && stmt_ != nullptr) owner_->give_back(std::move(sql_), stmt_);
}

Result<void> Statement::bind(Params params) {
    return bind_values(std::span<const Value>(params.begin(), params.size()));
}

Result<void> Statement::bind_values(std::span<const Value> params) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    const int needed = sqlite3_bind_parameter_count(stmt_);
    if (static_cast<int>(params.size()) != needed) {
        return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                params.size(), needed));
    }
    int index = 1;
    for (const Value& v : params) {
        int rc = SQLITE_OK;
        switch (v.kind()) {
            case Value::Kind::Null:
                rc = sqlite3_bind_null(stmt_, index);
                break;
            case Value::Kind::Integer:
                rc = sqlite3_bind_int64(stmt_, index, v.integer());
                break;
            case Value::Kind::Real:
                rc = sqlite3_bind_double(stmt_, index, v.real());
                break;
            case Value::Kind::Text:
                rc = sqlite3_bind_text64(stmt_, index, v.bytes().data(), v.bytes().size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            case Value::Kind::Bytes:
                rc = sqlite3_bind_blob64(stmt_, index, v.bytes().data(), v.bytes().size(),
                                         SQLITE_TRANSIENT);
                break;
        }
        if (rc != SQLITE_OK) return fail(owner_->error());
        ++index;
    }
    return {};
}

Result<bool> Statement::step() {
    switch (sqlite3_step(stmt_)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default: {
            // The message belongs to the connection; read it before the reset,
            // which would otherwise keep it but is needed to clear the error.
            std::string message = owner_->error();
            sqlite3_reset(stmt_);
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
    TRY(owner_->exec("COMMIT"));
    owner_ = nullptr;
    return {};
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& path,
                                    std::chrono::milliseconds busy_timeout) {
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos) return fail("path holds a NUL character");
    if (!text::is_valid_utf8(native)) return fail("path is not valid UTF-8");

    auto state = std::make_unique<detail::ConnectionState>();
    // Even a failed open hands back a handle (for its message); the state's
    // destructor closes it.
    if (sqlite3_open_v2(native.c_str(), &state->db, OPEN_FLAGS, nullptr) != SQLITE_OK) {
        if (state->db == nullptr) return fail("out of memory");
        return fail(state->error());
    }
    sqlite3_extended_result_codes(state->db, 1);
    if (sqlite3_busy_timeout(state->db, clamp_ms(busy_timeout)) != SQLITE_OK)
        return fail(state->error());
    TRY(state->exec("PRAGMA foreign_keys=ON"));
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
    TRY(stmt.bind(params));
    return stmt.run();
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    auto& cache = state_->cache;
    const auto found = std::find_if(cache.begin(), cache.end(),
                                    [&](const auto& entry) { return entry.first == sql; });
    if (found != cache.end()) {
        auto [text, stmt] = std::move(*found);
        cache.erase(found);
        return Statement(state_.get(), std::move(text), stmt);
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, &tail) != SQLITE_OK) {
        return fail(state_->error());
    }
    if (stmt == nullptr) return fail("SQL holds no statement");
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        sqlite3_finalize(stmt);
        return fail("Multiple statements provided");
    }
    return Statement(state_.get(), std::string(sql), stmt);
}

Result<Transaction> Connection::transaction(TransactionKind kind) {
    TRY(state_->exec(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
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
    return sqlite3_extended_errcode(state_->db);
}
sqlite3* Connection::raw() const {
    return state_->db;
}

}  // namespace kyv::db
