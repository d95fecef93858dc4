// The client over TLS against a fake service behind a test CA: verification
// of the chain and of the name, SNI, the total time-out and header checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures/fake_chat_service.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_ca.hpp"
#include "net/http_client.hpp"

namespace kyv::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeChatService;
using testing::Reply;

// Gives the whole file a limit long enough that a slow machine does not trip it. A test that needs
// a short limit copies this and lowers only the total.
const Timeouts kHttpsLong = Timeouts::all(20s);

// The host is what the certificate is checked against and what the Host header shows, while the
// address is fixed to loopback. A test can therefore claim any name without DNS and still reach
// the fake service. The trust file starts as the service's own CA, so a test that wants a refusal
// must replace it afterwards.
Target https_target(const FakeChatService& service, std::string host) {
    Target t;
    t.scheme = Scheme::Https;
    t.host = std::move(host);
    t.port = service.port();
    t.addresses = {"127.0.0.1"};
    t.trust_file = service.ca_file();
    return t;
}

// Shared and const, so a test that adds a header works on a copy. The body "{}" is what the first
// test expects the service to have received.
const Request kPost{"POST", FakeChatService::kPath, {{"Content-Type", "application/json"}}, "{}"};

TEST(Https, VerifiedExchangeSendsSniAndReadsTheReply) {
    FakeChatService service;
    service.answer("hi");
    auto r = send(https_target(service, "localhost"), kPost, kHttpsLong);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->read_body().value(),
              R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":)"
              R"({"role":"assistant","content":"hi"},"finish_reason":"stop"}]})");
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].body, "{}");
    EXPECT_EQ(service.requests()[0].header("host"), fmt::format("localhost:{}", service.port()));
    // The service records the name from the TLS handshake, apart from the Host header checked
    // above. That header carries the port as well, the handshake name does not.
    EXPECT_EQ(service.server_names(), std::vector<std::string>{"localhost"});
}

// SNI can carry DNS names only, so for an address the client sends none and the service records an
// empty string. The address is still checked against the certificate, as the "another address"
// case in the next test shows.
TEST(Https, AnIpAddressIsVerifiedWithoutSni) {
    FakeChatService service;
    service.answer("hi");
    auto r = send(https_target(service, "127.0.0.1"), kPost, kHttpsLong);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(service.server_names(), std::vector<std::string>{""});
}

TEST(Https, CertificatesThatDoNotProveThePeerAreRefusedBeforeTheRequest) {
    testing::TempDir dir;
    // A freshly made CA that did not sign the service's certificate. The file itself loads, so the
    // refusal comes from the chain and not from a bad trust file.
    testing::write_file(dir / "other-ca.pem", testing::TestCa().cert_pem());
    const struct {
        const char* name;
        std::vector<std::string> cert_names;
        std::string host;
        std::string trust;  // "service", "other" or "system"
        std::string cause;
    } cases[] = {
        {"unknown CA",
         {"localhost"},
         "localhost",
         "other",
         "unable to get local issuer certificate"},
        {"not in the system store",
         {"localhost"},
         "localhost",
         "system",
         "unable to get local issuer certificate"},
        {"another host name", {"api.example.com"}, "localhost", "service", "hostname mismatch"},
        {"another address",
         {"localhost", "127.0.0.2"},
         "127.0.0.1",
         "service",
         "IP address mismatch"},
        {"no partial wildcard", {"*host"}, "localhost", "service", "hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each row, because the certificate names are given at construction.
        FakeChatService service({.https = true, .names = c.cert_names});
        // An answer is queued although none should be sent: a client that went on after a bad
        // certificate would get a reply and fail the check below, not hang.
        service.answer("never");
        Target target = https_target(service, c.host);
        // Anything other than "service" or "other" leaves the path empty, which is how the
        // "system" row asks for the system store.
        target.trust_file = c.trust == "service" ? service.ca_file()
                            : c.trust == "other" ? (dir / "other-ca.pem").string()
                                                 : std::string();
        // The error from exchange() has a kind, a detail and a URL to check one by one, whereas
        // send() gives a single string.
        auto r = exchange(target, kPost, kHttpsLong);
        ASSERT_FALSE(r);
        // The full text is the detail followed by the URL in brackets, so the host and port appear
        // twice.
        EXPECT_EQ(
            r.error().text(),
            fmt::format("the certificate of {}:{} was refused: {} (https://{}:{}{})", c.host,
                        service.port(), c.cause, c.host, service.port(), FakeChatService::kPath));
        EXPECT_EQ(r.error().detail, fmt::format("the certificate of {}:{} was refused: {}", c.host,
                                                service.port(), c.cause));
        EXPECT_EQ(r.error().kind, TransportError::Kind::Failed);
        // The refusal falls within the handshake, so neither headers nor body have left the
        // client.
        EXPECT_TRUE(service.requests().empty());
    }
}

TEST(Https, AMissingTrustFileFailsBeforeTheHandshake) {
    FakeChatService service;
    Target target = https_target(service, "localhost");
    target.trust_file = "/nonexistent/ca.pem";
    auto r = send(target, kPost, kHttpsLong);
    ASSERT_FALSE(r);
    // Only the start of the message is compared; the rest is left open and printed on failure.
    EXPECT_TRUE(r.error().starts_with("could not load the trusted certificates: ")) << r.error();
    EXPECT_TRUE(service.requests().empty());
}

TEST(Https, TheTotalTimeOutBoundsTheWholeExchange) {
    FakeChatService service;
    Timeouts timeouts = kHttpsLong;
    // The other limits stay at 20 s, so only the total can end the exchange this early.
    timeouts.total = 300ms;
    const std::string url =
        fmt::format("https://localhost:{}{}", service.port(), FakeChatService::kPath);

    // The service accepts the call but gives no answer, so the time runs out before there is a
    // response head.
    service.stall();
    auto stalled = exchange(https_target(service, "localhost"), kPost, timeouts);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, TransportError::Kind::TimedOut);
    EXPECT_EQ(stalled.error().detail, "the exchange took longer than 300 ms");
    EXPECT_EQ(stalled.error().url, url);

    // The head comes at once and the body stops: the total, not the 20 s
    // per-read time-out, ends the read.
    // (A service of its own: a stalled script left unused by the first call
    // must not answer this one.)
    FakeChatService trickle;
    const std::string trickle_url =
        fmt::format("https://localhost:{}{}", trickle.port(), FakeChatService::kPath);
    // Leaves time for the handshake and the head, so that the deadline falls in the body read.
    timeouts.total = 3s;
    trickle.reply(Reply::chunks({"a"}).then_stall());
    auto slow = exchange(https_target(trickle, "localhost"), kPost, timeouts);
    ASSERT_TRUE(slow) << slow.error().text();
    const auto body = slow->read_body();
    // The exchange itself succeeded once the head was in, yet its deadline still holds for the
    // later read. The "a" that did arrive is not handed back as a body.
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "the exchange took longer than 3 s (" + trickle_url + ")");
}

TEST(Https, HeadersThatCouldAddLinesAreRefusedUnshown) {
    FakeChatService service;
    // CR LF, a lone LF and a NUL in the value, then a space in the name and an empty name. The NUL
    // row needs its explicit length of 14, as a string built from the bare literal would end after
    // "Bearer se".
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Authorization", "Bearer secret\r\nX-Injected: 1"},
             {"Authorization", "Bearer secret\n"},
             {"Authorization", std::string("Bearer se\0cret", 14)},
             {"Bad Name", "secret"},
             {"", "secret"}}) {
        Request request = kPost;
        request.headers.emplace_back(name, value);
        auto r = send(https_target(service, "localhost"), request, kHttpsLong);
        ASSERT_FALSE(r);
        // One fixed text for all five rows. It repeats neither the header's name nor its value, so
        // a credential cannot reach a log through the error.
        EXPECT_EQ(
            r.error(),
            fmt::format(
                "a request header holds characters that cannot be sent (https://localhost:{}{})",
                service.port(), FakeChatService::kPath));
    }
    // Stronger than finding no requests: after five calls there is not even a connection, so the
    // headers are checked before the client connects.
    EXPECT_EQ(service.connection_count(), 0u);
    // A tab inside a value is fine.
    service.answer("ok");
    Request request = kPost;
    request.headers.emplace_back("X-Note", "a\tb");
    auto r = send(https_target(service, "localhost"), request, kHttpsLong);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(service.requests().at(0).header("x-note"), "a\tb");
}

}  // namespace
}  // namespace kyv::net
