// The write path of a memory on a file of 100,000 memories as they come to
// be (fixtures/memories.hpp): BM_RememberCommand, the command a client calls
// (`agents_memory_add` through the gateway on loopback, the HTTP round trip
// included: testing::GatewayApp) on a connection per call as the command
// line calls it, BM_RememberKeptAlive the same on one connection kept alive
// as the front end calls it, and BM_Remember, the library call the
// command runs (agents::memory::insert, what remembering and every spoken
// turn run) on a connection of its own; each insert its own transaction (WAL,
// synchronous FULL: every commit on disk), against plain C over SQLite's C
// API (memory_floor.hpp's cut of the words) at the same durability in the
// same run. Goal: the command / BM_RawInsertSameFile at most 1.3; the
// command / BM_RawInsertOverHttp, the floor that also answers over a socket,
// and / BM_FloorInsertOverHttp, the one that also keeps the word index, are
// printed beside it, and each kept-alive form / its kept-alive floor. The
// process takes Kyv's allocator policy (util/spare_memory.hpp) first, as the
// kyv process does.
//
// The content is a memory of 24 corpus words, "Plain" in ASCII and "Curly"
// with a curly apostrophe. The word index's trigger marks each new row
// unindexed; every sixteenth insert also writes the words of the rows marked
// so far, in a transaction of its own (agents/memory_words.hpp): its cost is
// spread over the inserts measured. Each run of it starts with no row left
// unindexed (the floor writing into Kyv's file leaves its rows marked).
//
// Floors, each a file filled with the same 100,000 rows:
//   BM_FloorInsert        the least a searchable memory store must write: the
//                         row into the memory table with the indexes it has
//                         (primary key, agent, visibility, the listing's rank
//                         and damage indexes) in a transaction of its own,
//                         and a word index like Kyv's (FTS5, the same
//                         tokenizer and detail) given every sixteenth insert
//                         the words of the rows since, in one transaction
//                         (the rows after the highest indexed rowid are the
//                         ones a crash left without words). Goal: insert /
//                         this at most 1.3.
//   BM_FloorInsertWords   the same with each row's words in the row's own
//                         transaction, as a store that writes its words at
//                         once would: each commit adds a segment to the index.
//   BM_RawInsert          the table as first made (its primary key and its
//                         two indexes, agent and visibility) with no word
//                         index: less than the job needs now, kept beside
//                         the older figures.
//   BM_RawInsertSameFile  the row into Kyv's own file: its indexes and the
//                         word index's triggers are paid, Kyv's code is not
//                         (nor the words, which it leaves to Kyv).
//   BM_RawInsertSameFileWords  the same, and every sixteenth insert, in the
//                         row's transaction, the words of the marked rows
//                         into Kyv's own word index and their marks out, in
//                         plain SQL with the floor's cut of the words: what
//                         Kyv's file asks of a write, Kyv's code aside. Each
//                         run checks afterwards that Kyv finds its own words
//                         in the index.
//   BM_RawInsertOverHttp  the same insert behind a plain one-thread Beast
//                         server, called by the command's own client (a
//                         connection per call): the least a command a
//                         client calls over the loopback needs.
//   BM_FloorInsertOverHttp  BM_FloorInsert's writes behind the same server and
//                         client: the least a searchable store a client calls
//                         over the loopback needs (the word index included,
//                         which the floor above leaves out).
//   BM_RawInsertKeptAlive, BM_FloorInsertKeptAlive,
//   BM_RawInsertSameFileWordsKeptAlive  the raw insert, the floor and the
//                         same-file insert with its words behind the same
//                         server, called on one connection kept alive.
// The NoSync variants run every side but the command with synchronous OFF,
// so that the fsync, which dominates a durable commit, no longer hides the
// CPU.
//
// Run: taskset -c 6,7 build/bench/bench/memory_write_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "agents/memory.hpp"
#include "agents/memory_words.hpp"
#include "beast_peer.hpp"
#include "bench_db.hpp"
#include "db/schema.hpp"
#include "fixtures/gateway_app.hpp"
#include "fixtures/memories.hpp"
#include "kept_alive_client.hpp"
#include "memory_floor.hpp"
#include "ratio_reporter.hpp"
#include "shell/gateway_client.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"
#include "util/spare_memory.hpp"

namespace {

using namespace kyv;

constexpr std::int64_t kRows = 100'000;
// The floor's words go in every this many inserts, as Kyv's do.
constexpr std::size_t kWordsEvery = 16;

// The table as the memory store first made it, with its two indexes.
constexpr const char* kBaseTable =
    "CREATE TABLE agent_memories (memory_id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, "
    "class TEXT NOT NULL, content TEXT NOT NULL, importance TEXT NOT NULL, "
    "provenance TEXT NOT NULL, visibility TEXT NOT NULL, confidence REAL NOT NULL, "
    "tags TEXT NOT NULL DEFAULT '[]', task_id TEXT, related_agent TEXT, "
    "pinned INTEGER NOT NULL DEFAULT 0, superseded_by TEXT, "
    "contradicts TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, access_count INTEGER NOT NULL DEFAULT 0, "
    "last_accessed INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX idx_mem_agent ON agent_memories (agent_id);"
    "CREATE INDEX idx_mem_visibility ON agent_memories (visibility);";

// The floor's word index: what Kyv's holds, without its triggers and marks.
constexpr const char* kFloorWordIndex =
    "CREATE VIRTUAL TABLE memory_words USING fts5(words, tokenize = 'ascii', detail = 'none', "
    "columnsize = 0);";

constexpr const char* kRawInsert =
    "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, provenance, "
    "visibility, confidence, tags, task_id, related_agent, pinned, superseded_by, contradicts, "
    "created_at, updated_at, access_count, last_accessed) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,0,NULL,'[]',?12,?13,0,0)";
constexpr const char* kPutWords = "INSERT INTO memory_words (rowid, words) VALUES (?1, ?2)";

void must_exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "setup failed: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

sqlite3_stmt* must_prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "setup failed: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
    return stmt;
}

// Binds a new memory row of the agent "kyv" to kRawInsert's parameters.
void bind_memory_row(sqlite3_stmt* insert, const std::string& id, const std::string& content,
                     const char* provenance) {
    const std::int64_t now = util::now_ms();
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "kyv", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "SEMANTIC", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, "NORMAL", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, provenance, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, "PRIVATE", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 8, 0.7);
    sqlite3_bind_text(insert, 9, "[]", -1, SQLITE_STATIC);
    sqlite3_bind_null(insert, 10);
    sqlite3_bind_null(insert, 11);
    sqlite3_bind_int64(insert, 12, now);
    sqlite3_bind_int64(insert, 13, now);
}

// The distinct lower-cased tokens of a text and of its tags text, sorted and
// joined by spaces: what the word index holds of a row.
std::string floor_words(std::string_view content, std::string_view tags) {
    std::vector<std::string> tokens;
    std::string buf;
    const auto keep = [&](const std::string& token) { tokens.push_back(token); };
    bench::floor_tokens(content.data(), static_cast<int>(content.size()), buf, keep);
    bench::floor_tokens(tags.data(), static_cast<int>(tags.size()), buf, keep);
    std::ranges::sort(tokens);
    const auto [first, last] = std::ranges::unique(tokens);
    tokens.erase(first, last);
    std::string words;
    for (const auto& token : tokens) {
        if (!words.empty()) words += ' ';
        words += token;
    }
    return words;
}

std::string_view column_text(sqlite3_stmt* stmt, int col) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return {text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))};
}

sqlite3* open_raw(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        std::abort();
    must_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
    return db;
}

// A file of `table` (statements) filled with the rows of Kyv's file.
void fill_from(sqlite3* db, const char* table, const std::filesystem::path& kyv_file) {
    must_exec(db, table);
    sqlite3_stmt* attach = must_prepare(db, "ATTACH ?1 AS kyv");
    sqlite3_bind_text(attach, 1, kyv_file.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(attach) != SQLITE_DONE) std::abort();
    sqlite3_finalize(attach);
    must_exec(db, "INSERT INTO main.agent_memories SELECT * FROM kyv.agent_memories; DETACH kyv");
}

// The words of every row of the floor's file, a few hundred rows per
// transaction as Kyv's start indexes them.
void fill_words(sqlite3* db) {
    must_exec(db, kFloorWordIndex);
    sqlite3_stmt* rows = must_prepare(db, "SELECT rowid, content, tags FROM agent_memories");
    sqlite3_stmt* put = must_prepare(db, kPutWords);
    must_exec(db, "BEGIN");
    for (int n = 1; sqlite3_step(rows) == SQLITE_ROW; ++n) {
        const std::string words = floor_words(column_text(rows, 1), column_text(rows, 2));
        sqlite3_bind_int64(put, 1, sqlite3_column_int64(rows, 0));
        sqlite3_bind_text(put, 2, words.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(put) != SQLITE_DONE) std::abort();
        sqlite3_reset(put);
        if (n % 256 == 0) must_exec(db, "COMMIT; BEGIN");
    }
    must_exec(db, "COMMIT");
    sqlite3_finalize(rows);
    sqlite3_finalize(put);
}

struct Files {
    testing::GatewayApp app;  // its file holds Kyv's
    db::Connection conn = bench::must(db::Connection::open(app.db_path()));
    testing::TempDb base;
    testing::TempDb floor;
    sqlite3* raw_base = nullptr;
    sqlite3* raw_same = nullptr;
    sqlite3* raw_floor = nullptr;
    ~Files() {
        for (sqlite3* db : {raw_base, raw_same, raw_floor}) sqlite3_close(db);
    }
};

// Built on first use; its files go when the run ends.
Files& files() {
    static const std::unique_ptr<Files> built = [] {
        auto f = std::make_unique<Files>();
        testing::seed_corpus_memories(f->conn, "kyv", kRows, util::now_ms());
        bench::must(agents::memory::refresh_word_index(f->conn));
        f->raw_base = open_raw(f->base.path());
        fill_from(f->raw_base, kBaseTable, f->app.db_path());
        const std::string floor_table = std::string(kBaseTable) +
                                        std::string(db::schema::kMemoryRankIndex) +
                                        std::string(db::schema::kMemoryDamageIndex);
        f->raw_floor = open_raw(f->floor.path());
        fill_from(f->raw_floor, floor_table.c_str(), f->app.db_path());
        fill_words(f->raw_floor);
        f->raw_same = open_raw(f->app.db_path());
        return f;
    }();
    return *built;
}

std::string memory_text(bool plain, std::int64_t n) {
    const auto words = testing::corpus_vocabulary();
    std::string text = "Remember";
    for (std::int64_t i = 0; i < 24; ++i) {
        text += ' ';
        text += words[static_cast<std::size_t>(30 + (n * 7919 + i * 104729) % 4900)];
    }
    if (!plain) text += " — Ada’s";
    return text + ".";
}

void set_sync(bool durable) {
    Files& f = files();
    const char* pragma = durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF";
    bench::must(f.conn.exec_batch(pragma));
    for (sqlite3* db : {f.raw_base, f.raw_same, f.raw_floor}) must_exec(db, pragma);
}

void remember(benchmark::State& state, bool durable) {
    Files& f = files();
    set_sync(durable);
    bench::must(agents::memory::refresh_word_index(f.conn));
    const bool plain = state.range(0) != 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        agents::NewMemory input;
        input.agent_id = "kyv";
        input.content = memory_text(plain, n++);
        input.confidence = 0.7;
        auto stored = agents::memory::insert(f.conn, std::move(input));
        if (!stored) state.SkipWithError(stored.error().c_str());
    }
}

// The command through the gateway, as `kyv call agents_memory_add` sends it.
// How a client reaches the command: a connection per call (the command line's
// client, shell::call_command), or one connection kept alive across calls, as
// the front end's fetch keeps it.
enum class Client { PerCall, KeptAlive };

// Calls `agents_memory_add` through the gateway `info` names, a memory per
// iteration, by `client`; `failure` says why the server refused.
void add_through(benchmark::State& state, const shell::GatewayInfo& info, Client client,
                 const std::function<std::string()>& failure) {
    const bool plain = state.range(0) != 0;
    std::optional<bench::KeptAliveClient> kept;
    if (client == Client::KeptAlive) kept.emplace(info.port);
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string args =
            nlohmann::json{{"agentId", "kyv"}, {"content", memory_text(plain, n++)}}.dump();
        std::string refused;
        if (kept) {
            refused =
                kept->call(bench::invoke_request(info.port, info.token, "agents_memory_add", args));
        } else if (auto outcome = shell::call_command(info, "agents_memory_add", args); !outcome) {
            refused = outcome.error();
        } else if (!outcome->resolved) {
            refused = outcome->rejection;
        }
        if (!refused.empty()) {
            const std::string why = failure();
            return state.SkipWithError((why.empty() ? refused : why).c_str());
        }
    }
}

void remember_command(benchmark::State& state, Client client) {
    Files& f = files();
    set_sync(true);
    bench::must(agents::memory::refresh_word_index(f.conn));
    add_through(state, f.app.gateway(), client, [] { return std::string(); });
}

// How a floor writes the words of its rows: none; its own index's, every
// sixteenth insert in a transaction of their own or each in the row's;
// Kyv's index's in Kyv's file, every sixteenth insert in the row's
// transaction (the marked rows' words in, their marks out).
enum class Words { None, Every16, Each, KyvIndex };

// Kyv's word index as a floor writes it, in plain SQL.
constexpr const char* kMarkedRows =
    "SELECT u.memory_rowid, m.content, m.tags FROM agent_memory_unindexed u "
    "JOIN agent_memories m ON m.rowid = u.memory_rowid ORDER BY u.memory_rowid";
constexpr const char* kPutKyvWords =
    "INSERT INTO agent_memory_words (rowid, words) VALUES (?1, ?2)";
constexpr const char* kTakeMarks = "DELETE FROM agent_memory_unindexed WHERE memory_rowid <= ?1";

// Runs `stmt` (a statement without parameters or with them bound) to its end.
bool run(sqlite3_stmt* stmt) {
    const bool done = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return done;
}

// A floor's writes into one file: each memory row in a transaction of its
// own, its words as `words` says. What words are still to go in when it goes
// are written then, outside the time, so that the next run starts with none.
class FloorWriter {
  public:
    FloorWriter(sqlite3* db, Words words)
        : db_(db),
          words_(words),
          insert_(must_prepare(db, kRawInsert)),
          put_(words == Words::None       ? nullptr
               : words == Words::KyvIndex ? must_prepare(db, kPutKyvWords)
                                          : must_prepare(db, kPutWords)),
          begin_(must_prepare(db, "BEGIN IMMEDIATE")),
          commit_(must_prepare(db, "COMMIT")),
          marked_(words == Words::KyvIndex ? must_prepare(db, kMarkedRows) : nullptr),
          take_(words == Words::KyvIndex ? must_prepare(db, kTakeMarks) : nullptr) {}
    ~FloorWriter() {
        if (!pending_.empty()) {
            must_exec(db_, "BEGIN");
            for (const auto& [row, text] : pending_)
                if (!put_words(row, text)) std::abort();
            must_exec(db_, "COMMIT");
        }
        for (sqlite3_stmt* stmt : {insert_, put_, begin_, commit_, marked_, take_})
            sqlite3_finalize(stmt);
    }
    FloorWriter(const FloorWriter&) = delete;
    FloorWriter& operator=(const FloorWriter&) = delete;

    // Writes a new memory row `id` of `content`; false on a failure
    // (sqlite3_errmsg says which).
    bool write(const std::string& id, std::string content, const char* provenance) {
        const bool own_transaction = words_ == Words::Each || words_ == Words::KyvIndex;
        if (own_transaction && !run(begin_)) return false;
        bind_memory_row(insert_, id, content, provenance);
        if (!run(insert_)) return false;
        const std::int64_t rowid = sqlite3_last_insert_rowid(db_);
        if (words_ == Words::Each) return put_words(rowid, content) && run(commit_);
        if (words_ == Words::KyvIndex)
            return (rowid % kWordsEvery != 0 || put_marked_words()) && run(commit_);
        if (words_ == Words::Every16) {
            pending_.emplace_back(rowid, std::move(content));
            if (pending_.size() == kWordsEvery) {
                bool ok = run(begin_);
                for (const auto& [row, text] : pending_) ok = ok && put_words(row, text);
                if (!ok || !run(commit_)) return false;
                pending_.clear();
            }
        }
        return true;
    }

  private:
    bool put_words(std::int64_t rowid, std::string_view content, std::string_view tags = "[]") {
        const std::string text = floor_words(content, tags);
        sqlite3_bind_int64(put_, 1, rowid);
        sqlite3_bind_text(put_, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
        return run(put_);
    }

    // The words of every marked row into Kyv's index, and the marks out.
    bool put_marked_words() {
        std::int64_t last = 0;
        bool ok = true;
        while (ok && sqlite3_step(marked_) == SQLITE_ROW) {
            last = sqlite3_column_int64(marked_, 0);
            ok = put_words(last, column_text(marked_, 1), column_text(marked_, 2));
        }
        ok = sqlite3_reset(marked_) == SQLITE_OK && ok;
        sqlite3_bind_int64(take_, 1, last);
        return ok && run(take_);
    }

    sqlite3* db_;
    Words words_;
    sqlite3_stmt* insert_;
    sqlite3_stmt* put_;
    sqlite3_stmt* begin_;
    sqlite3_stmt* commit_;
    sqlite3_stmt* marked_;
    sqlite3_stmt* take_;
    // The rows whose words are still to go in, with their texts.
    std::vector<std::pair<std::int64_t, std::string>> pending_;
};

// A floor of the command: a plain Beast server on 127.0.0.1, one thread
// (beast_peer::Listener), that reads each request on a connection, takes the
// content from its JSON body, writes the row as its FloorWriter does and
// answers the new id as JSON, keeping the connection alive as the client asks;
// the clients are the command's.
class InsertPeer : public kyv::bench::beast_peer::Listener {
  public:
    InsertPeer(sqlite3* db, Words words) : db_(db), writer_(db, words) {
        start([this](kyv::bench::beast_peer::tcp::socket socket) { answer(socket); });
    }
    ~InsertPeer() { stop(); }

    // The first failure met, or "".
    const std::string& failure() const { return failure_; }

  private:
    void answer(kyv::bench::beast_peer::tcp::socket& socket) {
        namespace http = boost::beast::http;
        boost::system::error_code ec;
        boost::beast::flat_buffer buffer;
        for (bool again = true; again;) {
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec) return;
            const auto args = nlohmann::json::parse(request.body(), nullptr, false);
            std::string content =
                args.is_object() ? args.value("content", std::string()) : std::string();
            const std::string id = util::new_id();
            const bool stored = writer_.write(id, std::move(content), "USER_STATEMENT");
            if (!stored && failure_.empty()) failure_ = sqlite3_errmsg(db_);
            http::response<http::string_body> response{
                stored ? http::status::ok : http::status::internal_server_error, 11};
            response.set(http::field::content_type, "application/json");
            again = request.keep_alive();
            response.keep_alive(again);
            response.body() = nlohmann::json{{"id", id}}.dump();
            response.prepare_payload();
            http::write(socket, response, ec);
            if (ec) return;
        }
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    }

    sqlite3* db_;
    FloorWriter writer_;
    std::string failure_;
};

// Before a floor writes Kyv's word index: no row left marked, as Kyv's runs start.
void start_kyv_index(Words words) {
    if (words == Words::KyvIndex) bench::must(agents::memory::refresh_word_index(files().conn));
}

// After it: Kyv finds in its index the words its own code would have written
// (else the floor did less, or other, work than Kyv).
void check_kyv_index(benchmark::State& state, Words words) {
    if (words != Words::KyvIndex) return;
    const auto refresh = bench::must(agents::memory::refresh_word_index(files().conn));
    if (refresh.remade_because)
        state.SkipWithError(
            ("the floor's words are not Kyv's: " + *refresh.remade_because).c_str());
}

void raw_insert(benchmark::State& state, sqlite3* db, bool durable, Words words) {
    set_sync(durable);
    start_kyv_index(words);
    const bool plain = state.range(0) != 0;
    {
        FloorWriter writer(db, words);
        std::int64_t n = 0;
        for (auto _ : state) {
            if (!writer.write(util::new_id(), memory_text(plain, n++), "AGENT_OBSERVATION"))
                state.SkipWithError(sqlite3_errmsg(db));
        }
    }
    check_kyv_index(state, words);
}

// A floor of the command over the loopback: `words` into `db` behind
// InsertPeer, through the command's client, `client`.
void insert_over_http(benchmark::State& state, sqlite3* db, Words words, Client client) {
    set_sync(true);
    start_kyv_index(words);
    {
        InsertPeer peer(db, words);
        shell::GatewayInfo info;
        info.port = peer.port();
        info.token = std::string(64, '0');
        add_through(state, info, client, [&] { return peer.failure(); });
    }
    check_kyv_index(state, words);
}

void BM_RememberCommand(benchmark::State& state) {
    remember_command(state, Client::PerCall);
}
void BM_RememberKeptAlive(benchmark::State& state) {
    remember_command(state, Client::KeptAlive);
}
void BM_Remember(benchmark::State& state) {
    remember(state, true);
}
void BM_FloorInsert(benchmark::State& state) {
    raw_insert(state, files().raw_floor, true, Words::Every16);
}
void BM_FloorInsertWords(benchmark::State& state) {
    raw_insert(state, files().raw_floor, true, Words::Each);
}
void BM_RawInsert(benchmark::State& state) {
    raw_insert(state, files().raw_base, true, Words::None);
}
void BM_RawInsertSameFile(benchmark::State& state) {
    raw_insert(state, files().raw_same, true, Words::None);
}
// The raw insert with the words Kyv's file asks for, written into its index.
void BM_RawInsertSameFileWords(benchmark::State& state) {
    raw_insert(state, files().raw_same, true, Words::KyvIndex);
}
// The command's floor: the raw insert into Kyv's file behind a plain server.
void BM_RawInsertOverHttp(benchmark::State& state) {
    insert_over_http(state, files().raw_same, Words::None, Client::PerCall);
}
void BM_RawInsertKeptAlive(benchmark::State& state) {
    insert_over_http(state, files().raw_same, Words::None, Client::KeptAlive);
}
// The same for BM_FloorInsert: the least a searchable store a client calls
// over the loopback needs.
void BM_FloorInsertOverHttp(benchmark::State& state) {
    insert_over_http(state, files().raw_floor, Words::Every16, Client::PerCall);
}
void BM_FloorInsertKeptAlive(benchmark::State& state) {
    insert_over_http(state, files().raw_floor, Words::Every16, Client::KeptAlive);
}
void BM_RawInsertSameFileWordsKeptAlive(benchmark::State& state) {
    insert_over_http(state, files().raw_same, Words::KyvIndex, Client::KeptAlive);
}
void BM_RememberNoSync(benchmark::State& state) {
    remember(state, false);
}
void BM_FloorInsertNoSync(benchmark::State& state) {
    raw_insert(state, files().raw_floor, false, Words::Every16);
}
void BM_FloorInsertWordsNoSync(benchmark::State& state) {
    raw_insert(state, files().raw_floor, false, Words::Each);
}
void BM_RawInsertNoSync(benchmark::State& state) {
    raw_insert(state, files().raw_base, false, Words::None);
}
void BM_RawInsertSameFileNoSync(benchmark::State& state) {
    raw_insert(state, files().raw_same, false, Words::None);
}
void BM_RawInsertSameFileWordsNoSync(benchmark::State& state) {
    raw_insert(state, files().raw_same, false, Words::KyvIndex);
}

// Arg: 1 Plain, 0 Curly.
#define KYV_KINDS ->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_RememberCommand) KYV_KINDS;
BENCHMARK(BM_RememberKeptAlive) KYV_KINDS;
BENCHMARK(BM_Remember) KYV_KINDS;
BENCHMARK(BM_FloorInsert) KYV_KINDS;
BENCHMARK(BM_FloorInsertWords) KYV_KINDS;
BENCHMARK(BM_RawInsert) KYV_KINDS;
BENCHMARK(BM_RawInsertSameFile) KYV_KINDS;
BENCHMARK(BM_RawInsertSameFileWords) KYV_KINDS;
BENCHMARK(BM_RawInsertOverHttp) KYV_KINDS;
BENCHMARK(BM_FloorInsertOverHttp) KYV_KINDS;
BENCHMARK(BM_RawInsertKeptAlive) KYV_KINDS;
BENCHMARK(BM_FloorInsertKeptAlive) KYV_KINDS;
BENCHMARK(BM_RawInsertSameFileWordsKeptAlive) KYV_KINDS;
BENCHMARK(BM_RememberNoSync) KYV_KINDS;
BENCHMARK(BM_FloorInsertNoSync) KYV_KINDS;
BENCHMARK(BM_FloorInsertWordsNoSync) KYV_KINDS;
BENCHMARK(BM_RawInsertNoSync) KYV_KINDS;
BENCHMARK(BM_RawInsertSameFileNoSync) KYV_KINDS;
BENCHMARK(BM_RawInsertSameFileWordsNoSync) KYV_KINDS;
#undef KYV_KINDS

}  // namespace

int main(int argc, char** argv) {
    // The allocator as the kyv process sets it before its first thread.
    kyv::util::set_allocator_policy();
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter::Pairs pairs;
    for (const char* kind : {"1", "0"}) {
        const std::string command = fmt::format("BM_RememberCommand/{}", kind);
        for (const char* floor : {"BM_RawInsertSameFile", "BM_RawInsertOverHttp",
                                  "BM_FloorInsertOverHttp", "BM_FloorInsert", "BM_Remember"})
            pairs.push_back({command, fmt::format("{}/{}", floor, kind)});
        const std::string kept = fmt::format("BM_RememberKeptAlive/{}", kind);
        for (const char* floor : {"BM_RawInsertSameFile", "BM_RawInsertKeptAlive",
                                  "BM_FloorInsertKeptAlive", "BM_RawInsertSameFileWordsKeptAlive"})
            pairs.push_back({kept, fmt::format("{}/{}", floor, kind)});
    }
    for (const char* sync : {"", "NoSync"}) {
        for (const char* kind : {"1", "0"}) {
            const std::string kyv = fmt::format("BM_Remember{}/{}", sync, kind);
            for (const char* floor : {"BM_FloorInsert", "BM_FloorInsertWords", "BM_RawInsert",
                                      "BM_RawInsertSameFile", "BM_RawInsertSameFileWords"})
                pairs.push_back({kyv, fmt::format("{}{}/{}", floor, sync, kind)});
        }
    }
    std::printf("kinds: 1 Plain (ASCII), 0 Curly (not ASCII)\n");
    kyv::bench::RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
