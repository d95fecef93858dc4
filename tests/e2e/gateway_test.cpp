// The real binary's gateway: it listens on loopback only, keeps its token in a
// private file, refuses calls without the token or from a foreign origin,
// answers `kyv call`, and goes away with the process on SIGTERM (exit 0).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "net/http_client.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::TempDir;

// The local addresses of the listening TCP sockets on `port` (IPv4 and IPv6).
std::vector<std::string> listeners_on(std::uint16_t port) {
    std::vector<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        const std::string suffix = fmt::format(":{:04X}", port);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.ends_with(suffix)) found.push_back(local);
        }
    }
    return found;
}

std::string status_of(const shell::GatewayInfo& gw,
                      std::vector<std::pair<std::string, std::string>> headers,
                      std::string_view command = "boot_health", std::string body = "{}") {
    net::Target target{net::Scheme::Http, "127.0.0.1", gw.port, {"127.0.0.1"}, {}};
    auto res = net::send(target,
                         net::Request{"POST", fmt::format("/invoke/{}", command),
                                      std::move(headers), std::move(body)},
                         net::Timeouts::all(std::chrono::seconds(60)));
    if (!res) return res.error();
    return fmt::format("{} {}", res->status(), res->read_body().value_or("?"));
}

TEST(Gateway, RealBinaryAdmitsOnlyTokenHoldersOnLoopback) {
    TempDir home;
    KyvProcess kyv(home.path());
    const auto& gw = kyv.gateway();

    struct stat st {};
    ASSERT_EQ(::stat((kyv.data_dir() / "gateway.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(listeners_on(gw.port),
              std::vector<std::string>{fmt::format("0100007F:{:04X}", gw.port)});

    EXPECT_EQ(status_of(gw, {}), R"(401 "a valid gateway token is required")");
    EXPECT_EQ(status_of(gw, {{"Authorization", "Bearer " + std::string(64, '0')}}),
              R"(401 "a valid gateway token is required")");
    EXPECT_EQ(
        status_of(gw, {{"Authorization", "Bearer " + gw.token}, {"Origin", "http://evil.example"}}),
        R"(403 "requests from this origin are not accepted")");
    EXPECT_TRUE(
        status_of(gw, {{"Authorization", "Bearer " + gw.token}}).starts_with(R"(200 {"healthy":)"));

    auto client = testing::run_kyv(home.path(), {"call", "no_such_command", "{}"});
    EXPECT_EQ(client.exit_code, 1);
    EXPECT_EQ(client.out, "");
    EXPECT_EQ(client.err, "Command no_such_command not found\n");

    auto run = kyv.stop(SIGTERM);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(fmt::format("[gateway] listening on {}\n[gateway] open {}\n",
                                       gw.origin(), gw.page_url())),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(kyv.data_dir() / "gateway.json"));

    // With nothing running, the clients say so.
    auto none = testing::run_kyv(home.path(), {"call", "boot_health"});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(none.err, fmt::format("no running Kyv was found (there is no {})\n",
                                    (kyv.data_dir() / "gateway.json").string()));
}

// A key given twice in the arguments fails the argument that holds it, the
// same through the gateway and through `kyv call`; a text nested without
// bound is refused before any command runs.
TEST(Gateway, ArgumentsAreReadStrictly) {
    TempDir home;
    KyvProcess kyv(home.path());
    const auto& gw = kyv.gateway();
    const std::vector<std::pair<std::string, std::string>> auth{
        {"Authorization", "Bearer " + gw.token}};

    const std::string twice = R"({"key":"k","value":"a","value":"b"})";
    const std::string rejection =
        "invalid args `value` for command `set_context`: duplicate field `value`";
    EXPECT_EQ(status_of(gw, auth, "set_context", twice), fmt::format("400 \"{}\"", rejection));
    auto client = testing::run_kyv(home.path(), {"call", "set_context", twice});
    EXPECT_EQ(client.exit_code, 1);
    EXPECT_EQ(client.out, "");
    EXPECT_EQ(client.err, rejection + "\n");

    // Inside a record too: the second surface row names its tool twice.
    EXPECT_EQ(
        status_of(gw, auth, "model_propose",
                  R"({"utterance":"x","surface":[["t","d",[]],)"
                  R"({"tool":"t","tool":"u","description":"d","capabilities":[]}]})"),
        R"(400 "invalid args `surface` for command `model_propose`: duplicate field `tool`")");

    EXPECT_EQ(status_of(gw, auth, "set_context", std::string(100'000, '[')),
              R"(400 "the request body nests deeper than 128 levels")");
    // Given once, the same call goes through.
    EXPECT_EQ(status_of(gw, auth, "set_context", R"({"key":"k","value":"b"})"), "200 null");
}

}  // namespace
}  // namespace kyv
