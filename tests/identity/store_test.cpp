// The identity store on a real database file: rows written by other tools
// (unknown preset ids, blank names, settings that are not JSON, bytes that
// are not UTF-8), the save/load round trip, re-basing on a preset, and the
// database's own error texts.
#include "identity/store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures/temp_db.hpp"

namespace kyv::identity::store {
namespace {

using profile::IdentityProfile;
using profile::ProfileId;

// Works on its own copy and returns it, so expected profiles can be written in place inside a
// table.
IdentityProfile changed(IdentityProfile p, const std::function<void(IdentityProfile&)>& edit) {
    edit(p);
    return p;
}

// The name is captured by reference and moved out, which works because the callback runs just
// once, before this function returns. A second run would find the string already moved from.
IdentityProfile named(ProfileId id, std::string name) {
    return changed(profile::profile_for(id),
                   [&](IdentityProfile& p) { p.assistant_name = std::move(name); });
}

// The framework builds a new fixture object for each test, so rows from one test are not seen by
// the next through these members.
class IdentityStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open(db_.path());
        // A fatal failure in SetUp keeps the test body from running, so the bodies can dereference
        // the connection without checking it.
        ASSERT_TRUE(opened) << opened.error();
        conn_.emplace(std::move(*opened));
    }

    // Writes the columns directly instead of going through save(), so a row can hold what another
    // tool might leave there. The agent is "a" each time and the row is replaced, so a loop over
    // cases leaves no earlier row behind.
    void insert_raw(const std::string& profile_id, const std::string& name,
                    const std::optional<std::string>& settings) {
        // Without settings the column is left out of the statement, because only an omitted column
        // takes its default; binding a null would store the null.
        if (settings) {
            ASSERT_TRUE(
                conn_->execute("INSERT OR REPLACE INTO agent_identity "
                               "(agent_id, profile_id, assistant_name, settings, updated_at) "
                               "VALUES ('a', ?1, ?2, ?3, 0)",
                               {profile_id, name, *settings}));
        } else {
            ASSERT_TRUE(conn_->execute(
                "INSERT OR REPLACE INTO agent_identity "
                "(agent_id, profile_id, assistant_name, updated_at) VALUES ('a', ?1, ?2, 0)",
                {profile_id, name}));
        }
    }

    // Counts the rows of every agent. On a failed query it records the failure and returns -1,
    // which no expected count equals. The fatal assertions cannot be used here because they need a
    // function returning void.
    std::int64_t rows() {
        const auto n = conn_->query_one("SELECT count(*) FROM agent_identity",
                                        [](const db::Row& r) { return r.int64(0); });
        EXPECT_TRUE(n) << n.error();
        return n ? *n : -1;
    }

    testing::SchemaDb db_;
    // Starts empty because opening can fail and happens in SetUp. It is declared after the
    // database fixture so that it is destroyed first, closing the connection before the database
    // goes away.
    std::optional<db::Connection> conn_;
};

TEST_F(IdentityStoreTest, RowsWrittenByOtherToolsReadOverTheirColumns) {
    const struct {
        std::string_view what;
        // Matched exactly, so "Coach" with a capital is unknown and the row reads as the default
        // preset while its name column still counts.
        std::string profile_id;
        // A blank column falls back to the preset's own name. Otherwise it is trimmed and cut, so
        // two spaces, 41 letters and a space give 40 letters.
        std::string name;
        std::optional<std::string> settings;  // none: the column's default "{}"
        // Built from the two columns first, with the settings laid on top. Settings that are not
        // JSON, or not an object, add nothing, and the columns still apply.
        IdentityProfile expected;
    } cases[] = {
        {"a preset and a name", "coach", "Ava", std::nullopt, named(ProfileId::Coach, "Ava")},
        {"an unknown preset id", "Coach", "Ava", std::nullopt, named(ProfileId::Default, "Ava")},
        {"a blank name", "coach", " \t\n", std::nullopt, profile::profile_for(ProfileId::Coach)},
        {"a padded long name", "study", "  " + std::string(41, 'x') + " ", std::nullopt,
         named(ProfileId::Study, std::string(40, 'x'))},
        {"settings that are not JSON", "friend", "Ava", "not json",
         named(ProfileId::Friend, "Ava")},
        {"settings that are no object", "friend", "Ava", "[1,2]", named(ProfileId::Friend, "Ava")},
        {"settings over the base", "friend", "Ava", R"({"language":"de","rules":["r"]})",
         changed(named(ProfileId::Friend, "Ava"),
                 [](IdentityProfile& p) {
                     // The settings name neither a preset nor an assistant, so Friend and "Ava"
                     // must still come from the columns.
                     p.language = "de";
                     p.rules = {"r"};
                 })},
        // Another tool's bytes: each ill-formed piece becomes U+FFFD, and the
        // rest of the row is kept.
        {"a name that is not UTF-8", "coach", "Av\xFF", std::nullopt,
         named(ProfileId::Coach, "Av\uFFFD")},
        {"settings that are not UTF-8", "coach", "Ava",
         "{\"customInstructions\":\"be \xC3 kind\",\"language\":\"de\"}",
         changed(named(ProfileId::Coach, "Ava"),
                 [](IdentityProfile& p) {
                     // The byte 0xC3 starts a two-byte sequence, but a space follows it. Only that
                     // byte is replaced, and the space, the word after it and the language key
                     // must survive.
                     p.custom_instructions = "be \uFFFD kind";
                     p.language = "de";
                 })},
    };
    for (const auto& c : cases) {
        insert_raw(c.profile_id, c.name, c.settings);
        const auto loaded = load(*conn_, "a");
        // Two layers are checked before the double dereference: the outer result says whether the
        // database call worked, the inner optional whether a row was found.
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_TRUE(loaded->has_value()) << c.what;
        EXPECT_EQ(**loaded, c.expected) << c.what;
        // "{}" is what the writer gives for a profile it cannot serialise, so this shows that the
        // repaired bytes can be saved again.
        EXPECT_NE(profile::to_settings_text(**loaded), "{}") << c.what;  // it serialises
    }
}

TEST_F(IdentityStoreTest, SaveThenLoadIsTheSameProfile) {
    std::vector<IdentityProfile> profiles;
    // Covers each entry of the preset table, relying on the enumerators counting up from zero in
    // table order.
    for (std::size_t i = 0; i < profile::kWords<ProfileId>.size(); ++i) {
        profiles.push_back(profile::profile_for(static_cast<ProfileId>(i)));
    }
    // Everything away from the presets: a preset whose traits the operator
    // changed to the ends of the range, other settings, every list and text.
    profiles.push_back(profile::parse_settings(
        nlohmann::json::parse(
            R"({"profileId":"professional","label":"","assistantName":"Zoë 🦊",)"
            R"("description":"","role":"Aide","traits":{"warmth":1,"humor":0,"energy":0.123456789},)"
            R"("profanity":"unrestricted","slang":"heavy","technical":"expert",)"
            R"("relationship":"coach","notifications":"silent","taskReporting":"narrated",)"
            R"("language":"pt-BR","behaviour":{"askFollowUps":false,"useHumor":true},)"
            R"("customInstructions":"Say \"hi\" — then go.","rules":["a","b"],"neverDo":["c"]})"),
        profile::default_profile()));
    // Guards the input itself. If parsing had altered the name, the round trip below would still
    // pass, only with a plainer text than intended.
    ASSERT_EQ(profiles.back().assistant_name, "Zoë 🦊");

    for (const IdentityProfile& p : profiles) {
        // The same agent is saved each time, so from the second pass on this also tests
        // overwriting an existing row.
        ASSERT_TRUE(save(*conn_, "a", p, 42));
        const auto loaded = load(*conn_, "a");
        ASSERT_TRUE(loaded && loaded->has_value());
        // Compares the profiles themselves, so a trait such as 0.123456789 has to survive the trip
        // through text without rounding.
        EXPECT_EQ(**loaded, p) << profile::to_settings_text(p);
        // Reads the raw columns to see what was stored, apart from what load() makes of it. There
        // is no agent filter, so it relies on the table holding one row.
        const auto row = conn_->query_one(
            "SELECT profile_id, assistant_name, settings, updated_at FROM agent_identity",
            [](const db::Row& r) {
                return std::make_tuple(r.text(0), r.text(1), r.text(2), r.int64(3));
            });
        ASSERT_TRUE(row) << row.error();
        // The id and the name are stored in columns of their own as well as inside the settings
        // text. All of them must match the saved profile, and the time must be the one passed in.
        EXPECT_EQ(*row,
                  std::make_tuple(std::string(profile::to_string(p.profile_id)), p.assistant_name,
                                  profile::to_settings_text(p), std::int64_t{42}));
    }
    // Saving many profiles under one agent has to leave a single row, so save() replaces instead
    // of adding.
    EXPECT_EQ(rows(), 1);
}

TEST_F(IdentityStoreTest, NoRowIsAbsentAndNothingIsWritten) {
    const auto loaded = load(*conn_, "nobody");
    ASSERT_TRUE(loaded) << loaded.error();
    // A missing row is a success with an empty optional, not an error, so callers can tell it from
    // a database failure.
    EXPECT_FALSE(loaded->has_value());
    // Reading must not create a default row as a side effect.
    EXPECT_EQ(rows(), 0);
}

TEST_F(IdentityStoreTest, ApplyProfileKeepsTheOperatorsFields) {
    const IdentityProfile mine = changed(profile::default_profile(), [](IdentityProfile& p) {
        p.assistant_name = "Ava";
        p.language = "de";
        p.rules = {"short"};
        // Traits belong to the preset, so this one is not among the fields carried over when
        // Friend is applied.
        p.traits = profile::with_trait(p.traits, "sarcasm", 1);
    });
    ASSERT_TRUE(save(*conn_, "a", mine, 1));
    const auto applied = apply_profile(*conn_, "a", ProfileId::Friend, 2);
    ASSERT_TRUE(applied) << applied.error();
    // The stored operation must agree with the plain function on profiles, so the rule for which
    // fields are kept has one definition.
    EXPECT_EQ(*applied, profile::apply_preset(mine, profile::profile_for(ProfileId::Friend)));
    // Loading again shows that the returned profile was also written, not merely computed.
    EXPECT_EQ(**load(*conn_, "a"), *applied);

    // Without a row: the default profile is re-based and written.
    const auto fresh = apply_profile(*conn_, "b", ProfileId::Coach, 3);
    ASSERT_TRUE(fresh) << fresh.error();
    // The default profile has no operator changes to carry over, so re-basing it gives exactly the
    // Coach preset.
    EXPECT_EQ(*fresh, profile::profile_for(ProfileId::Coach));
    // One row for "a", replaced by its second write, and one newly created for "b".
    EXPECT_EQ(rows(), 2);
}

TEST_F(IdentityStoreTest, FailuresAreTheDatabasesTexts) {
    testing::TempDb other;
    auto conn = other.connect();
    // The table exists but has only its key column, so the statements fail on the first column
    // they cannot find instead of on a missing table.
    ASSERT_TRUE(conn.exec_batch("CREATE TABLE agent_identity (agent_id TEXT PRIMARY KEY)"));
    // The whole text is compared, so the store may not add a prefix or wording of its own.
    EXPECT_EQ(load(conn, "a").error(), "no such column: profile_id");
    EXPECT_EQ(save(conn, "a", profile::default_profile(), 0).error(),
              "table agent_identity has no column named profile_id");
    // The text is that of a failed read, not of a failed write: the current row is loaded first,
    // and that error is passed on before anything is saved.
    EXPECT_EQ(apply_profile(conn, "a", ProfileId::Coach, 0).error(), "no such column: profile_id");

    // The database can create a missing file but not a missing folder, so opening fails here.
    const auto missing = open(other.dir() / "no-such-folder" / "kyv.db");
    ASSERT_FALSE(missing);
    // Opening the same path directly supplies the expected text, so the message need not be
    // spelled out in the test.
    EXPECT_EQ(missing.error(),
              db::Connection::open(other.dir() / "no-such-folder" / "kyv.db").error());
}

}  // namespace
}  // namespace kyv::identity::store
