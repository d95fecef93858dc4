// The identity commands through the dispatcher, as the front end calls them,
// on a database in a temp folder: the catalogue, reading without writing,
// setting, previewing without writing, re-basing, and their rejections.
#include "identity/commands.hpp"

#include <gtest/gtest.h>

#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"
#include "identity/store.hpp"

namespace kyv::identity::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Each test gets a fresh database file and its own harness. Commands go in through `call`, which
// gives the reply as one line of text, while `rows` and `updated_at` look at the table over
// separate connections, so a test can tell what a command answered from what it wrote.
class IdentityCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.handle().manage(command::IdentityDbPath{db_.path()}));
        // The table exists from the start, so that rows() can always count.
        const auto opened = store::open(db_.path());
        ASSERT_TRUE(opened) << opened.error();
    }

    // The reply reads `resolved ` plus the JSON or `rejected ` plus the error text, so one string
    // comparison covers both the outcome and its content.
    std::string call(const std::string& command, json args = json::object()) {
        return testing::show(harness_.call(command, std::move(args)));
    }
    // Builds the expected reply from a profile. `ordered_json` keeps keys in the order they were
    // added, where plain `json` would sort them, so comparisons with this text also fix the key
    // order.
    static std::string resolved(const profile::IdentityProfile& p) {
        return "resolved " + ordered_json(p).dump();
    }

    // Counts over a new connection, so it sees only what a command has committed. A failed query
    // gives -1, which no real count can equal.
    std::int64_t rows() {
        auto conn = db_.connect();
        const auto n = conn.query_one("SELECT count(*) FROM agent_identity",
                                      [](const db::Row& r) { return r.int64(0); });
        EXPECT_TRUE(n) << n.error();
        return n ? *n : -1;
    }
    std::int64_t updated_at(const std::string& agent) {
        auto conn = db_.connect();
        const auto at = conn.query_one("SELECT updated_at FROM agent_identity WHERE agent_id = ?1",
                                       {agent}, [](const db::Row& r) { return r.int64(0); });
        EXPECT_TRUE(at) << at.error();
        return at ? *at : -1;
    }

    // Declared before the harness, so the database folder is still there while the harness shuts
    // down.
    testing::SchemaDb db_;
    testing::CommandHarness harness_;
};

TEST_F(IdentityCommandsTest, Catalogue) {
    // Compared as one whole string, which pins the wording and also the order of the entries, from
    // `default` to `custom`.
    EXPECT_EQ(
        call("identity_profiles"),
        R"(resolved [)"
        R"({"id":"default","label":"Kyv","description":"Balanced, direct, warm enough, not stiff. The shipped voice."},)"
        R"({"id":"professional","label":"Professional Assistant","description":"Formal and complete. No jokes, no slang, no swearing."},)"
        R"({"id":"friend","label":"Personal Friend","description":"Casual and quick. Talks like someone who knows you."},)"
        R"({"id":"executive","label":"Executive Assistant","description":"Says the minimum, proposes the next move, keeps you moving."},)"
        R"({"id":"study","label":"Study Partner","description":"Patient and thorough. Explains, then asks whether it landed."},)"
        R"({"id":"developer","label":"Developer","description":"Precise. Uses the real terms and shows the mechanism."},)"
        R"({"id":"creative","label":"Creative Partner","description":"Loose and generative. Reacts before it answers."},)"
        R"({"id":"coach","label":"Accountability Coach","description":"Direct and unmoved. Holds you to what you said you would do."},)"
        R"({"id":"custom","label":"Custom","description":"Your own. Starts from the shipped voice; change anything."}])");
}

TEST_F(IdentityCommandsTest, GetWithoutARowIsTheDefaultAndWritesNothing) {
    EXPECT_EQ(call("identity_get", {{"agentId", "kyv"}}), resolved(profile::default_profile()));
    // The default above was made up for the reply: reading an unknown agent must not create its
    // row.
    EXPECT_EQ(rows(), 0);
}

TEST_F(IdentityCommandsTest, SetStoresWhatItReturns) {
    // An empty document on first use stores the default profile.
    EXPECT_EQ(call("identity_set", {{"agentId", "kyv"}, {"identity", json::object()}}),
              resolved(profile::default_profile()));
    EXPECT_EQ(rows(), 1);

    // A partial document: what it leaves out comes from the default profile. The label stays `Kyv`
    // although the assistant is now Ava, because the name and the preset's label are separate
    // fields.
    const std::string set =
        call("identity_set",
             {{"agentId", "kyv"},
              {"identity",
               json::parse(R"({"assistantName":"Ava","traits":{"warmth":7},"rules":["a"]})")}});
    ASSERT_TRUE(
        set.starts_with(R"(resolved {"profileId":"default","label":"Kyv","assistantName":"Ava",)"))
        << set;
    // The 7 sent for warmth is brought down to 1.0 and not refused. The closing brace in the
    // pattern also shows that warmth is the last of the traits.
    EXPECT_NE(set.find(R"("warmth":1.0})"), std::string::npos) << set;
    EXPECT_EQ(call("identity_get", {{"agentId", "kyv"}}), set);
    // A later document starts from what is stored.
    const std::string again = call(
        "identity_set", {{"agentId", "kyv"}, {"identity", json::parse(R"({"language":"de"})")}});
    // The second document names only the language, so Ava can only have come from the stored row.
    EXPECT_NE(again.find(R"("assistantName":"Ava")"), std::string::npos) << again;
    EXPECT_NE(again.find(R"("language":"de")"), std::string::npos) << again;

    // Any agent id gets a row of its own.
    EXPECT_EQ(call("identity_set", {{"agentId", "no such agent"}, {"identity", json::object()}}),
              resolved(profile::default_profile()));
    // The id is not checked against any list of agents, and the row for `kyv` is left beside the
    // new one.
    EXPECT_EQ(rows(), 2);
}

TEST_F(IdentityCommandsTest, PreviewWritesNothing) {
    const json document = json::parse(R"({"profileId":"professional","neverDo":["lie"]})");
    const std::string preview =
        call("identity_preview", {{"agentId", "kyv"}, {"identity", document}});
    EXPECT_EQ(rows(), 0);
    // No row exists yet, so the expected frame is worked out from the default profile with the
    // document laid over it, the same base `identity_set` would start from.
    const auto expected =
        style_frame::frame_of(profile::parse_settings(document, profile::default_profile()));
    EXPECT_EQ(preview, "resolved " + ordered_json(expected).dump());

    // With a row: its time does not move, and setting the same document
    // stores exactly the previewed profile.
    ASSERT_TRUE(call("identity_set", {{"agentId", "kyv"}, {"identity", json::object()}})
                    .starts_with("resolved "));
    {
        // The block closes this connection before the next command opens its own. The time 7 is a
        // marker: if the preview wrote the row with a current time, the 7 would be gone.
        auto conn = db_.connect();
        ASSERT_TRUE(conn.execute("UPDATE agent_identity SET updated_at = 7"));
    }
    const std::string second =
        call("identity_preview", {{"agentId", "kyv"}, {"identity", document}});
    EXPECT_EQ(updated_at("kyv"), 7);
    // `substr(9)` cuts off `resolved ` (eight letters and a space), leaving the preview's JSON.
    // Parsing it as `ordered_json` keeps the key order, so its `identity` member can be compared
    // as text with the reply of the set.
    EXPECT_EQ(call("identity_set", {{"agentId", "kyv"}, {"identity", document}}),
              "resolved " + ordered_json::parse(second.substr(9))["identity"].dump());
}

TEST_F(IdentityCommandsTest, ApplyProfile) {
    ASSERT_TRUE(call("identity_set",
                     {{"agentId", "kyv"},
                      {"identity", json::parse(R"({"profileId":"coach","assistantName":"Ava",)"
                                               R"("traits":{"warmth":0},"rules":["r"]})")}})
                    .starts_with("resolved "));
    // The rule for changing presets: everything comes from the new preset except the assistant's
    // name and the rules, which are the user's own. The warmth of 0 set above is therefore
    // expected to vanish.
    const auto ava_on = [](const profile::IdentityProfile& preset) {
        profile::IdentityProfile p = preset;
        p.assistant_name = "Ava";
        p.rules = {"r"};
        return p;
    };
    EXPECT_EQ(call("identity_apply_profile", {{"agentId", "kyv"}, {"profileId", "friend"}}),
              resolved(ava_on(profile::profile_for(profile::ProfileId::Friend))));
    // A word outside the set re-applies the current preset: its traits come back.
    ASSERT_TRUE(call("identity_set",
                     {{"agentId", "kyv"}, {"identity", json::parse(R"({"traits":{"warmth":0}})")}})
                    .starts_with("resolved "));
    // Ids are matched by exact case, so `Coach` is not `coach`. The current preset, Friend, is
    // applied again and undoes the warmth of 0 just stored; a match would have given the coach's
    // traits.
    EXPECT_EQ(call("identity_apply_profile", {{"agentId", "kyv"}, {"profileId", "Coach"}}),
              resolved(ava_on(profile::profile_for(profile::ProfileId::Friend))));
    // Reads the profile back, since the replies above alone would not prove that the result was
    // stored.
    EXPECT_EQ(call("identity_get", {{"agentId", "kyv"}}),
              resolved(ava_on(profile::profile_for(profile::ProfileId::Friend))));
}

TEST_F(IdentityCommandsTest, Rejections) {
    // The settings document is an object; anything else is refused before the
    // body runs, so nothing is written.
    for (const json& not_an_object : {json::array(), json("x"), json(3)}) {
        const std::string reply =
            call("identity_set", {{"agentId", "kyv"}, {"identity", not_an_object}});
        // Only the start is compared, because the rest of the message depends on which wrong type
        // was sent.
        EXPECT_TRUE(
            reply.starts_with("rejected invalid args `identity` for command `identity_set`: "))
            << reply;
    }
    EXPECT_EQ(call("identity_preview", {{"agentId", "kyv"}}),
              "rejected invalid args `identity` for command `identity_preview`: "
              "command identity_preview missing required key identity");
    EXPECT_EQ(rows(), 0);

    // The database cannot be opened: its own text, for every command that opens it.
    testing::CommandHarness other;
    // SQLite can create a missing file but not a missing folder, so opening this path fails each
    // time.
    const auto path = db_.dir() / "no-such-folder" / "kyv.db";
    // A harness of its own is used because the fixture's handle already manages a path that works.
    ASSERT_TRUE(other.handle().manage(command::IdentityDbPath{path}));
    // The expected text comes from a direct open of the same path, so the test asks that the
    // commands pass the error on unchanged and does not depend on its wording.
    const std::string text = "rejected " + db::Connection::open(path).error();
    const json doc = json::object();
    EXPECT_EQ(testing::show(other.call("identity_get", json{{"agentId", "kyv"}})), text);
    EXPECT_EQ(
        testing::show(other.call("identity_set", json{{"agentId", "kyv"}, {"identity", doc}})),
        text);
    EXPECT_EQ(
        testing::show(other.call("identity_preview", json{{"agentId", "kyv"}, {"identity", doc}})),
        text);
    EXPECT_EQ(testing::show(other.call("identity_apply_profile",
                                       json{{"agentId", "kyv"}, {"profileId", "x"}})),
              text);
}

}  // namespace
}  // namespace kyv::identity::commands
