// The mobile commands through the dispatcher, on a database in a temp folder
// (and, for pairing, a real command server on 127.0.0.1).
#include <gtest/gtest.h>

#include <string>

#include "command/managed_state.hpp"
#include "db/db.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/phone_db.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "mobile/capability.hpp"
#include "mobile/events.hpp"
#include "mobile/session.hpp"
#include "remote/ca.hpp"
#include "remote/pairing.hpp"
#include "remote/phone_answerer.hpp"
#include "remote/server.hpp"
#include "remote/state.hpp"
#include "util/clock.hpp"

namespace kyv::mobile {
namespace {

using kyv::testing::int_of;
using nlohmann::ordered_json;

// Runs the mobile commands by name through a harness whose handle holds the state given to it
// here: the database path, a default remote state and a phone answerer. Devices, sessions and
// failed sign-ins are put in with the pairing, session and event functions, then a command is
// called and its answer compared as text or JSON. A separate connection to the same database
// counts the security events a command left behind. No device service is started, and the pairing
// test depends on that.
class MobileCommands : public ::testing::Test {
  protected:
    MobileCommands() {
        conn_ = testing::phone_db(db_);
        harness_.handle().manage(command::DbPath{db_.path()});
        harness_.handle().manage(remote::RemoteState{});
        harness_.handle().manage(
            remote::phone::Answerer(remote::phone::app_hooks(harness_.handle(), db_.path())));
    }

    std::string call(std::string command, nlohmann::json args = nlohmann::json::object()) {
        return testing::show(harness_.call(std::move(command), std::move(args)));
    }
    // For tests that look inside the answer. A refusal throws with the command and its text, so
    // the test stops there instead of reading members of a missing value.
    ordered_json resolved(std::string command, nlohmann::json args = nlohmann::json::object()) {
        auto answer = harness_.call(command, std::move(args));
        if (!answer) throw std::runtime_error(command + ": " + testing::show(answer));
        return *answer;
    }
    // A failed ASSERT_TRUE leaves only this helper and the calling test goes on, so later failures
    // may be its consequence.
    void add_device(const std::string& id) {
        ASSERT_TRUE(remote::pairing::add_device(conn_, id, "Phone " + id, util::now_ms()));
    }
    std::int64_t events(const std::string& kind) {
        return int_of(conn_, "SELECT count(*) FROM mobile_security_events WHERE event = ?1",
                      {kind});
    }

    testing::CommandHarness harness_;
    testing::SchemaDb db_;
    // Declared after db_ because the initialiser uses it; members are destroyed in reverse order,
    // so the connection closes before the database object goes.
    db::Connection conn_{db_.connect()};
};

TEST_F(MobileCommands, ProtocolInfo) {
    EXPECT_EQ(call("mobile_protocol_info"),
              R"(resolved {"protocolVersion":1,"desktopVersion":"0.8.1","sessionTtlMs":43200000})");
}

TEST_F(MobileCommands, GrantRefusals) {
    add_device("live");
    add_device("gone");
    ASSERT_EQ(call("mobile_revoke_device", {{"deviceId", "gone"}}), "resolved true");
    // The pairs show the order of the checks. VOICE gets the same refusal for a live and an
    // unknown device, so the capability is judged first. CHAT gets as far as the device, where a
    // revoked one and an unknown one are answered alike. Lowercase `chat` fails because names are
    // matched by case.
    const struct {
        const char* device;
        const char* capability;
        const char* answer;
    } cases[] = {
        {"live", "VOICE", "rejected Voice is not implemented yet"},
        {"nobody", "VOICE", "rejected Voice is not implemented yet"},
        {"gone", "CHAT", "rejected no such device"},
        {"nobody", "CHAT", "rejected no such device"},
        {"live", "chat", "rejected `chat` is not a mobile capability"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("mobile_grant", {{"deviceId", c.device}, {"capability", c.capability}}),
                  c.answer)
            << c.device << " " << c.capability;
    EXPECT_EQ(events("PERMISSION_GRANTED"), 0);
}

TEST_F(MobileCommands, GrantListAndRevoke) {
    EXPECT_EQ(call("mobile_devices"), "resolved []");
    add_device("d1");
    EXPECT_EQ(call("mobile_grant", {{"deviceId", "d1"}, {"capability", "CHAT"}}), "resolved null");
    EXPECT_EQ(
        call("mobile_grant", {{"deviceId", "d1"}, {"capability", "VIEW_SCREEN"}, {"ttlMs", 60000}}),
        "resolved null");
    // The command takes no time argument, so the session starts at the real time; one started at a
    // fixed past instant could be over already and the device would not show as connected.
    ASSERT_TRUE(session::open(conn_, std::string(64, 'a'), "d1", util::now_ms()));

    const auto devices = resolved("mobile_devices");
    ASSERT_EQ(devices.size(), 1u);
    const auto& device = devices[0];
    EXPECT_EQ(device["connected"], true);
    EXPECT_TRUE(device["lastSeenAt"].is_number());
    const auto& p = device["permissions"];
    ASSERT_EQ(p.size(), 4u);
    // Permissions come in a fixed order, CHAT first and VIEW_SCREEN at index 3. The CHAT grant had
    // no ttlMs, hence the null expiresAt.
    EXPECT_EQ(
        p[0].dump(),
        R"({"capability":"CHAT","label":"Chat","implemented":true,"granted":true,"expiresAt":null})");
    EXPECT_EQ(
        p[1].dump(),
        R"({"capability":"VOICE","label":"Voice","implemented":false,"granted":false,"expiresAt":null})");
    EXPECT_EQ(p[2]["granted"], false);
    EXPECT_EQ(p[3]["granted"], true);
    EXPECT_TRUE(p[3]["expiresAt"].is_number());

    const nlohmann::json chat = {{"deviceId", "d1"}, {"capability", "CHAT"}};
    EXPECT_EQ(call("mobile_revoke_capability", chat), "resolved true");
    EXPECT_EQ(call("mobile_revoke_capability", chat), "resolved false");
    // Two calls but one event: the second found nothing to revoke and recorded nothing.
    EXPECT_EQ(events("PERMISSION_REVOKED"), 1);

    EXPECT_EQ(call("mobile_revoke_device", {{"deviceId", "never"}}), "resolved false");
    EXPECT_EQ(call("mobile_revoke_device", {{"deviceId", "d1"}}), "resolved true");
    EXPECT_EQ(events("DEVICE_REVOKED"), 2);
    const auto after = resolved("mobile_devices")[0];
    EXPECT_EQ(after["revoked"], true);
    EXPECT_EQ(after["connected"], false);
    // The 60000 ms grant was not revoked by itself; revoking the device takes it away.
    EXPECT_EQ(after["permissions"][3]["granted"], false);
}

TEST_F(MobileCommands, SecurityEventLimits) {
    // The index is also the event time, so the newest is at 599, and the ids split evenly: 300
    // rows for "" and 300 for "odd".
    for (int i = 0; i < 600; ++i)
        events::record(conn_, events::SecurityEventKind::AuthFailed, i % 2 ? "odd" : "", "x", i);
    // Without a limit 100 rows come back, and a larger limit is cut to 500. An empty deviceId is a
    // real filter, not a missing one: it yields its 300 rows, not 500.
    const struct {
        nlohmann::json args;
        std::size_t count;
    } cases[] = {
        {nlohmann::json::object(), 100},
        {{{"limit", 1000}}, 500},
        {{{"limit", 7}}, 7},
        {{{"limit", 0}}, 0},
        {{{"deviceId", ""}, {"limit", 1000}}, 300},
        {{{"deviceId", "odd"}}, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolved("mobile_security_events", c.args).size(), c.count) << c.args;
    EXPECT_EQ(resolved("mobile_security_events", {{"limit", 1}})[0]["at"], 599);
    EXPECT_TRUE(call("mobile_security_events", {{"limit", -1}}).starts_with("rejected"));
}

TEST_F(MobileCommands, OpenPairing) {
    EXPECT_EQ(call("mobile_open_pairing"), "rejected the device service is not running");
    // The refusal comes before anything is written, so neither an offer nor an event remains.
    EXPECT_EQ(int_of(conn_, "SELECT count(*) FROM mobile_pairings"), 0);
    EXPECT_EQ(events("PAIRING_OPENED"), 0);
}

}  // namespace
}  // namespace kyv::mobile
