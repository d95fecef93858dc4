// The readiness report: the assessment over given facts (checks, texts, the
// report's flags), the narrower local test against the settings' loopback
// rule, and the command end to end through the dispatcher against the fake
// model server, a refusing port and a settings database in a temp folder.
#include "setup/commands/readiness.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/command_harness.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "reasoning/ollama.hpp"
#include "settings/commands.hpp"
#include "settings/endpoint.hpp"
#include "settings/store.hpp"
#include "util/clock.hpp"

namespace kyv::setup::commands {
namespace {

using nlohmann::ordered_json;
using reasoning::RuntimeStatus;

// The expected texts below spell this address out instead of building it from the constant, so a
// change here must be repeated in each of those literals.
constexpr const char* kEndpoint = "http://127.0.0.1:11434";

// Builds the baseline that the assessment tests vary: no program found, no matching process, no
// start and no probe result. With an unavailable status these facts alone read as NOT_INSTALLED,
// so a test reaches another silent state by adding just the fact that decides it.
ReadinessFacts facts_with(RuntimeStatus status) {
    ReadinessFacts f;
    f.seen.endpoint = kEndpoint;
    f.seen.status = std::move(status);
    // The three values are the searched paths, the path found and the found flag. The two paths
    // come back as "2 location(s)" in the detail and as the "Looked in" lines of the technical
    // text.
    f.seen.executable = {{"/usr/local/bin/ollama", "/usr/bin/ollama"}, std::nullopt, false};
    // The first list holds the matching processes and is empty here. The UNREACHABLE case fills it
    // and turns the last flag on along with it.
    f.seen.processes = {{}, runtime::process_names(), true, false};
    f.reasoning_model = "qwen3:14b";
    f.vision_model = "qwen2.5vl:7b";
    f.configured = true;
    // A fixed time passes straight through to checkedAt, which lets the full report be compared as
    // one literal text.
    f.checked_at = 1700000000123;
    return f;
}

// Finds a check by its id, so callers do not depend on its position. A missing id throws, which
// fails the test instead of dereferencing the end iterator. The result refers into the report:
// reading a member from a temporary report within one expression works, but keeping the reference
// beyond that expression would leave it dangling.
const ReadinessCheck& check(const Readiness& r, CheckId id) {
    const auto it = std::ranges::find(r.checks, id, &ReadinessCheck::id);
    if (it == r.checks.end()) throw std::runtime_error("no such check");
    return *it;
}

// ordered_json keeps keys in the order they were inserted, so comparing this text pins the field
// order and the explicit nulls as well as the values.
std::string dump(const ReadinessCheck& c) {
    return ordered_json(c).dump();
}

// Pins the whole report in one literal, including the order of the four checks that other tests
// rely on when they index into the list. The report is not ready although the sight model passes,
// because the missing thinking model is the required one.
TEST(AssessRuntime, ModelMissingReportInFull) {
    // Six names are more than the sentence spells out: the first four are named and 6 - 4 = 2
    // become "and 2 more". The sight model is the last entry, so it must be found in the full list
    // and not just among the names shown. The state detail counts all six.
    const std::vector<std::string> six = {"llama3:8b", "mistral:7b",      "phi3:mini",
                                          "gemma2:9b", "qwen2.5vl:7b-q8", "qwen2.5vl:7b"};
    const Readiness r = assess_runtime(facts_with(RuntimeStatus::model_missing("qwen3:14b", six)));
    EXPECT_EQ(
        ordered_json(r).dump(),
        R"({"ready":false,"endpoint":"http://127.0.0.1:11434","reasoningModel":"qwen3:14b","visionModel":"qwen2.5vl:7b",)"
        R"("loopback":true,"configured":true,)"
        R"("runtimeBinary":{"found":false,"path":null,"searched":["/usr/local/bin/ollama","/usr/bin/ollama"]},)"
        R"("state":{"state":"MODEL_MISSING","model":"qwen3:14b","available":["llama3:8b","mistral:7b","phi3:mini","gemma2:9b","qwen2.5vl:7b-q8","qwen2.5vl:7b"]},)"
        R"("stateDetail":"Ollama is running but does not have qwen3:14b. It has 6 other model(s).",)"
        R"("guidance":{"state":"MODEL_MISSING","headline":"Ollama is running, but qwen3:14b is not installed.","steps":[)"
        R"({"text":"Press Install beside qwen3:14b. Kyv fetches it into the runtime you already have, and shows the real byte counts while it does.","command":null,"url":null,"kyvDoesThis":true},)"
        R"({"text":"Or fetch it yourself. It is several gigabytes and happens once.","command":"ollama pull qwen3:14b","url":null,"kyvDoesThis":false}],)"
        R"("kyvCanHelp":true,"recheck":"Re-check asks http://127.0.0.1:11434 what it has installed.","caveat":""},)"
        R"("checks":[)"
        R"({"id":"RUNTIME","title":"Ollama is running","state":"PASS","required":true,"detail":"Answering at http://127.0.0.1:11434.","technical":null,"remedy":null},)"
        R"({"id":"REASONING_MODEL","title":"Thinking model installed","state":"FAIL","required":true,)"
        R"("detail":"Ollama is running but does not have qwen3:14b. Installed: llama3:8b, mistral:7b, phi3:mini, gemma2:9b, and 2 more. Until it is pulled, agents will report that they cannot think rather than answering.",)"
        R"("technical":null,"remedy":{"summary":"Download the model. It is several gigabytes and only happens once.","command":"ollama pull qwen3:14b","url":null}},)"
        R"({"id":"VISION_MODEL","title":"Sight model installed","state":"PASS","required":false,"detail":"qwen2.5vl:7b is installed. Kyv can describe what is on this screen when you grant it — never before.","technical":null,"remedy":null},)"
        R"({"id":"ENDPOINT","title":"Runs on this machine","state":"PASS","required":false,"detail":"http://127.0.0.1:11434 is on this computer. Prompts, and the memories carried in them, do not leave it.","technical":null,"remedy":null}],)"
        R"("checkedAt":1700000000123})");
}

// Up to four names are listed in full and the remainder is only counted. Four names therefore give
// no tail, while five give "and 1 more" (5 - 4). An empty list has its own sentence, since
// "Installed:" would have nothing to follow it.
TEST(AssessRuntime, InstalledSentence) {
    EXPECT_EQ(installed_sentence({}), "Ollama has no models installed at all.");
    EXPECT_EQ(installed_sentence({"a"}), "Installed: a.");
    EXPECT_EQ(installed_sentence({"a", "b", "c", "d"}), "Installed: a, b, c, d.");
    EXPECT_EQ(installed_sentence({"a", "b", "c", "d", "e"}), "Installed: a, b, c, d, and 1 more.");
    EXPECT_EQ(installed_sentence({"a", "b", "c", "d", "e", "f"}),
              "Installed: a, b, c, d, and 2 more.");
}

// Only the thinking model is in the list, so the sight check fails while ready stays true. That
// check carries required false, and its remedy is worded as optional to match.
TEST(AssessRuntime, ReadyNeedsOnlyTheReasoningModel) {
    const Readiness r =
        assess_runtime(facts_with(RuntimeStatus::ready("qwen3:14b", {"qwen3:14b"})));
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(state_tag(r.state), "READY");
    EXPECT_EQ(check(r, CheckId::ReasoningModel).detail,
              "qwen3:14b is installed, and is the model Kyv will think with.");
    EXPECT_EQ(
        dump(check(r, CheckId::VisionModel)),
        R"({"id":"VISION_MODEL","title":"Sight model installed","state":"FAIL","required":false,)"
        R"("detail":"qwen2.5vl:7b is not installed, so Kyv cannot look at your screen. Everything else works without it.",)"
        R"("technical":null,"remedy":{"summary":"Only needed if you want Kyv to be able to see this screen.","command":"ollama pull qwen2.5vl:7b","url":null}})");
}

// A configured name without a tag accepts an installed model with any tag shown here: "qwen2.5vl"
// is satisfied by "qwen2.5vl:7b-q8". The reverse does not hold, as a configured "qwen2.5vl:7b" is
// not satisfied by an untagged "qwen2.5vl".
TEST(AssessRuntime, VisionModelByTheTagRule) {
    auto f = facts_with(RuntimeStatus::ready("qwen3:14b", {"qwen3:14b", "qwen2.5vl:7b-q8"}));
    f.vision_model = "qwen2.5vl";
    EXPECT_EQ(check(assess_runtime(f), CheckId::VisionModel).state, CheckState::Pass);
    // Building the facts anew also puts the configured sight model back to "qwen2.5vl:7b", which
    // this half of the test needs.
    f = facts_with(RuntimeStatus::ready("qwen3:14b", {"qwen3:14b", "qwen2.5vl"}));
    EXPECT_EQ(check(assess_runtime(f), CheckId::VisionModel).state, CheckState::Fail);
}

// Walks through the states a silent server can be given. The runtime's status is the same refusal
// in each case, so the tag, the wording and the remedy are decided by the executable, process,
// probe and start facts alone.
TEST(AssessRuntime, SilentServerRuntimeCheckPerState) {
    // The facts function edits the baseline in place. The check text is the complete JSON of the
    // runtime check, so a change to the wording, the command or the link shows up here.
    struct Case {
        const char* state;
        std::function<void(ReadinessFacts&)> facts;
        std::string check;
    };
    // This reason has to reach the technical text unchanged, so that the raw failure stays visible
    // beside the friendlier detail. STARTING is the exception: its technical text names the
    // started process instead.
    const std::string refused = "Local reasoning engine unavailable: refused";
    const Case cases[] = {
        {"NOT_INSTALLED", [](ReadinessFacts&) {},
         R"({"id":"RUNTIME","title":"Ollama is running","state":"FAIL","required":true,)"
         R"("detail":"Nothing answered, and no Ollama program was found in the usual places, so it is probably not installed. That is a guess, not a fact: this only checked 2 location(s), listed below, and an install somewhere else would not have been seen.",)"
         R"("technical":"The runtime reported: Local reasoning engine unavailable: refused\nLooked in: /usr/local/bin/ollama\n/usr/bin/ollama",)"
         R"("remedy":{"summary":"Install Ollama. It is a separate free program that runs the model on your own hardware; Kyv talks to it over this computer's loopback address and nothing is sent anywhere else.","command":null,"url":"https://ollama.com/download"}})"},
        {"NOT_RUNNING",
         [](ReadinessFacts& f) {
             // Finding the program moves the state from NOT_INSTALLED to NOT_RUNNING, and the
             // remedy gains a command to start it. The next case sets the flag without a path, and
             // both texts must then say "path not recorded" instead of leaving a gap.
             f.seen.executable.found = true;
             f.seen.executable.path = "/usr/bin/ollama";
         },
         R"({"id":"RUNTIME","title":"Ollama is running","state":"FAIL","required":true,)"
         R"("detail":"Nothing answered. Ollama IS installed on this machine (/usr/bin/ollama) — so it is almost certainly installed but not running.",)"
         R"("technical":"The runtime reported: Local reasoning engine unavailable: refused\nFound the program at: /usr/bin/ollama",)"
         R"("remedy":{"summary":"Press Start Ollama and Kyv will start it and wait until it answers. Opening the Ollama app does the same thing, and it can be set to start with the computer.","command":"ollama serve","url":null}})"},
        {"NOT_RUNNING", [](ReadinessFacts& f) { f.seen.executable.found = true; },
         R"({"id":"RUNTIME","title":"Ollama is running","state":"FAIL","required":true,)"
         R"("detail":"Nothing answered. Ollama IS installed on this machine (path not recorded) — so it is almost certainly installed but not running.",)"
         R"("technical":"The runtime reported: Local reasoning engine unavailable: refused\nFound the program at: path not recorded",)"
         R"("remedy":{"summary":"Press Start Ollama and Kyv will start it and wait until it answers. Opening the Ollama app does the same thing, and it can be set to start with the computer.","command":"ollama serve","url":null}})"},
        {"UNREACHABLE",
         [](ReadinessFacts& f) {
             // A matching process outweighs the probe. The probe set here is the same one that
             // yields MISCONFIGURED in the next case, but with Ollama seen running the advice is
             // to check the port, not to look for another program.
             f.seen.processes = {{"ollama", "ollama-app"}, runtime::process_names(), true, true};
             f.seen.probe = {"Something accepted a connection on 127.0.0.1:11434.",
                             "127.0.0.1:11434", true, true};
         },
         R"({"id":"RUNTIME","title":"Ollama is running","state":"FAIL","required":true,)"
         R"("detail":"Ollama IS running on this machine (ollama, ollama-app) — but it is not answering at the address Kyv is set to use. It is listening on a different address, or it is still starting up. It does not need installing and it does not need starting.",)"
         R"("technical":"Asked http://127.0.0.1:11434. The runtime reported: Local reasoning engine unavailable: refused\nProcesses matching Ollama: ollama, ollama-app",)"
         R"("remedy":{"summary":"Check the port. Kyv is set to http://127.0.0.1:11434, and the usual one is http://127.0.0.1:11434. There is nothing to install or start.","command":null,"url":null}})"},
        {"MISCONFIGURED",
         [](ReadinessFacts& f) {
             // The address accepts connections and no matching process was seen, so the listener
             // is taken for another program. The remedy has no command, because starting Ollama
             // could not claim an address that is in use.
             f.seen.probe = {"Something accepted a connection on 127.0.0.1:11434.",
                             "127.0.0.1:11434", true, true};
         },
         R"({"id":"RUNTIME","title":"Ollama is running","state":"FAIL","required":true,)"
         R"("detail":"Another program is already using 127.0.0.1:11434, and it is not Ollama. Nothing needs installing, and starting Ollama here would not work — it could not claim the address.",)"
         R"("technical":"Asked http://127.0.0.1:11434. Something accepted a connection on 127.0.0.1:11434 but did not answer as Ollama. The runtime reported: Local reasoning engine unavailable: refused",)"
         R"("remedy":{"summary":"Either stop whatever is using 127.0.0.1:11434, or point Kyv at the address Ollama is actually on. The usual one is http://127.0.0.1:11434.","command":null,"url":null}})"},
        {"STARTING",
         [](ReadinessFacts& f) {
             // A start by Kyv turns the runtime check into UNKNOWN instead of FAIL and drops the
             // remedy, since waiting is all there is to do. The facts' checked_at lies 123 ms
             // after this start.
             f.started = runtime::StartedRuntime{"/usr/bin/ollama", 77, 1700000000000, 45000};
         },
         R"({"id":"RUNTIME","title":"Ollama is running","state":"UNKNOWN","required":true,)"
         R"("detail":"Kyv started Ollama and is waiting for it to answer. A first start takes a few seconds while the program is read off the disk. Nothing to do.",)"
         R"("technical":"Kyv started /usr/bin/ollama (process 77) at 1700000000000.","remedy":null})"},
    };
    for (const auto& c : cases) {
        // Each case gets its own facts, so an edit such as a found program or a start cannot carry
        // over and decide the state of the next one.
        auto f = facts_with(RuntimeStatus::unavailable(refused));
        c.facts(f);
        const Readiness r = assess_runtime(f);
        EXPECT_EQ(state_tag(r.state), c.state);
        EXPECT_FALSE(r.ready);
        // The first check is the runtime one, in the order pinned by the full report above.
        EXPECT_EQ(dump(r.checks.at(0)), c.check) << c.state;
        // Neither model can be asked while nothing answers.
        EXPECT_EQ(
            dump(check(r, CheckId::ReasoningModel)),
            R"({"id":"REASONING_MODEL","title":"Thinking model installed","state":"UNKNOWN","required":true,)"
            R"("detail":"Not checked — Ollama has to be answering before it can be asked what it has. qwen3:14b may already be installed.","technical":null,"remedy":null})");
        EXPECT_EQ(check(r, CheckId::VisionModel).detail,
                  "Not checked — Ollama has to be answering before it can be asked what it has. "
                  "qwen2.5vl:7b may "
                  "already be installed.");
        EXPECT_EQ(check(r, CheckId::VisionModel).state, CheckState::Unknown);
    }
}

TEST(AssessRuntime, LocalTestIsNarrowerThanTheLoopbackRule) {
    struct Case {
        const char* endpoint;
        bool local;     // the report's test
        bool loopback;  // the settings' rule
    };
    const Case cases[] = {
        {"http://127.0.0.1:11434", true, true},     {"http://localhost:11434/", true, true},
        {" http://[::1]:11434// ", true, false},  // the rule takes the text untrimmed
        {"http://LOCALHOST:11434", false, true},    {"http://127.0.0.1", false, true},
        {"https://127.0.0.1:11434", false, true},   {"http://127.0.0.2:11434", false, true},
        {"http://192.168.1.5:11434", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_local_endpoint(c.endpoint), c.local) << c.endpoint;
        EXPECT_EQ(settings::is_loopback_endpoint(c.endpoint), c.loopback) << c.endpoint;
    }

    auto f = facts_with(RuntimeStatus::ready("qwen3:14b", {"qwen3:14b"}));
    // The table gives this address false for the local test and true for the settings' rule. The
    // report must therefore show loopback false and a failed endpoint check, which proves that it
    // follows the local test.
    f.seen.endpoint = "http://LOCALHOST:11434";
    const Readiness r = assess_runtime(f);
    EXPECT_FALSE(r.loopback);
    EXPECT_EQ(
        dump(check(r, CheckId::Endpoint)),
        R"({"id":"ENDPOINT","title":"Runs on this machine","state":"FAIL","required":false,)"
        R"("detail":"http://LOCALHOST:11434 is not this machine. Every prompt Kyv sends — including whatever it remembers about you — goes to that address. Sight refuses a non-local endpoint outright, so looking at your screen will not work at all.",)"
        R"("technical":null,"remedy":{"summary":"Set the endpoint back to http://127.0.0.1:11434 unless you meant this.","command":null,"url":null}})");
}

// ---- the command ----

// Sources that see no executable in an empty folder and a scan without a
// server process, so that other tests' fakes cannot change the outcome.
ReadinessSources narrowed(const testing::TempDir& dir) {
    ReadinessSources s;
    // The folder path is copied into the function, so the source does not hold on to the caller's
    // TempDir. Searching just this folder leaves one location in the report, the "ollama" entry
    // inside it.
    s.find_runtime = [folder = dir.path()] {
        return runtime::find_runtime_in({folder}, std::nullopt);
    };
    // Returns the same empty scan as the baseline facts, so an Ollama process on the machine
    // running the tests cannot turn the result into UNREACHABLE.
    s.running_processes = [] {
        return runtime::RuntimeProcesses{{}, runtime::process_names(), true, false};
    };
    // The started source is left as it was constructed. A test that must not see an earlier start
    // has to replace it, and the one about recent starts relies on it staying in place.
    return s;
}

// Settings handed directly to readiness_for, with no database involved. The model names equal the
// defaults, so only the endpoint differs from what an unconfigured run would use.
settings::RuntimeSettings stored_endpoint(const std::string& endpoint) {
    settings::RuntimeSettings s;
    s.endpoint = endpoint;
    s.reasoning_model = "qwen3:14b";
    s.vision_model = "qwen2.5vl:7b";
    s.is_default = false;
    return s;
}

// Runs the command in a new harness each time and returns the reply as text, prefixed "resolved "
// or "rejected ". Callers that expect success cut the prefix off and parse the rest as JSON.
std::string call_readiness(const std::filesystem::path& db) {
    testing::CommandHarness harness;
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns a string.
    EXPECT_TRUE(harness.handle().manage(command::DbPath{db}));
    return testing::show(harness.call("setup_readiness"));
}

TEST(SetupReadiness, ReadyAndModelMissingAgainstTheFakeServer) {
    const testing::SchemaDb file;  // as the start leaves it
    testing::FakeModelServer server;
    const auto db = file.path();
    // Only the endpoint is stored, so the command learns the server's address from the database
    // and takes the model names from the defaults. That single value is enough for the report to
    // say configured.
    ASSERT_TRUE(settings::settings_set(command::DbPath{db}, "runtime.endpoint", server.endpoint()));

    server.set_installed({{"qwen3:14b", 9000000000, "14B", "Q4_K_M"}});
    const auto ready =
        ordered_json::parse(call_readiness(db).substr(std::string("resolved ").size()));
    EXPECT_EQ(ready["ready"], true);
    EXPECT_EQ(ready["configured"], true);
    EXPECT_EQ(ready["state"].dump(), R"({"state":"READY","model":"qwen3:14b"})");
    EXPECT_EQ(ready["stateDetail"], "qwen3:14b is installed and Ollama is answering.");
    EXPECT_EQ(ready["checks"][0]["detail"], "Answering at " + server.endpoint() + ".");
    // The server answered: one request, the listing, and no probe.
    EXPECT_EQ(server.connection_count(), 1u);

    // The new list replaces the old one, so the same stored settings now meet a server without the
    // thinking model. The change from READY to MODEL_MISSING comes from the server's answer alone.
    server.set_installed({{"llava:7b", 4000000000, "7B", "Q4_0"}});
    const auto missing =
        ordered_json::parse(call_readiness(db).substr(std::string("resolved ").size()));
    EXPECT_EQ(missing["ready"], false);
    EXPECT_EQ(missing["state"].dump(),
              R"({"state":"MODEL_MISSING","model":"qwen3:14b","available":["llava:7b"]})");
    EXPECT_EQ(missing["checks"][1]["state"], "FAIL");
    EXPECT_EQ(missing["guidance"]["kyvCanHelp"], true);
}

// Tests a refused port twice: first through the dispatcher, where the outcome depends on the
// machine, then through readiness_for with controlled sources, where one exact state can be
// demanded.
TEST(SetupReadiness, NothingListening) {
    const testing::SchemaDb file;  // as the start leaves it
    const testing::TempDir& dir = file.dir();
    const testing::RefusingPort port;
    const auto db = file.path();
    ASSERT_TRUE(settings::settings_set(command::DbPath{db}, "runtime.endpoint", port.endpoint()));

    // Through the dispatcher the machine's own search and scan decide between
    // the silent states; a refused port is never MISCONFIGURED.
    const auto reply =
        ordered_json::parse(call_readiness(db).substr(std::string("resolved ").size()));
    // The outer state is an object with its own fields, and the tag sits inside it under the same
    // key.
    const std::string state = reply["state"]["state"];
    // STARTING is accepted because the record written by runtime::record_started is shared within
    // the process and may remain from another test.
    EXPECT_TRUE(state == "NOT_INSTALLED" || state == "NOT_RUNNING" || state == "UNREACHABLE" ||
                state == "STARTING")
        << state;
    EXPECT_EQ(reply["ready"], false);
    EXPECT_EQ(reply["checks"][1]["state"], "UNKNOWN");

    // With the search and the scan narrowed, exactly NOT_INSTALLED.
    const std::string reason = reasoning::ollama::quick_status(port.endpoint(), "qwen3:14b").reason;
    // The expected texts below are built from this reason, so an empty one would let them match
    // without showing that the failure was passed on.
    ASSERT_FALSE(reason.empty());
    auto sources = narrowed(dir);
    // Replaces the shared start record with none; otherwise a recent start recorded elsewhere
    // could turn the expected NOT_INSTALLED into STARTING.
    sources.started = [](std::int64_t) { return std::nullopt; };
    const Readiness r = readiness_for(stored_endpoint(port.endpoint()), sources);
    EXPECT_EQ(ordered_json(r.state).dump(), ordered_json({{"state", "NOT_INSTALLED"},
                                                          {"searched", {(dir / "ollama").string()}},
                                                          {"reason", reason}})
                                                .dump());
    EXPECT_EQ(r.checks.at(0).technical,
              "The runtime reported: " + reason + "\nLooked in: " + (dir / "ollama").string());
}

// Brackets the window from both sides. A start 20 seconds old still reads as STARTING, and one 50
// seconds old falls back to what the other facts say, here NOT_INSTALLED, so the limit lies
// between the two.
TEST(SetupReadiness, ARecentStartReadsAsStartingForItsWindowOnly) {
    testing::TempDir dir;
    const testing::RefusingPort port;
    const auto sources = narrowed(dir);  // the real started record

    // The start is set relative to the current clock because readiness_for is not given a time to
    // judge it by.
    runtime::record_started("/usr/bin/ollama", 99, util::now_ms() - 20'000);
    const Readiness recent = readiness_for(stored_endpoint(port.endpoint()), sources);
    EXPECT_EQ(state_tag(recent.state), "STARTING");
    EXPECT_EQ(recent.checks.at(0).state, CheckState::Unknown);
    EXPECT_FALSE(recent.checks.at(0).remedy);

    // Recording again replaces the earlier start. It also means the record this test leaves behind
    // is the expired one.
    runtime::record_started("/usr/bin/ollama", 99, util::now_ms() - 50'000);
    EXPECT_EQ(state_tag(readiness_for(stored_endpoint(port.endpoint()), sources).state),
              "NOT_INSTALLED");
}

// Separates a database with nothing stored, which still resolves with the defaults, from one that
// cannot be opened, which rejects. The default address is a real one on the machine running the
// test, so the state itself is not checked, only fields that do not depend on who answers there.
TEST(SetupReadiness, DefaultsWhenNothingIsStoredAndTheOpenErrorOtherwise) {
    testing::TempDir dir;
    const auto reply =
        ordered_json::parse(call_readiness(dir / "kyv.db").substr(std::string("resolved ").size()));
    EXPECT_EQ(reply["configured"], false);
    EXPECT_EQ(reply["endpoint"], "http://127.0.0.1:11434");
    EXPECT_EQ(reply["reasoningModel"], "qwen3:14b");
    EXPECT_EQ(reply["visionModel"], "qwen2.5vl:7b");
    EXPECT_EQ(reply["loopback"], true);
    EXPECT_GT(reply["checkedAt"].get<std::int64_t>(), 0);

    // The parent folder does not exist, so opening fails. The expected text comes from opening the
    // same path directly, which keeps the database library's wording out of the test.
    const auto unopenable = dir / "no-such-folder" / "kyv.db";
    const auto expected = settings::open(unopenable);
    ASSERT_FALSE(expected);
    EXPECT_EQ(call_readiness(unopenable), "rejected " + expected.error());
}

}  // namespace
}  // namespace kyv::setup::commands
