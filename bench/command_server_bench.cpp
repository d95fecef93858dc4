// A phone's STATUS round trip through the command server costs little more
// than a bare TLS WebSocket echo. Both run on the same server core over TLS
// on 127.0.0.1 with the desktop's own certificate, driven by the same client,
// one request in flight: BM_StatusRoundTrip sends a STATUS envelope of an
// admitted native-app device (the request gate's checks and writes, then a
// bridge that answers at once) and reads the STATUS reply; BM_EchoRoundTrip
// sends a text of the same size to a server that echoes it. The ratio
// status / echo of the time per round trip is printed at the end; the goal is
// at most 2 (STATUS at least half the echo's round trips per second).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/phone_db.hpp"
#include "fixtures/stub_bridge.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/ws_client.hpp"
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
                                        setup.app.handle(), instant_bridge());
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

void BM_EchoRoundTrip(benchmark::State& state) {
    Setup setup;
    net::HttpServerOptions options;
    options.tls = net::TlsCertificate{setup.identity.leaf_der, setup.identity.leaf_key_der};
    net::HttpHandlers handlers;
    handlers.head = [](const net::HttpRequest&) {
        net::WebSocketHandlers ws;
        ws.message = [](const std::shared_ptr<net::WebSocket>& socket, std::string text, bool) {
            socket->send_text(std::move(text));
        };
        return net::HeadVerdict::upgrade(std::move(ws), {}, true);
    };
    auto server = net::HttpServer::listen(std::move(options), std::move(handlers));
    if (!server) return state.SkipWithError(server.error().c_str());
    server->serve();
    auto client = testing::WsClient::connect(server->port(), setup.ca_pem);
    const std::string text = envelope(std::string(64, 'd'), std::string(64, 'e'), 1);
    for (auto _ : state) {
        client->send_text(text);
        if (client->read().text.size() != text.size()) return state.SkipWithError("no echo");
    }
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(
        kyv::bench::RatioReporter::Pairs{{"BM_StatusRoundTrip/min_time:2.000/real_time",
                                          "BM_EchoRoundTrip/min_time:2.000/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
