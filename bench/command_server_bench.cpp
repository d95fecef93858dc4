// A phone's STATUS round trip through the command server against its floor:
// a TLS WebSocket echo written on Boost.Beast alone (beast_peer.hpp, none of
// Kyv's server core) plus one durable commit at the request gate's own
// durability, each measured in the same run. Both servers use the desktop's
// own certificate on 127.0.0.1 and are driven by the same client, one request
// in flight:
//   BM_StatusRoundTrip   a STATUS envelope of an admitted native-app device
//                        (the request gate's checks and its one transaction,
//                        then a bridge that answers at once), to its reply
//   BM_BeastEchoRoundTrip  a text of the same size, echoed
//   BM_DurableCommit     one write transaction (BEGIN IMMEDIATE, an UPDATE of
//                        one row, COMMIT) on the same database file through
//                        raw SQLite, with the journal mode and `synchronous`
//                        that the gate's connection reports
// The ratios printed at the end: status / (echo + commit), the goal at most
// 1.2, and status / echo.
//
// Run: build/bench/bench/command_server_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "beast_peer.hpp"
#include "fixtures/phone_db.hpp"
#include "fixtures/stub_bridge.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/ws_client.hpp"
#include "mobile/native_app.hpp"
#include "mobile/pairing.hpp"
#include "net/http_server.hpp"
#include "ratio_reporter.hpp"
#include "remote/ca.hpp"
#include "remote/server.hpp"
#include "shell/app.hpp"
#include "util/clock.hpp"

namespace {

using namespace kyv;

// As ready as a desktop gets, with an empty chat reply: the bridge costs
// nothing next to the server.
std::shared_ptr<kyv::testing::StubBridge> instant_bridge() {
    auto bridge = std::make_shared<kyv::testing::StubBridge>();
    bridge->status_reply = {true, true, "reasoner:8b"};
    bridge->chat_reply = {"", ""};
    return bridge;
}

struct Setup {
    testing::TempDb temp;
    db::Db db{testing::phone_db(temp)};
    remote::ca::ServerIdentity identity =
        *remote::ca::load_or_create(temp.dir() / "identity", {"127.0.0.1"});
    std::string ca_pem = mobile::pairing::certificate_pem(identity.ca_der);
    shell::App app = *shell::Builder().build({});
};

std::string envelope(const std::string& device_id, const std::string& session_id, int n,
                     std::string_view type = "STATUS") {
    return R"({"protocolVersion":1,"requestId":"r)" + std::to_string(n) + R"(","deviceId":")" +
           device_id + R"(","sessionId":")" + session_id + R"(","sentAt":)" +
           std::to_string(util::now_ms()) + R"(,"payload":{"type":")" + std::string(type) +
           R"("}})";
}

void BM_StatusRoundTrip(benchmark::State& state) {
    Setup setup;
    auto server = remote::server::start(setup.identity, setup.db, {"127.0.0.1", 0}, {},
                                        setup.app.handle(), instant_bridge(), mobile::native_app());
    if (!server) return state.SkipWithError(server.error().c_str());
    const auto device = setup.db.with([](db::Connection& conn) {
        auto offer = mobile::pairing::create_offer(conn, util::now_ms());
        return *mobile::pairing::redeem(conn, offer->secret, "phone", util::now_ms());
    });
    auto client = testing::WsClient::connect(server->port(), setup.ca_pem);
    client->send_text(R"({"type":"Auth","deviceId":")" + device.device_id + R"(","token":")" +
                      device.token + R"("})");
    (void)client->read();
    client->send_text(envelope(device.device_id, "", 0, "HELLO"));
    const auto welcome = nlohmann::json::parse(client->read().text);
    const std::string session = welcome.value("sessionId", "");
    int n = 1;
    for (auto _ : state) {
        client->send_text(envelope(device.device_id, session, n++));
        const auto reply = client->read();
        if (reply.text.find(R"("type":"STATUS")") == std::string::npos)
            return state.SkipWithError(reply.text.c_str());
    }
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_BeastEchoRoundTrip(benchmark::State& state) {
    Setup setup;
    bench::BeastTlsEcho echo(setup.identity.leaf_der, setup.identity.leaf_key_der);
    auto client = testing::WsClient::connect(echo.port(), setup.ca_pem);
    const std::string text = envelope(std::string(64, 'd'), std::string(64, 'e'), 1);
    for (auto _ : state) {
        client->send_text(text);
        if (client->read().text.size() != text.size()) return state.SkipWithError("no echo");
    }
}
BENCHMARK(BM_BeastEchoRoundTrip)->UseRealTime()->MinTime(2.0);

// The value of `pragma` on the gate's connection, e.g. "wal" or "2".
std::string gate_pragma(const db::Db& db, std::string_view pragma) {
    return db.with([&](db::Connection& conn) {
        return conn
            .query_one(fmt::format("PRAGMA {}", pragma), {},
                       [](const db::Row& row) { return row.text(0); })
            .value_or("");
    });
}

void BM_DurableCommit(benchmark::State& state) {
    Setup setup;
    const std::string journal = gate_pragma(setup.db, "journal_mode");
    const std::string synchronous = gate_pragma(setup.db, "synchronous");
    sqlite3* raw = nullptr;
    if (sqlite3_open(setup.temp.path().c_str(), &raw) != SQLITE_OK)
        return state.SkipWithError("cannot open the database");
    const auto exec = [&](const std::string& sql) {
        return sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    if (!exec("PRAGMA journal_mode=" + journal) || !exec("PRAGMA synchronous=" + synchronous) ||
        !exec("CREATE TABLE floor_commit (id INTEGER PRIMARY KEY, at INTEGER)") ||
        !exec("INSERT INTO floor_commit VALUES (1, 0)")) {
        const std::string error = sqlite3_errmsg(raw);
        sqlite3_close(raw);
        return state.SkipWithError(error.c_str());
    }
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(raw, "UPDATE floor_commit SET at = ?1 WHERE id = 1", -1, &update, nullptr);
    std::int64_t n = 0;
    for (auto _ : state) {
        bool ok = exec("BEGIN IMMEDIATE");
        sqlite3_bind_int64(update, 1, ++n);
        ok = ok && sqlite3_step(update) == SQLITE_DONE;
        sqlite3_reset(update);
        if (!exec("COMMIT") || !ok) {
            state.SkipWithError("the commit failed");
            break;
        }
    }
    sqlite3_finalize(update);
    sqlite3_close(raw);
    state.SetLabel(fmt::format("journal_mode={} synchronous={}", journal, synchronous));
}
BENCHMARK(BM_DurableCommit)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::string status = "BM_StatusRoundTrip/min_time:2.000/real_time";
    const std::string echo = "BM_BeastEchoRoundTrip/min_time:2.000/real_time";
    const std::string commit = "BM_DurableCommit/min_time:2.000/real_time";
    kyv::bench::RatioReporter reporter(
        kyv::bench::RatioReporter::Pairs{{status, echo + " + " + commit}, {status, echo}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
