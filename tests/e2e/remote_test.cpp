// Remote access in the real binary: the servers it starts when first needed,
// the pairing addresses and QR codes it hands out (read back with rsvg-convert
// and zbarimg, the authority checked with openssl and sha256sum), a start whose
// certificates cannot be written, a desktop with a LAN address in a network
// of its own (its own namespace and hosts file), where openssl and curl play
// the phone, and the slot of a phone whose connection Kyv closes.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/own_network.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "fixtures/ws_client.hpp"

namespace kyv {
namespace {

using testing::KyvProcess;
using testing::run_program;
using testing::TempDir;

// The first word `sha256sum` prints for `path`.
std::string remote_sha256(const std::filesystem::path& path) {
    const auto summed = run_program({"sha256sum", path.string()});
    return summed.out.substr(0, summed.out.find(' '));
}

// What zbarimg reads from the SVG text rendered to PNG.
std::string remote_decoded_qr(const std::string& svg, const TempDir& folder) {
    const auto svg_path = folder / "qr.svg";
    const auto png_path = folder / "qr.png";
    std::ofstream(svg_path, std::ios::binary) << svg;
    if (run_program({"rsvg-convert", "-o", png_path.string(), svg_path.string()}).exit_code != 0)
        return "rsvg-convert failed";
    std::string text = run_program({"zbarimg", "--quiet", "--raw", png_path.string()}).out;
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

TEST(RemoteAccess, StartsWithTheApplicationAndPairs) {
    TempDir home;
    KyvProcess kyv(home.path());
    const auto status = kyv.call_resolved("remote_status", nlohmann::json::object());
    const std::string fingerprint = remote_sha256(kyv.data_dir() / "remote-ca.der");
    ASSERT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["fingerprint"], fingerprint);
    EXPECT_GT(status["port"].get<int>(), 0);
    EXPECT_GT(status["ceremonyPort"].get<int>(), 0);
    EXPECT_EQ(status["addresses"].back(), "127.0.0.1");
    EXPECT_EQ(status["rejections"], 0);

    const auto web = kyv.call_resolved("remote_open_pairing", nlohmann::json::object());
    const std::string uri = web["uri"].get<std::string>();
    const std::regex shape(
        "https://[a-z0-9-]+\\.local:" + std::to_string(status["ceremonyPort"].get<int>()) +
        "/pair#fp=" + fingerprint +
        "&s=[0-9a-f]{64}&p=" + std::to_string(status["port"].get<int>()));
    EXPECT_TRUE(std::regex_match(uri, shape)) << uri;
    EXPECT_EQ(web["ttlMs"], 120000);
    EXPECT_EQ(remote_decoded_qr(web["qrSvg"].get<std::string>(), home), uri);

    // The reply's text, since its member order is part of the answer.
    const std::string reply = kyv.call("mobile_open_pairing");
    ASSERT_TRUE(reply.starts_with("resolved ")) << reply;
    const auto first = nlohmann::ordered_json::parse(reply.substr(9));
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"payload", "qrSvg", "expiresAtMs", "ttlMs", "endpoint"}));
    EXPECT_EQ(first["ttlMs"], 120000);
    const auto payload = nlohmann::ordered_json::parse(first["payload"].get<std::string>());
    std::vector<std::string> payload_keys;
    for (const auto& [key, value] : payload.items()) payload_keys.push_back(key);
    EXPECT_EQ(payload_keys, (std::vector<std::string>{"kind", "protocolVersion", "endpoint",
                                                      "secret", "caPem", "expiresAt"}));
    EXPECT_EQ(payload["endpoint"], first["endpoint"]);
    std::ofstream(home / "ca.pem") << payload["caPem"].get<std::string>();
    ASSERT_EQ(run_program({"openssl", "x509", "-in", (home / "ca.pem").string(), "-outform", "DER",
                           "-out", (home / "ca.der").string()})
                  .exit_code,
              0);
    EXPECT_EQ(remote_sha256(home / "ca.der"), fingerprint);
    EXPECT_EQ(remote_decoded_qr(first["qrSvg"].get<std::string>(), home),
              first["payload"].get<std::string>());

    kyv.call_resolved("mobile_open_pairing", nlohmann::json::object());
    const auto db = (kyv.data_dir() / "kyv.db").string();
    EXPECT_EQ(run_program({"sqlite3", db,
                           "SELECT state || ' ' || (consumed_at IS NOT NULL) || ' ' || "
                           "(device_id IS NULL) FROM mobile_pairings ORDER BY rowid"})
                  .out,
              "CONSUMED 1 1\nOPEN 0 1\n");
    const auto events = kyv.call_resolved("mobile_security_events", nlohmann::json::object());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "PAIRING_OPENED");
    EXPECT_EQ(events[0]["detail"], first["endpoint"]);
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

TEST(RemoteAccess, StartsWhenACommandFirstNeedsItOrAtOnceForAPairedPhone) {
    TempDir home;
    const auto data_dir = home / ".local/share/com.vemar.kyv-agent";
    const auto authority = data_dir / "remote-ca.der";
    {
        KyvProcess kyv(home.path());
        // Started at once, the authority would be written by the time the
        // start's own work has ended.
        kyv.wait_start_settled();
        EXPECT_FALSE(std::filesystem::exists(authority));
        EXPECT_EQ(kyv.call_resolved("remote_status", nlohmann::json::object())["running"], true);
        EXPECT_TRUE(std::filesystem::exists(authority));
        EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
    }
    for (const auto& entry : std::filesystem::directory_iterator(data_dir))
        if (entry.path().filename().string().starts_with("remote-"))
            std::filesystem::remove(entry.path());
    {
        auto conn = db::Connection::open(data_dir / "kyv.db");
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec_batch(
            "INSERT INTO remote_devices (device_id, device_name, salt, token_hash, created_at) "
            "VALUES ('phone-1', 'Phone', 's', 'h', 1)"));
    }
    KyvProcess kyv(home.path());
    testing::wait_until([&] { return std::filesystem::exists(authority); },
                        "the authority, made without a command for the paired phone");
    EXPECT_EQ(kyv.call_resolved("remote_status", nlohmann::json::object())["fingerprint"],
              remote_sha256(authority));
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

TEST(RemoteAccess, ThePhonePathSelfTestPlaysThePhoneAgainstItsOwnPort) {
    TempDir home;
    KyvProcess kyv(home.path());
    const auto quick =
        kyv.call_resolved("mobile_diagnose", {{"address", "127.0.0.1"}, {"includePairing", false}});
    EXPECT_EQ(quick["verdict"], "Every layer that ran is healthy; 3 were not attempted.");
    EXPECT_EQ(kyv.call_resolved("remote_status", nlohmann::json::object())["rejections"], 1);

    const auto full = kyv.call_resolved("mobile_diagnose", {{"address", "127.0.0.1"}});
    ASSERT_EQ(full["layers"].size(), 10u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(full["layers"][i]["state"], "OK") << full["layers"][i].dump();
    const std::string verdict = full["verdict"];
    EXPECT_TRUE(verdict.starts_with("Healthy: a phone can reach 127.0.0.1:") &&
                verdict.ends_with(", pair, authenticate and open a session."))
        << verdict;
    EXPECT_EQ(full["cleanup"]["deviceRevoked"], true);
    EXPECT_EQ(full["cleanup"]["offerClosed"], true);
    EXPECT_EQ(full["cleanup"]["credentialProvenDead"], true);
    const auto events = kyv.call_resolved("mobile_security_events", nlohmann::json::object());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["event"], "DEVICE_REVOKED");
    EXPECT_EQ(events[0]["detail"], "SELF_TEST");
    EXPECT_EQ(events[0]["deviceId"], full["cleanup"]["deviceId"]);
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// Until they can: a start that failed is tried again at the next need.
TEST(RemoteAccess, CertificatesThatCannotBeWrittenLeaveItOff) {
    TempDir home;
    const auto data_dir = home / ".local/share/com.vemar.kyv-agent";
    std::filesystem::create_directories(data_dir / "remote-ca.der");  // a folder where a file goes
    KyvProcess kyv(home.path());
    const auto status = kyv.call_resolved("remote_status", nlohmann::json::object());
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["addresses"], nlohmann::json::array());
    EXPECT_EQ(kyv.call("remote_open_pairing"), "rejected the ceremony service is not running");
    EXPECT_EQ(kyv.call("mobile_open_pairing"), "rejected the device service is not running");
    EXPECT_EQ(kyv.call("mobile_diagnose"), "rejected the device service is not running");
    const std::string log = testing::read_file(data_dir / "startup.log");
    EXPECT_NE(log.find("[remote] not started: certificates: "), std::string::npos) << log;

    std::filesystem::remove(data_dir / "remote-ca.der");
    EXPECT_EQ(kyv.call_resolved("remote_status", nlohmann::json::object())["running"], true);
    EXPECT_TRUE(kyv.call("remote_open_pairing").starts_with("resolved "));
    EXPECT_TRUE(kyv.call("mobile_open_pairing").starts_with("resolved "));
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

TEST(RemoteAccess, APhoneTableThatFailsLeavesTheServerRunning) {
    TempDir home;
    const auto data_dir = home / ".local/share/com.vemar.kyv-agent";
    std::filesystem::create_directories(data_dir);
    {
        auto conn = db::Connection::open(data_dir / "kyv.db");
        ASSERT_TRUE(conn && db::migrations::run(*conn, data_dir / "kyv.db"));
        // The replay window's index cannot be made on this table, so the
        // session batch fails and the two after it are not run.
        ASSERT_TRUE(
            conn->exec_batch("DROP TABLE mobile_seen_requests; DROP TABLE mobile_pairings; "
                             "CREATE TABLE mobile_seen_requests (request_id TEXT);"));
    }
    KyvProcess kyv(home.path());
    EXPECT_EQ(kyv.call_resolved("remote_status", nlohmann::json::object())["running"], true);
    EXPECT_EQ(run_program({"sqlite3", (data_dir / "kyv.db").string(),
                           "SELECT count(*) FROM sqlite_master WHERE name IN "
                           "('remote_devices', 'remote_capabilities', 'mobile_pairings')"})
                  .out,
              "2\n");
    const std::string log = testing::read_file(data_dir / "startup.log");
    EXPECT_NE(log.find("[remote] phone tables on the command server's connection: "),
              std::string::npos)
        << log;
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

// A phone of the web client, paired and authenticating through the test's
// WebSocket client.
class RemotePhones {
  public:
    explicit RemotePhones(const KyvProcess& kyv) : kyv_(kyv) {
        const auto status = kyv.call_resolved("remote_status", nlohmann::json::object());
        port_ = static_cast<std::uint16_t>(status["port"].get<int>());
        const auto pem = run_program({"openssl", "x509", "-inform", "DER", "-in",
                                      (kyv.data_dir() / "remote-ca.der").string()});
        if (pem.exit_code != 0) throw std::runtime_error("openssl: " + pem.err);
        ca_pem_ = pem.out;
    }

    struct Device {
        std::string id, token;
    };

    // Pairs a device named `name` and lets its connection go.
    Device pair(const std::string& name) {
        const auto web = kyv_.call_resolved("remote_open_pairing", nlohmann::json::object());
        const std::string uri = web["uri"];
        const std::string secret = uri.substr(uri.find("&s=") + 3, 64);
        auto client = testing::WsClient::connect(port_, ca_pem_);
        client->send_text(
            nlohmann::json({{"p", 1}, {"t", "Pair"}, {"secret", secret}, {"deviceName", name}})
                .dump());
        const auto paired = nlohmann::json::parse(client->read().text);
        if (paired["t"] != "Paired") throw std::runtime_error("not paired: " + paired.dump());
        client.reset();
        wait_free();
        return {paired["deviceId"], paired["token"]};
    }

    // The device's connection once it is let in, or null while another
    // holds the slot.
    std::unique_ptr<testing::WsClient> auth(const Device& device) const {
        auto client = testing::WsClient::connect(port_, ca_pem_);
        client->send_text(
            nlohmann::json(
                {{"p", 1}, {"t", "Auth"}, {"deviceId", device.id}, {"token", device.token}})
                .dump());
        const std::string reply = client->read().text;
        if (reply == R"({"p":1,"t":"Error","code":"AlreadyConnected"})") return nullptr;
        if (reply != R"({"p":1,"t":"Authed","deviceId":")" + device.id + R"("})")
            throw std::runtime_error("not let in: " + reply);
        return client;
    }

    void wait_free() const {
        testing::wait_until(
            [&] {
                return kyv_.call_resolved("remote_status", nlohmann::json::object())["connected"] ==
                       false;
            },
            "the slot to be free");
    }

  private:
    const KyvProcess& kyv_;
    std::uint16_t port_ = 0;
    std::string ca_pem_;
};

// A phone that Kyv disconnects, for whatever reason Kyv closes it, and that
// then answers nothing (reads nothing, keeps its socket): its slot is free at
// once, so its device, or another for a revoked one, is let in again well
// before the next tick (15 s) would end the connection.
TEST(RemoteAccess, APhoneKyvClosesLeavesTheSlotAtOnceThoughItAnswersNothing) {
    TempDir home;
    KyvProcess kyv(home.path());
    RemotePhones phones(kyv);
    const auto phone = phones.pair("phone");
    const auto spare = phones.pair("spare");
    using testing::WsClient;
    const struct {
        const char* name;
        std::function<void(WsClient&)> close;
    } closes[] = {
        {"text that is not UTF-8 (1007)", [](WsClient& c) { c.send_text("{\"p\":1\xff}"); }},
        // A masked text frame whose head says 2 MiB, past the 1 MiB a message may have.
        {"a message over the limit (1009)",
         [](WsClient& c) { c.send_raw(std::string("\x81\xff\0\0\0\0\0\x20\0\0\0\0\0\0abc", 17)); }},
        // A masked empty text frame with a reserved bit set (1002).
        {"a protocol error (1002)",
         [](WsClient& c) { c.send_raw(std::string("\xc1\x80\0\0\0\0", 6)); }},
        {"a revocation",
         [&](WsClient&) {
             EXPECT_EQ(kyv.call("remote_revoke", nlohmann::json({{"deviceId", phone.id}}).dump()),
                       "resolved true");
         }},
    };
    for (const auto& c : closes) {
        SCOPED_TRACE(c.name);
        const bool revoked = std::string_view(c.name) == "a revocation";
        auto silent = phones.auth(phone);
        ASSERT_NE(silent, nullptr);
        c.close(*silent);
        std::unique_ptr<WsClient> next;
        testing::wait_until(
            [&] { return (next = phones.auth(revoked ? spare : phone)) != nullptr; },
            "the slot to be free again", std::chrono::seconds(5));
        next.reset();
        phones.wait_free();
    }
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

TEST(RemoteAccess, ServesItsLanAddressInANetworkOfItsOwn) {
    auto network = testing::OwnNetwork::enter({"192.168.77.5/24"});
    if (!network) GTEST_SKIP() << "no network namespace here: " << network.error();
    TempDir home;
    // The resolver answers for the host name with a public, a shared-space, a
    // loopback and a private address, in that order; "Kyv_LAN" is the slug
    // "kyvlan".
    std::ofstream(home / "hosts") << "127.0.0.1 localhost\n"
                                     "8.8.4.4 kyvlan.local\n"
                                     "100.100.1.1 kyvlan.local\n"
                                     "127.0.1.1 kyvlan.local\n"
                                     "192.168.77.5 kyvlan.local\n";
    KyvProcess kyv(home.path(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 "/usr/bin/mount --bind '" + (home / "hosts").string() +
                                     "' /etc/hosts && HOSTNAME=Kyv_LAN && export HOSTNAME && "
                                     "exec \"$0\" \"$@\""});
    const auto status = kyv.call_resolved("remote_status", nlohmann::json::object());
    EXPECT_EQ(status["addresses"],
              nlohmann::json::array({"192.168.77.5", "8.8.4.4", "100.100.1.1", "127.0.0.1"}));
    const std::string port = std::to_string(status["port"].get<int>());
    const std::string ceremony_port = std::to_string(status["ceremonyPort"].get<int>());
    const auto web = kyv.call_resolved("remote_open_pairing", nlohmann::json::object());
    EXPECT_TRUE(web["uri"].get<std::string>().starts_with("https://kyvlan.local:" + ceremony_port +
                                                          "/pair#fp="))
        << web["uri"];
    EXPECT_EQ(testing::read_file(kyv.data_dir() / "remote-leaf-ips.txt"),
              "100.100.1.1,127.0.0.1,192.168.77.5,8.8.4.4");

    // A phone on the LAN trusts the authority alone and reaches both ports at
    // the LAN address: the served certificate names it, within the
    // authority's constraints.
    const std::string ca = (home / "lan-ca.pem").string();
    ASSERT_EQ(run_program({"openssl", "x509", "-inform", "DER", "-in",
                           (kyv.data_dir() / "remote-ca.der").string(), "-out", ca})
                  .exit_code,
              0);
    const auto phone_sees = [&](const std::string& ip) {
        return run_program({"openssl", "s_client", "-connect", "192.168.77.5:" + port, "-CAfile",
                            ca, "-verify_return_error", "-verify_ip", ip, "-brief"});
    };
    const auto trusted = phone_sees("192.168.77.5");
    EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
    EXPECT_NE(phone_sees("192.168.77.6").exit_code, 0);  // the check itself bites
    const auto health =
        run_program({"curl", "--silent", "--show-error", "--max-time", "20", "--cacert", ca,
                     "--resolve", "kyvlan.local:" + ceremony_port + ":192.168.77.5",
                     "https://kyvlan.local:" + ceremony_port + "/health"});
    EXPECT_EQ(health.exit_code, 0) << health.err;
    EXPECT_EQ(health.out, "ok");
    EXPECT_EQ(kyv.stop(SIGTERM).exit_code, 0);
}

}  // namespace
}  // namespace kyv
