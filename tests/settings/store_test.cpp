// The settings store and the runtime settings on real database files: what
// settings_set / settings_clear / settings_runtime accept, store and reply
// when called through the dispatcher, and how reads fall back to the defaults.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "command/managed_state.hpp"
#include "db/schema.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"
#include "settings/endpoint.hpp"
#include "settings/model_server.hpp"
#include "settings/store.hpp"
#include "text/text.hpp"

namespace kyv::settings {
namespace {

using namespace std::chrono_literals;
using kyv::testing::CommandHarness;
using kyv::testing::SchemaDb;
using nlohmann::json;

constexpr std::string_view kAllDefaults =
    R"({"endpoint":"http://127.0.0.1:11434","reasoningModel":"qwen3:14b",)"
    R"("visionModel":"qwen2.5vl:7b","isDefault":true,"endpointIsDefault":true,)"
    R"("reasoningModelIsDefault":true,"visionModelIsDefault":true,"cognitionMode":"NORMAL",)"
    R"("cognitionModeIsDefault":true})";

// The three commands called as the front end calls them, on the database
// at `path`; each answer as "resolved {json}" or "rejected {text}".
class Front {
  public:
    explicit Front(const std::filesystem::path& path) {
        harness_.handle().manage(command::DbPath{path});
    }

    std::string set(std::string_view key, std::string_view value) {
        return call("settings_set", json{{"key", key}, {"value", value}});
    }
    std::string clear(std::string_view key) { return call("settings_clear", json{{"key", key}}); }
    std::string runtime() { return call("settings_runtime", json::object()); }

  private:
    std::string call(std::string command, json args) {
        return kyv::testing::show(harness_.call(std::move(command), std::move(args)));
    }
    CommandHarness harness_;
};

// Every row of app_settings as "key=value@updated_at;", in key order.
std::string rows(const kyv::testing::TempDb& tmp) {
    auto conn = tmp.connect();
    auto all = conn.query_all(
        "SELECT key, value, updated_at FROM app_settings ORDER BY key", [](const db::Row& r) {
            return r.text(0) + "=" + r.text(1) + "@" + std::to_string(r.int64(2)) + ";";
        });
    if (!all) return "error: " + all.error();
    std::string out;
    for (const auto& row : *all) out += row;
    return out;
}

bool has_table(const kyv::testing::TempDb& tmp) {
    auto conn = tmp.connect();
    return conn.query_one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'app_settings'",
                          [](const db::Row& r) { return r.int64(0); })
               .value() == 1;
}

// Stored values lose only their updated_at, which is the wall clock.
std::string stored_values(const kyv::testing::TempDb& tmp) {
    auto conn = tmp.connect();
    auto all = conn.query_all("SELECT key, value FROM app_settings ORDER BY key",
                              [](const db::Row& r) { return r.text(0) + "=" + r.text(1) + ";"; });
    std::string out;
    for (const auto& row : all.value()) out += row;
    return out;
}

TEST(SettingsSet, RefusesBadInputAndStoresNothing) {
    const std::string not_loopback(kNotLoopbackText);
    ASSERT_EQ(text::count_scalars(not_loopback), 146u);
    const std::string huge_key(10'000'000, 'k');
    struct Case {
        const char* key;
        const char* value;
        std::string reply;
    };
    const Case cases[] = {
        {"runtime.endpoint", "http://192.168.1.5:11434", not_loopback},
        {"runtime.endpoint", "http://127.0.0.1@192.168.1.5:11434", not_loopback},
        // A loopback host with no port a client could dial: the port is named.
        {"runtime.endpoint", "http://127.0.0.1:99999",
         "the endpoint has no usable port after its host: `:99999`"},
        {"runtime.endpoint", "http://localhost:0",
         "the endpoint has no usable port after its host: `:0`"},
        {"runtime.endpoint", "http://localhost:notaport",
         "the endpoint has no usable port after its host: `:notaport`"},
        {"runtime.endpoint", "https://[::1]:65536/api",
         "the endpoint has no usable port after its host: `:65536`"},
        // A ":" with no port after it, and user information before the host.
        {"runtime.endpoint",
         "http://127.0.0.1:", "the endpoint has no usable port after its host: `:`"},
        {"runtime.endpoint", "http://[::1]:/api",
         "the endpoint has no usable port after its host: `:`"},
        {"runtime.endpoint", "http://evil@127.0.0.1:80", std::string(kUserInfoText)},
        {"runtime.endpoint", "http://@localhost:11434", std::string(kUserInfoText)},
        {"runtime.endpoint", "http://me:pw@[::1]", std::string(kUserInfoText)},
        {"runtime.endpoint", "http://192.168.1.5:0", not_loopback},
        {"Runtime.Endpoint", "http://127.0.0.1:1",
         "`Runtime.Endpoint` is not a setting this build knows"},
        {" runtime.endpoint", "http://127.0.0.1:1",
         "` runtime.endpoint` is not a setting this build knows"},
        // The key is checked before the value.
        {"no.such.key", "", "`no.such.key` is not a setting this build knows"},
        {"runtime.vision_model", " \t\r\n ", "A setting cannot be empty."},
        {"runtime.vision_model", "\u3000\u00a0", "A setting cannot be empty."},
        // Emptiness is checked before the loopback rule.
        {"runtime.endpoint", "  ", "A setting cannot be empty."},
        // A huge key comes back cut, not whole.
        {huge_key.c_str(), "v", "`" + huge_key.substr(0, shell::kMaxRejectionChars - 1) + "\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key).substr(0, 40) + " / " + c.value);
        SchemaDb tmp;
        EXPECT_EQ(Front(tmp.path()).set(c.key, c.value), "rejected " + c.reply);
        EXPECT_EQ(rows(tmp), "");
    }
}

TEST(SettingsSet, StoresTrimmedValuesAndRepliesWithTheRuntimeSettings) {
    SchemaDb tmp;
    Front front(tmp.path());
    EXPECT_EQ(
        front.set("runtime.endpoint", "  http://localhost:11434  "),
        R"(resolved {"endpoint":"http://localhost:11434","reasoningModel":"qwen3:14b",)"
        R"("visionModel":"qwen2.5vl:7b","isDefault":false,"endpointIsDefault":false,)"
        R"("reasoningModelIsDefault":true,"visionModelIsDefault":true,"cognitionMode":"NORMAL",)"
        R"("cognitionModeIsDefault":true})");
    // Every port a client can dial, and none (the scheme's own).
    for (const char* endpoint :
         {"http://[::1]:65535", "https://127.0.0.1:1/api", "http://localhost"}) {
        SCOPED_TRACE(endpoint);
        EXPECT_TRUE(front.set("runtime.endpoint", endpoint).starts_with("resolved"));
    }
    ASSERT_TRUE(front.set("runtime.endpoint", "http://localhost:11434").starts_with("resolved"));
    // Unicode White_Space is trimmed too; other keys' values are not checked.
    ASSERT_TRUE(front.set("runtime.cognition_mode", "\u2003FAST\t").starts_with("resolved"));
    ASSERT_TRUE(front.set("update.channel", "\nbeta channel ").starts_with("resolved"));
    EXPECT_EQ(stored_values(tmp),
              "runtime.cognition_mode=FAST;runtime.endpoint=http://localhost:11434;"
              "update.channel=beta channel;");
    EXPECT_EQ(
        front.runtime(),
        R"(resolved {"endpoint":"http://localhost:11434","reasoningModel":"qwen3:14b",)"
        R"("visionModel":"qwen2.5vl:7b","isDefault":false,"endpointIsDefault":false,)"
        R"("reasoningModelIsDefault":true,"visionModelIsDefault":true,"cognitionMode":"FAST",)"
        R"("cognitionModeIsDefault":false})");
}

TEST(SettingsSet, AcceptsEveryKnownKeyAndKeepsTheRuntimeSettingsForOthers) {
    SchemaDb tmp;
    Front front(tmp.path());
    for (std::string_view key : known_keys()) {
        if (key.starts_with("runtime.")) continue;
        SCOPED_TRACE(key);
        EXPECT_EQ(front.set(key, "1"), "resolved " + std::string(kAllDefaults));
    }
    EXPECT_EQ(known_keys().size(), 10u);
}

TEST(SettingsClear, RemovesTheRowAndFallsBackToTheDefault) {
    SchemaDb tmp;
    Front front(tmp.path());
    // A key never set clears fine.
    EXPECT_EQ(front.clear("hotkeys.bindings"), "resolved " + std::string(kAllDefaults));
    EXPECT_EQ(front.clear("Hotkeys.bindings"),
              "rejected `Hotkeys.bindings` is not a setting this build knows");

    ASSERT_TRUE(front.set("runtime.endpoint", "http://[::1]:8080").starts_with("resolved"));
    ASSERT_TRUE(front.set("runtime.reasoning_model", "llama3:8b").starts_with("resolved"));
    EXPECT_EQ(
        front.clear("runtime.endpoint"),
        R"(resolved {"endpoint":"http://127.0.0.1:11434","reasoningModel":"llama3:8b",)"
        R"("visionModel":"qwen2.5vl:7b","isDefault":false,"endpointIsDefault":true,)"
        R"("reasoningModelIsDefault":false,"visionModelIsDefault":true,"cognitionMode":"NORMAL",)"
        R"("cognitionModeIsDefault":true})");
    EXPECT_EQ(front.clear("runtime.reasoning_model"), "resolved " + std::string(kAllDefaults));
}

// The start makes the table; without it (a file of an older build the
// start has not seen yet) the runtime settings are the defaults, and reading
// them makes nothing.
TEST(SettingsRuntime, WithoutTheTableAnswersTheDefaults) {
    kyv::testing::TempDb tmp;
    EXPECT_EQ(Front(tmp.path()).runtime(), "resolved " + std::string(kAllDefaults));
    EXPECT_FALSE(has_table(tmp));
}

TEST(SettingsCommands, RejectWithTheOpenErrorText) {
    SchemaDb tmp;
    Front front(tmp.dir() / "no-such-folder" / "kyv.db");
    const std::string text = "rejected unable to open database file";
    EXPECT_EQ(front.runtime(), text);
    EXPECT_EQ(front.set("runtime.endpoint", "http://localhost"), text);
    EXPECT_EQ(front.clear("runtime.endpoint"), text);
}

TEST(SettingsCommands, ArgumentsAreCheckedBeforeTheBodyRuns) {
    kyv::testing::TempDb tmp;
    CommandHarness harness;
    harness.handle().manage(command::DbPath{tmp.path()});
    EXPECT_TRUE(kyv::testing::show(
                    harness.call("settings_set", json{{"key", "update.channel"}, {"value", 1}}))
                    .starts_with("rejected invalid args `value` for command `settings_set`: "));
    EXPECT_FALSE(std::filesystem::exists(tmp.path())) << "the body did not run";
}

TEST(SettingsStore, WritesCarryTheGivenTimeAndReplaceTheRow) {
    SchemaDb tmp;
    auto conn = open(tmp.path()).value();
    ASSERT_TRUE(set(conn, "update.last_checked_ms", "1", 1234));
    ASSERT_TRUE(set(conn, "update.last_checked_ms", " 2 ", 5678));
    EXPECT_EQ(rows(tmp), "update.last_checked_ms=2@5678;");
}

TEST(SettingsStore, AFailedWriteIsADatabaseErrorAndKeepsTheRow) {
    SchemaDb tmp;
    {
        auto conn = open(tmp.path()).value();
        ASSERT_TRUE(set(conn, "update.channel", "stable", 1));
    }
    auto holder = tmp.connect();
    ASSERT_TRUE(holder.exec_batch("BEGIN IMMEDIATE"));
    auto writer = tmp.connect(0ms);
    auto written = set(writer, "update.channel", "beta", 2);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), SettingError::database("database is locked"));
    EXPECT_EQ(written.error().debug(), R"(Database("database is locked"))");
    auto cleared = clear(writer, "update.channel");
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().display(), "database is locked");
    ASSERT_TRUE(holder.exec_batch("ROLLBACK"));
    EXPECT_EQ(rows(tmp), "update.channel=stable@1;");
}

TEST(SettingsStore, GetReadsAnyKeyAndTreatsUnusableValuesAsAbsent) {
    kyv::testing::TempDb tmp;
    auto conn = tmp.connect();
    // No table yet: nothing, and no error.
    EXPECT_EQ(get(conn, "runtime.endpoint"), std::nullopt);
    ASSERT_TRUE(conn.exec_batch(
        "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER "
        "NOT NULL);"
        "INSERT INTO app_settings VALUES ('custom.key', 'kept', 0);"
        "INSERT INTO app_settings VALUES ('runtime.endpoint', ' http://10.0.0.1:1 ', 0);"
        "INSERT INTO app_settings VALUES ('runtime.vision_model', ' \t', 0);"
        "INSERT INTO app_settings VALUES ('runtime.reasoning_model', X'3432', 0);"
        "INSERT INTO app_settings VALUES ('runtime.cognition_mode', 'WHATEVER', 0);"));
    EXPECT_EQ(get(conn, "custom.key"), "kept");
    EXPECT_EQ(get(conn, "unknown"), std::nullopt);
    // Values written by other means come back as stored, unchecked and untrimmed.
    EXPECT_EQ(
        nlohmann::ordered_json(read_runtime(conn)).dump(),
        R"({"endpoint":" http://10.0.0.1:1 ","reasoningModel":"qwen3:14b",)"
        R"("visionModel":"qwen2.5vl:7b","isDefault":false,"endpointIsDefault":false,)"
        R"("reasoningModelIsDefault":true,"visionModelIsDefault":true,"cognitionMode":"WHATEVER",)"
        R"("cognitionModeIsDefault":false})");
}

TEST(LoadRuntime, ReadsTheStoredValuesWithoutCreatingTheTable) {
    kyv::testing::TempDb bare;
    EXPECT_EQ(nlohmann::ordered_json(load_runtime(bare.path())).dump(),
              R"({"endpoint":"http://127.0.0.1:11434","reasoningModel":"qwen3:14b",)"
              R"("visionModel":"qwen2.5vl:7b","cognitionMode":"NORMAL","isDefault":true})");
    EXPECT_FALSE(has_table(bare));
    EXPECT_EQ(load_runtime(bare.dir() / "missing" / "kyv.db"), runtime_defaults());

    SchemaDb tmp;
    ASSERT_TRUE(Front(tmp.path()).set("runtime.vision_model", "llava:7b").starts_with("resolved"));
    EXPECT_EQ(nlohmann::ordered_json(load_runtime(tmp.path())).dump(),
              R"({"endpoint":"http://127.0.0.1:11434","reasoningModel":"qwen3:14b",)"
              R"("visionModel":"llava:7b","cognitionMode":"NORMAL","isDefault":false})");
}

TEST(LoadRuntime, ABusyDatabaseReadsAsDefaults) {
    // A rollback journal, in which a writer keeps readers out.
    kyv::testing::TempDb tmp;
    {
        auto conn = open(tmp.path()).value();
        ASSERT_TRUE(conn.exec_batch(db::schema::kAppSettingsTable));
        ASSERT_TRUE(set(conn, "runtime.vision_model", "llava:7b", 1));
    }
    auto holder = tmp.connect();
    ASSERT_TRUE(holder.exec_batch("BEGIN EXCLUSIVE; UPDATE app_settings SET value = 'x'"));
    auto reader = tmp.connect(0ms);
    EXPECT_EQ(read_runtime(reader).vision_model, "qwen2.5vl:7b");
    EXPECT_TRUE(read_runtime(reader).is_default);
}

}  // namespace
}  // namespace kyv::settings
