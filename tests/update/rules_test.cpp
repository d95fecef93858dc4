// The update rules without the network: the cooldown decision, versions and
// their verdict, error sentences, publication times, the settings the three
// quick commands read and write (through the dispatcher, exact JSON), and the
// install gate.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "command/managed_state.hpp"
#include "db/schema.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"
#include "models/jobs.hpp"
#include "settings/store.hpp"
#include "update/commands.hpp"
#include "update/updater.hpp"

namespace kyv::update::commands {
namespace {

using kyv::testing::CommandHarness;
using kyv::testing::SchemaDb;
using nlohmann::json;
using Json = nlohmann::ordered_json;

TEST(UpdateRules, CooldownDecision) {
    struct Case {
        bool auto_check;
        std::optional<std::int64_t> last;
        std::int64_t now;
        const char* json;
    };
    const Case cases[] = {
        {false, 5, 10, R"({"decision":"disabled"})"},
        {true, std::nullopt, 10, R"({"decision":"firstEver"})"},
        {true, 1'000, 1'000, R"({"decision":"tooSoon","sinceMs":0,"retryInMs":21600000})"},
        {true, 1'000, 1'000 + 21'599'999,
         R"({"decision":"tooSoon","sinceMs":21599999,"retryInMs":1})"},
        {true, 1'000, 1'000 + 21'600'000, R"({"decision":"cooldownElapsed","sinceMs":21600000})"},
        {true, 2'000, 1'999, R"({"decision":"clockWentBackwards","last":2000,"now":1999})"},
        // A stored time far in the past does not overflow the difference.
        {true, INT64_MIN, 5, R"({"decision":"cooldownElapsed","sinceMs":9223372036854775807})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Json(check_decision(c.auto_check, c.last, c.now)).dump(), c.json)
            << "last " << c.last.value_or(-1) << " now " << c.now;
    }
}

TEST(UpdateRules, OfferedVersionsAgainstTheRunningOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"0.8.1.0", R"({"verdict":"same","current":"0.8.1"})"},
        {"0.9", R"({"verdict":"newer","current":"0.8.1","offered":"0.9"})"},
        {" 0.8.2 ", R"({"verdict":"newer","current":"0.8.1","offered":" 0.8.2 "})"},
        {"18446744073709551615",
         R"({"verdict":"newer","current":"0.8.1","offered":"18446744073709551615"})"},
        {"0.8.0", R"({"verdict":"downgrade","current":"0.8.1","offered":"0.8.0"})"},
        {"0.08.1", R"({"verdict":"same","current":"0.8.1"})"},
        {"v0.9.0", R"({"verdict":"unreadable","current":"0.8.1","offered":"v0.9.0"})"},
        {"0.9.0-rc1", R"({"verdict":"unreadable","current":"0.8.1","offered":"0.9.0-rc1"})"},
        {"1..2", R"({"verdict":"unreadable","current":"0.8.1","offered":"1..2"})"},
        {"1.2.3.4.5", R"({"verdict":"unreadable","current":"0.8.1","offered":"1.2.3.4.5"})"},
        {"0.18446744073709551616",
         R"({"verdict":"unreadable","current":"0.8.1","offered":"0.18446744073709551616"})"},
        {"", R"({"verdict":"unreadable","current":"0.8.1","offered":""})"},
        {"1.", R"({"verdict":"unreadable","current":"0.8.1","offered":"1."})"},
    };
    for (const auto& [offered, verdict] : cases)
        EXPECT_EQ(Json(version_verdict(kCurrentVersion, offered)).dump(), verdict) << offered;
    EXPECT_EQ(compare_versions("0.9", "0.9.0"), VersionOrder::Equal);
    EXPECT_EQ(compare_versions("1.0.0.1", "1"), VersionOrder::Greater);
}

TEST(UpdateRules, ErrorSentences) {
    const std::pair<const char*, const char*> cases[] = {
        {"Minisign: bad SIGNATURE",
         "The update downloaded but its signature did not verify, so Kyv did not install it. This "
         "means the file is not the one Quelmar published. (Minisign: bad SIGNATURE)"},
        {"DNS lookup failed after a timeout",
         "Kyv could not reach the update server. (DNS lookup failed after a timeout)"},
        {"could not connect to 127.0.0.1:9: Connection refused",
         "The update server did not answer. (could not connect to 127.0.0.1:9: Connection "
         "refused)"},
        {"answered with status 404",
         "The update server has no releases published for this "
         "channel yet. (answered with status 404)"},
        {"could not parse the release document",
         "The update server's reply was not something Kyv could read. (could not parse the "
         "release document)"},
        {"disk full", "The update check failed. (disk full)"},
    };
    for (const auto& [error, sentence] : cases) EXPECT_EQ(classify_error(error), sentence);
}

TEST(UpdateRules, PublicationTimes) {
    const std::pair<const char*, const char*> cases[] = {
        {"2025-06-01T09:30:00Z", "2025-06-01 9:30:00.0 +00:00:00"},
        {"2024-02-29t23:05:07.250+05:30", "2024-02-29 23:05:07.25 +05:30:00"},
        {"2025-12-31 00:00:59.000000001-03:00", "2025-12-31 0:00:59.000000001 -03:00:00"},
        {"2025-02-29T09:30:00Z", nullptr},
        {"2025-06-01T24:00:00Z", nullptr},
        {"2025-06-01T09:30:00", nullptr},
        {"2025-06-01T09:30:00.Z", nullptr},
        {"2025-06-01", nullptr},
    };
    for (const auto& [text, shown] : cases) {
        const auto at = parse_rfc3339(text);
        if (shown == nullptr) {
            EXPECT_FALSE(at) << text;
        } else {
            ASSERT_TRUE(at) << text;
            EXPECT_EQ(published_at_text(*at), shown);
        }
    }
}

TEST(UpdateRules, BetaEndpointsKeepOnlyUrls) {
    const std::string origins[] = {"https://a.example", "not a url", "https://b.example:8443"};
    EXPECT_EQ(parse_endpoints(beta_endpoints(origins)),
              (std::vector<std::string>{"https://a.example/kyv/beta/latest.json",
                                        "https://b.example:8443/kyv/beta/latest.json"}));
}

// The quick commands as the front end calls them.
class UpdateCommandsTest : public ::testing::Test {
  protected:
    UpdateCommandsTest() { harness_.handle().manage(command::DbPath{db_.path()}); }

    std::string call(std::string command, json args = json::object()) {
        return kyv::testing::show(harness_.call(std::move(command), std::move(args)));
    }
    void store(std::string_view key, std::string_view value) {
        auto conn = db_.connect();
        ASSERT_TRUE(settings::set(conn, key, value, 1));
    }
    std::optional<std::string> stored(std::string_view key) {
        auto conn = db_.connect();
        return settings::get(conn, key);
    }

    SchemaDb db_;
    CommandHarness harness_;
};

TEST_F(UpdateCommandsTest, StateReadsTheStoredSettings) {
    EXPECT_EQ(
        call("update_state"),
        R"(resolved {"currentVersion":"0.8.1","channel":"stable","lastCheckedMs":null,)"
        R"("autoCheck":true,"settingsReadable":true,"checkDecision":{"decision":"firstEver"},)"
        R"("channels":["stable","beta"]})");
    // Stored texts as people and older builds leave them.
    struct Case {
        const char* key;
        const char* value;
        const char* expected;  // a part of the state
    };
    const Case cases[] = {
        {"update.channel", " Beta ", R"("channel":"beta")"},
        {"update.channel", "alpha", R"("channel":"stable")"},
        {"update.auto_check", "FALSE", R"("autoCheck":true)"},
        {"update.auto_check", "no", R"("autoCheck":true)"},
        {"update.auto_check", "false", R"("autoCheck":false)"},
        {"update.last_checked_ms", "12ab", R"("lastCheckedMs":null,"autoCheck":false)"},
        {"update.last_checked_ms", "+", R"("lastCheckedMs":null)"},
        {"update.last_checked_ms", "-5",
         R"("lastCheckedMs":-5,"autoCheck":false,)"
         R"("settingsReadable":true,"checkDecision":{"decision":"disabled"})"},
    };
    for (const auto& c : cases) {
        store(c.key, c.value);
        EXPECT_NE(call("update_state").find(c.expected), std::string::npos)
            << c.key << "=" << c.value << ": " << call("update_state");
    }
}

TEST_F(UpdateCommandsTest, SwitchingChannels) {
    store("update.last_checked_ms", "42");
    EXPECT_EQ(call("update_set_channel", {{"channel", "  BETA "}}),
              R"(resolved {"outcome":"changed","from":"stable","to":"beta","warn":"Beta builds )"
              R"(are released earlier and are tested less. You can move back to Stable at any )"
              R"(time."})");
    EXPECT_EQ(stored("update.channel"), "beta");
    EXPECT_EQ(stored("update.last_checked_ms"), std::nullopt);
    EXPECT_EQ(call("update_set_channel", {{"channel", "beta"}}),
              R"(resolved {"outcome":"unchanged","channel":"beta"})");
    for (const char* requested : {"nightly", "", " beta2"}) {
        EXPECT_EQ(call("update_set_channel", {{"channel", requested}}),
                  std::string(R"(resolved {"outcome":"unknown","requested":")") + requested +
                      R"(","known":["stable","beta"]})");
    }
    EXPECT_EQ(call("update_set_channel", {{"channel", "stable"}}),
              R"(resolved {"outcome":"changed","from":"beta","to":"stable","warn":"You will )"
              R"(stay on your current version until Stable passes it. Kyv never installs an )"
              R"(older build over a newer one."})");
    // A stored word that names no channel reads as Stable and stays stored.
    store("update.channel", "alpha");
    EXPECT_EQ(call("update_set_channel", {{"channel", "stable"}}),
              R"(resolved {"outcome":"unchanged","channel":"stable"})");
    EXPECT_EQ(stored("update.channel"), "alpha");
}

TEST_F(UpdateCommandsTest, AutomaticChecks) {
    EXPECT_EQ(call("update_set_auto_check", {{"enabled", true}}), "resolved true");
    EXPECT_EQ(call("update_set_auto_check", {{"enabled", false}}), "resolved false");
    EXPECT_EQ(stored("update.auto_check"), "false");
    EXPECT_NE(call("update_state").find(R"("checkDecision":{"decision":"disabled"})"),
              std::string::npos);
    EXPECT_EQ(call("update_set_auto_check", {{"enabled", true}}), "resolved true");
    EXPECT_EQ(stored("update.auto_check"), std::nullopt);
    EXPECT_EQ(call("update_set_auto_check", {}),
              "rejected invalid args `enabled` for command `update_set_auto_check`: command "
              "update_set_auto_check missing required key enabled");
}

TEST(UpdateCommandsUnreadable, SettingsThatCannotOpen) {
    kyv::testing::TempDir dir;  // a folder where the database file should be
    CommandHarness harness;
    harness.handle().manage(command::DbPath{dir.path()});
    auto show = [&](std::string command, json args) {
        return kyv::testing::show(harness.call(std::move(command), std::move(args)));
    };
    EXPECT_EQ(
        show("update_state", json::object()),
        R"(resolved {"currentVersion":"0.8.1","channel":"stable","lastCheckedMs":null,)"
        R"("autoCheck":true,"settingsReadable":false,"checkDecision":{"decision":"firstEver"},)"
        R"("channels":["stable","beta"]})");
    EXPECT_TRUE(show("update_set_channel", {{"channel", "beta"}}).starts_with("rejected "));
    EXPECT_TRUE(show("update_set_auto_check", {{"enabled", false}}).starts_with("rejected "));
}

// The gate reads the lease row and the job registry once.
TEST(UpdateGate, LeaseAndJobs) {
    kyv::testing::TempDb db;
    auto conn = db.connect();
    models::jobs::JobRegistry idle;
    const std::int64_t now = 1'000'000;
    auto probe = [&](const models::jobs::JobRegistry& jobs) {
        auto busy = probe_busy(conn, now, jobs);
        EXPECT_TRUE(busy) << busy.error();
        return busy.value_or(BusyState{});
    };
    auto reason = [](BusyState busy) {
        const auto asked = install_wait_reason(busy, true);
        EXPECT_EQ(asked, install_wait_reason(busy, false));
        return std::string(asked.value_or("none"));
    };
    // No lease table yet: nobody has ever held the lease.
    EXPECT_EQ(reason(probe(idle)), "none");
    ASSERT_TRUE(conn.exec_batch(db::schema::kAgentsTables));

    struct Case {
        const char* holder;  // nullptr: NULL
        std::int64_t expires_at;
        const char* reason;
    };
    const Case cases[] = {
        {"kyv", now + 1, kAnsweringWait.data()},
        {"kyv", now, "none"},
        {nullptr, now + 60'000, "none"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(
            conn.execute("INSERT OR REPLACE INTO agent_model_lease (id, holder, "
                         "acquired_at, expires_at) VALUES (1, ?1, 0, ?2)",
                         {c.holder ? db::Value(c.holder) : db::Value(nullptr), c.expires_at}));
        EXPECT_EQ(reason(probe(idle)), c.reason)
            << (c.holder ? c.holder : "null") << " until " << c.expires_at;
    }

    models::jobs::JobRegistry running;
    const auto job = running.create(models::jobs::ModelJobKind::Test, "qwen3:14b", "testing");
    EXPECT_EQ(reason(probe(running)), kDownloadingWait);
    ASSERT_TRUE(
        conn.execute("UPDATE agent_model_lease SET holder = 'kyv', expires_at = ?1", {now + 1}));
    EXPECT_EQ(reason(probe(running)), kAnsweringWait);  // the lease comes first
    running.finish(job.id, models::jobs::ModelJobPhase::Done, "answered");
    ASSERT_TRUE(conn.execute("UPDATE agent_model_lease SET holder = NULL"));
    EXPECT_EQ(reason(probe(running)), "none");

    // What cannot be read is not a yes.
    running.mark_broken();
    EXPECT_FALSE(probe_busy(conn, now, running));
    ASSERT_TRUE(conn.execute("DROP TABLE agent_model_lease"));
    ASSERT_TRUE(conn.execute("CREATE TABLE agent_model_lease (id INTEGER PRIMARY KEY)"));
    EXPECT_FALSE(probe_busy(conn, now, idle));
}

}  // namespace
}  // namespace kyv::update::commands
