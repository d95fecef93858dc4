// Reading arguments as the front end sends them: each case is one call
// through the shell and the dispatcher, and its one answer. Commands whose
// module is not built yet still read every argument, so an accepted call
// ends in the not-available text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "command/command_args.hpp"
#include "db/db.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"
#include "identity/profile.hpp"
#include "office/catalogue.hpp"
#include "overlay/state.hpp"

namespace kyv::command {
namespace {

using kyv::testing::CommandHarness;
using kyv::testing::show;
using nlohmann::json;

// One call and the one line of text it must give. The answer is compared whole with what show()
// makes of the reply, so it starts with `resolved` or `rejected`; `what` is a label printed when
// the comparison fails and plays no part in the call.
struct Case {
    const char* what;
    const char* command;
    json args;
    std::string answer;
};

// env_grant reads every argument before it looks the agent up.
const std::string kNoSuchAgent = "rejected no such agent";

// A case shows that an argument was accepted by ending in an answer from the command's body, and a
// refusal by the reader's own text, which names the argument and the command. The test stores no
// agent, so a1 is unknown to the commands: env_grant refuses it, agents_archive answers false and
// identity_set gives the default profile.
TEST(CommandArgs, ConversionsAndTheirTexts) {
    // Three bytes pass the argument reader and are refused by the body, before
    // it looks for the engine.
    const json transcribe = {{"audioBase64", "AAAA"}};
    // Four base64 characters carry 4 * 6 = 24 bits, so AAAA is 3 bytes, an odd count that cannot
    // be split into 2-byte samples. Getting this text means `sampleRate` has been read, which is
    // what the accepted u32 cases rely on.
    const std::string transcribe_read =
        "rejected Local speech engine unavailable: 3 bytes is not a whole number of 16-bit "
        "samples";
    // Takes the base by value, so the shared argument sets stay as they are from case to case. A
    // key that is already there is overwritten, as when `agentId` becomes null, and calls can be
    // nested to set two keys.
    auto with = [](json base, const char* key, json value) {
        base[key] = std::move(value);
        return base;
    };
    // A blank name passes the argument reader and is refused by the body.
    const json zone = {{"name", " "}, {"y", 0}, {"w", 1.5}, {"h", 2}};
    const std::string zone_read = "rejected a zone needs a name";
    // Holds the two required arguments of env_grant. `scope` and `ttlMs` are absent, so the case
    // for a missing optional argument sends this unchanged.
    const json grant = {{"agentId", "a1"}, {"capability", "READ_FILES"}};
    // The reader keeps two kinds of refusal apart. A whole number outside the range is an `invalid
    // value`: 4294967295 is the largest u32 and passes, 4294967296 does not. A value of another
    // kind is an `invalid type`, and that includes 16000.0, which counts as floating point
    // although its fraction is zero. The other way round is allowed: f64 takes the integer 3. For
    // an optional argument null counts as missing, while a wrong type is still refused.
    const std::vector<Case> cases{
        {"u32 in range", "speech_transcribe", with(transcribe, "sampleRate", 16000),
         transcribe_read},
        {"u32 upper bound", "speech_transcribe", with(transcribe, "sampleRate", 4294967295u),
         transcribe_read},
        {"u32 past its range", "speech_transcribe", with(transcribe, "sampleRate", 4294967296u),
         "rejected invalid args `sampleRate` for command `speech_transcribe`: invalid value: "
         "integer `4294967296`, expected u32"},
        {"u32 negative", "speech_transcribe", with(transcribe, "sampleRate", -1),
         "rejected invalid args `sampleRate` for command `speech_transcribe`: invalid value: "
         "integer `-1`, expected u32"},
        {"u32 fraction", "speech_transcribe", with(transcribe, "sampleRate", 16000.5),
         "rejected invalid args `sampleRate` for command `speech_transcribe`: invalid type: "
         "floating point `16000.5`, expected u32"},
        {"u32 written as a float", "speech_transcribe", with(transcribe, "sampleRate", 16000.0),
         "rejected invalid args `sampleRate` for command `speech_transcribe`: invalid type: "
         "floating point `16000.0`, expected u32"},
        {"u32 as digits", "speech_transcribe", with(transcribe, "sampleRate", "16000"),
         "rejected invalid args `sampleRate` for command `speech_transcribe`: invalid type: "
         "string \"16000\", expected u32"},
        {"f64 integer", "office_zone_add", with(zone, "x", 3), zone_read},
        {"f64 fraction", "office_zone_add", with(zone, "x", 3.5), zone_read},
        {"f64 as text", "office_zone_add", with(zone, "x", "3"),
         "rejected invalid args `x` for command `office_zone_add`: invalid type: string \"3\", "
         "expected f64"},
        {"bool", "agents_archive", {{"agentId", "a1"}, {"archived", false}}, "resolved false"},
        {"bool as text",
         "agents_archive",
         {{"agentId", "a1"}, {"archived", "true"}},
         "rejected invalid args `archived` for command `agents_archive`: invalid type: string "
         "\"true\", expected a boolean"},
        {"bool as number",
         "agents_archive",
         {{"agentId", "a1"}, {"archived", 1}},
         "rejected invalid args `archived` for command `agents_archive`: invalid type: integer "
         "`1`, expected a boolean"},
        {"optional missing", "env_grant", grant, kNoSuchAgent},
        {"optional null", "env_grant", with(with(grant, "scope", nullptr), "ttlMs", nullptr),
         kNoSuchAgent},
        {"optional of the wrong type", "env_grant", with(grant, "scope", 7),
         "rejected invalid args `scope` for command `env_grant`: invalid type: integer `7`, "
         "expected a string"},
        {"required missing",
         "env_grant",
         {{"capability", "READ_FILES"}},
         "rejected invalid args `agentId` for command `env_grant`: command env_grant missing "
         "required key agentId"},
        {"required null", "env_grant", with(grant, "agentId", nullptr),
         "rejected invalid args `agentId` for command `env_grant`: invalid type: null, expected "
         "a string"},
        {"only the first bad argument",
         "env_grant",
         {{"agentId", 5}, {"capability", false}},
         "rejected invalid args `agentId` for command `env_grant`: invalid type: integer `5`, "
         "expected a string"},
        {"unknown keys ignored", "env_grant", with(grant, "extra", json::array()), kNoSuchAgent},
        {"i64 lower bound", "env_grant", with(grant, "ttlMs", INT64_MIN), kNoSuchAgent},
        {"i64 past its range", "env_grant", with(grant, "ttlMs", 9223372036854775808u),
         "rejected invalid args `ttlMs` for command `env_grant`: invalid value: integer "
         "`9223372036854775808`, expected i64"},
        {"u64 upper bound", "mobile_security_events", {{"limit", UINT64_MAX}}, "resolved []"},
        {"u64 negative",
         "mobile_security_events",
         {{"limit", -1}},
         "rejected invalid args `limit` for command `mobile_security_events`: invalid value: "
         "integer `-1`, expected u64"},
        {"optional u64 as text",
         "env_audit",
         {{"limit", "10"}},
         "rejected invalid args `limit` for command `env_audit`: invalid type: string \"10\", "
         "expected u64"},
        // Read whole: the body sees the first item (which has no name) and
        // refuses it, before anything is moved or made.
        {"list of text",
         "fs_move_files",
         {{"paths", {"/", "b"}}, {"destDir", ""}},
         "rejected INVALID_STATE: invalid source path"},
        {"list with a bad item",
         "fs_move_files",
         {{"paths", {"a", 3}}, {"destDir", "d"}},
         "rejected invalid args `paths` for command `fs_move_files`: item 1: "
         "invalid type: integer `3`, expected a string"},
        {"list as text",
         "fs_move_files",
         {{"paths", "a"}, {"destDir", "d"}},
         "rejected invalid args `paths` for command `fs_move_files`: invalid "
         "type: string \"a\", expected a sequence of strings"},
        {"object",
         "identity_set",
         {{"agentId", "a1"}, {"identity", json::object()}},
         "resolved " + nlohmann::ordered_json(identity::profile::default_profile()).dump()},
        {"object as list",
         "identity_set",
         {{"agentId", "a1"}, {"identity", json::array()}},
         "rejected invalid args `identity` for command `identity_set`: invalid type: a "
         "sequence, expected a map"},
        {"enumeration null",
         "overlay_set_mode",
         {{"mode", nullptr}, {"operatorInitiated", true}},
         "rejected invalid args `mode` for command `overlay_set_mode`: invalid type: null, "
         "expected variant identifier"},
        {"record null, bound",
         "env_capture_rule_add",
         {{"rule", nullptr}},
         "rejected invalid args `rule` for command `env_capture_rule_add`: invalid type: null, "
         "expected struct CaptureRule"},
        {"record list as a map",
         "hotkeys_set",
         {{"bindings", json::object()}},
         "rejected invalid args `bindings` for command `hotkeys_set`: invalid type: a map, "
         "expected a sequence"},
        {"arguments that are not an object", "env_grant", json::array({1, 2}),
         "rejected invalid args `agentId` for command `env_grant`: command env_grant missing "
         "required key agentId"},
        {"no arguments at all", "office_themes", nullptr,
         "resolved " + office::office_themes().dump()},
    };
    // One harness and one database serve the whole table, so whatever a case stores is still there
    // for the cases after it. A new case that adds an agent a1 would change the answers that count
    // on its absence.
    CommandHarness harness;
    const testing::SchemaDb db;
    // The same database path is managed twice, as two distinct types. The states go in before the
    // first call, and ASSERT ends the test at once if one of them is not taken.
    ASSERT_TRUE(harness.handle().manage(IdentityDbPath{db.path()}));
    ASSERT_TRUE(harness.handle().manage(DbPath{db.path()}));
    ASSERT_TRUE(harness.handle().manage(overlay::OverlayState{}));
    for (const Case& c : cases) {
        EXPECT_EQ(show(harness.call(c.command, c.args)), c.answer) << c.what;
    }
}

// A text of the wrong type is quoted in the refusal, but cut after 64 letters: of the 200 sent
// here 136 are dropped, and an ellipsis takes their place inside the quotes. A long argument
// therefore does not make the message equally long.
TEST(CommandArgs, LongTextsAreCutInTheDescription) {
    CommandHarness harness;
    const std::string long_text(200, 'A');
    EXPECT_EQ(show(harness.call("speech_transcribe",
                                json{{"audioBase64", "AAAA"}, {"sampleRate", long_text}})),
              "rejected invalid args `sampleRate` for command `speech_transcribe`: invalid type: "
              "string \"" +
                  std::string(64, 'A') + "…\", expected u32");
}

// A bytes payload has no keys, so the first argument a command reads is the one that fails:
// `agentId` for env_grant, `limit` for env_audit. The call is not treated as one with missing
// keys, or the optional `limit` would pass as absent.
TEST(CommandArgs, BytesPayloadIsRejectedAtTheFirstJsonArgument) {
    CommandHarness harness;
    const testing::SchemaDb db;
    ASSERT_TRUE(harness.handle().manage(DbPath{db.path()}));
    auto bytes = [] { return shell::Payload::from_bytes({1, 2, 3}); };
    EXPECT_EQ(show(harness.call("env_grant", bytes())),
              "rejected invalid args `agentId` for command `env_grant`: command env_grant "
              "expected a value for key agentId but the IPC call used a bytes payload");
    // Optional arguments too; a command without arguments runs as usual.
    EXPECT_EQ(show(harness.call("env_audit", bytes())),
              "rejected invalid args `limit` for command `env_audit`: command env_audit expected "
              "a value for key limit but the IPC call used a bytes payload");
    // office_themes reads no argument and so does not notice the kind of payload; its answer
    // equals the one for null arguments in the first test.
    EXPECT_EQ(show(harness.call("office_themes", bytes())),
              "resolved " + office::office_themes().dump());
}

// A key given twice in the call's text is an error of the argument that
// holds it, wherever it sits inside that argument; other arguments read as
// usual, in their order.
TEST(CommandArgs, KeyGivenTwiceFailsTheArgumentThatHoldsIt) {
    // The call is kept as raw text because a nlohmann::json object holds one value per key:
    // building the arguments as a json value, as `Case` does, would lose the duplicate before the
    // call is made.
    struct TextCase {
        const char* command;
        const char* text;
        std::string answer;
    };
    // The refusal names the argument and the repeated key, but not the path between them: `z` sits
    // in an object in a list under `y` under `x`, and the text gives just `identity` and `z`. In
    // `surface` the first item is written as a list and the second as an object; the repeat is
    // found in the second.
    const TextCase cases[]{
        {"set_context", R"({"key":"k","value":"a","value":"b"})",
         "rejected invalid args `value` for command `set_context`: duplicate field `value`"},
        {"model_propose",
         R"({"utterance":"x","surface":[["t","d",[]],{"tool":"t","tool":"u","description":"d","capabilities":[]}]})",
         "rejected invalid args `surface` for command `model_propose`: duplicate field `tool`"},
        {"identity_set", R"({"agentId":"a1","identity":{"x":{"y":[{"z":1,"z":1}]}}})",
         "rejected invalid args `identity` for command `identity_set`: duplicate field `z`"},
        // An earlier bad argument is reported first.
        {"set_context", R"({"key":5,"value":"a","value":"b"})",
         "rejected invalid args `key` for command `set_context`: invalid type: integer `5`, "
         "expected a string"},
        // Optional arguments too, whatever the values.
        {"env_grant", R"({"agentId":"a1","capability":"READ_FILES","scope":null,"scope":null})",
         "rejected invalid args `scope` for command `env_grant`: duplicate field `scope`"},
        // A key no argument reads is ignored, given twice or not.
        {"env_grant", R"({"agentId":"a1","capability":"READ_FILES","extra":1,"extra":2})",
         kNoSuchAgent},
    };
    CommandHarness harness;
    const kyv::testing::SchemaDb tmp;
    ASSERT_TRUE(harness.handle().manage(db::Db(tmp.connect())));
    ASSERT_TRUE(harness.handle().manage(IdentityDbPath{tmp.path()}));
    ASSERT_TRUE(harness.handle().manage(DbPath{tmp.path()}));
    for (const TextCase& c : cases) {
        // Parsing the text has to succeed even with a repeated key, as the ASSERT demands; the
        // refusal comes later, when the command reads the argument that holds it. That is why a
        // repeat of `extra` can go unnoticed.
        auto payload = shell::Payload::from_json_text(c.text);
        ASSERT_TRUE(payload) << c.text;
        EXPECT_EQ(show(harness.call(c.command, std::move(*payload))), c.answer) << c.text;
    }
}

// A NUL anywhere in an argument fails that argument, named, before the body
// runs: texts, list items, record members, nested values and keys alike; the
// same arguments without it reach the body.
TEST(CommandArgs, ANulAnywhereInAnArgumentFailsIt) {
    using namespace std::string_literals;
    // The tail shared by the refusals of a NUL in a text. A NUL in a key has its own wording,
    // which does not repeat the key.
    const std::string nul = "text contains a NUL character";
    // Puts the fixed frame around `inner`, which may start with the way to the fault. For the
    // nested identity that way is field `x`, field `y`, item 1: items count from 0, so item 1 is
    // the second entry of the list.
    const auto refused = [](const char* key, const char* command, const std::string& inner) {
        return fmt::format("rejected invalid args `{}` for command `{}`: {}", key, command, inner);
    };
    const json rule = {{"field", "WINDOW_TITLE"}, {"mode", "DENY"}, {"pattern", "vault"}};
    // The `s` suffix makes a std::string of the literal's full length; a plain literal would be
    // cut at its first NUL when turned into a text. In a new case no digit from 0 to 7 may follow
    // \0 directly, because the escape takes up to three octal digits and would swallow it.
    const std::vector<Case> cases{
        {"a text",
         "env_grant",
         {{"agentId", "a\0b"s}, {"capability", "READ_FILES"}},
         refused("agentId", "env_grant", nul)},
        {"an optional text",
         "env_grant",
         {{"agentId", "a1"}, {"capability", "READ_FILES"}, {"scope", "/data\0/evil/x"s}},
         refused("scope", "env_grant", nul)},
        {"a NUL at the end",
         "set_context",
         {{"key", "k\0"s}, {"value", "v"}},
         refused("key", "set_context", nul)},
        {"an item of a list",
         "fs_move_files",
         {{"paths", json::array({"/tmp/a", "/tmp/b\0c"s})}, {"destDir", "/tmp/d"}},
         refused("paths", "fs_move_files", "item 1: " + nul)},
        {"a member of a record",
         "env_capture_rule_add",
         {{"rule", {{"field", "WINDOW_TITLE"}, {"mode", "DENY"}, {"pattern", "va\0ult"s}}}},
         refused("rule", "env_capture_rule_add", "field `pattern`: " + nul)},
        {"an enumeration word",
         "office_object_add",
         {{"kind", "de\0sk"s}, {"x", 1}, {"y", 1}},
         refused("kind", "office_object_add", nul)},
        {"deep inside an object",
         "identity_set",
         {{"agentId", "a1"}, {"identity", {{"x", {{"y", {1, "z\0"s}}}}}}},
         refused("identity", "identity_set", "field `x`: field `y`: item 1: " + nul)},
        {"a key of an object",
         "identity_set",
         {{"agentId", "a1"}, {"identity", {{"na\0me"s, "Kyv"}}}},
         refused("identity", "identity_set", "a field name contains a NUL character")},
        // An earlier argument's fault is reported first; a key no argument
        // reads is ignored.
        {"an earlier fault first",
         "env_grant",
         {{"agentId", 5}, {"capability", "READ_\0FILES"s}},
         "rejected invalid args `agentId` for command `env_grant`: invalid type: integer `5`, "
         "expected a string"},
        {"a key no argument reads",
         "env_grant",
         {{"agentId", "a1"}, {"capability", "READ_FILES"}, {"ex\0tra"s, "\0"s}},
         kNoSuchAgent},
        // Without the NUL the same arguments reach the body.
        {"control",
         "env_grant",
         {{"agentId", "a1"}, {"capability", "READ_FILES"}, {"scope", "/data/evil/x"}},
         kNoSuchAgent},
        {"control record", "env_capture_rule_add", {{"rule", rule}}, "resolved null"},
    };
    CommandHarness harness;
    const kyv::testing::SchemaDb tmp;
    ASSERT_TRUE(harness.handle().manage(db::Db(tmp.connect())));
    ASSERT_TRUE(harness.handle().manage(IdentityDbPath{tmp.path()}));
    ASSERT_TRUE(harness.handle().manage(DbPath{tmp.path()}));
    for (const Case& c : cases) {
        // The two control cases at the end of the table show that the refusals before them come
        // from the NUL: without it the same commands answer from their bodies, `no such agent` and
        // null.
        EXPECT_EQ(show(harness.call(c.command, c.args)), c.answer) << c.what;
    }
}

}  // namespace
}  // namespace kyv::command
