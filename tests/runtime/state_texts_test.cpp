// The operator texts of each runtime state, pinned byte for byte: guidance
// (with its flags), detail line, technical line and remedy, and the sizes of
// the downloading line.
#include "runtime/state_texts.hpp"

#include <gtest/gtest.h>

namespace kyv::runtime::state {
namespace {

using nlohmann::ordered_json;

// The port differs from 11434, which the expected texts name as the usual one. A text that printed
// the usual address where the configured one belongs, or the reverse, therefore fails to match.
// The second step of `UNREACHABLE` needs both in one sentence.
constexpr const char* kTextsEndpoint = "http://127.0.0.1:11500";

// One sample of every state, in declaration order.
std::vector<RuntimeState> samples() {
    // The position in this list is the key to four tables below: the flags, the guidance texts,
    // the detail and technical lines, and the remedies. A state that is added or moved here needs
    // its row added or moved in each of them. `samples()[0]` is also read directly, as the
    // `NotInstalled` sample.
    return {
        NotInstalled{{"/usr/local/bin/ollama", "/usr/bin/ollama", "ollama on PATH (3 directories)"},
                     "refused"},
        NotRunning{"/usr/bin/ollama", "refused"},
        Starting{"/usr/bin/ollama", 4242, 1700000000000},
        Unreachable{kTextsEndpoint, {"ollama", "ollama-app"}, "refused"},
        Misconfigured{kTextsEndpoint, "127.0.0.1:11500", "not JSON"},
        ModelMissing{"qwen3:14b", {"llava:7b", "qwen2.5vl:7b"}},
        Downloading{"qwen3:14b", "pulling 1a2b", 512, 1000000000},
        Loading{"qwen3:14b"},
        Ready{"qwen3:14b"},
        Generating{"qwen3:14b"},
        Failed{"qwen3:14b", "out of memory"},
    };
}

// `ordered_json` keeps keys in the order they were inserted, where plain `json` would sort them,
// so the order of the keys is pinned along with the words. `dump()` without arguments writes no
// whitespace and leaves non-ASCII characters such as the long dash as UTF-8, which is why the
// expected strings hold them unescaped.
std::string guidance_json(const RuntimeState& state) {
    return ordered_json(guidance(state, kTextsEndpoint)).dump();
}

// Checks the structure of each `Guidance` apart from its wording, so a changed flag is reported by
// name and not as a difference somewhere in a long JSON string.
TEST(Guidance, FlagsPerState) {
    // `recheck` and `caveat` record only whether a text is there: an engaged optional for the
    // first, a non-empty string for the second. The wording itself is compared in the JSON tests.
    struct Flags {
        const char* state;
        bool kyv_can_help;
        bool recheck;
        bool caveat;
        std::vector<std::size_t> kyv_does;  // 1-based steps Kyv carries out
        std::size_t steps;
    };
    // In these rows `kyv_can_help` is true exactly where `kyv_does` names a step. `NOT_INSTALLED`
    // has {4} of 4, because the user installs and Kyv acts only at the end, while `NOT_RUNNING`
    // has {1} of 2, Kyv's own step coming before the manual one. `READY` is the one state with no
    // steps, and the four states from `DOWNLOADING` to `GENERATING` offer no re-check.
    const Flags expected[] = {
        {"NOT_INSTALLED", true, true, true, {4}, 4},  {"NOT_RUNNING", true, true, false, {1}, 2},
        {"STARTING", false, true, false, {}, 1},      {"UNREACHABLE", false, true, false, {}, 2},
        {"MISCONFIGURED", false, true, false, {}, 2}, {"MODEL_MISSING", true, true, false, {1}, 2},
        {"DOWNLOADING", false, false, false, {}, 1},  {"LOADING", false, false, false, {}, 1},
        {"READY", false, false, false, {}, 0},        {"GENERATING", false, false, false, {}, 1},
        {"FAILED", false, true, false, {}, 1},
    };
    const auto states = samples();
    // This has to stop the test, since the loop uses one index for both lists and a longer
    // `states` would read past the end of `expected`.
    ASSERT_EQ(states.size(), std::size(expected));
    for (std::size_t i = 0; i < states.size(); ++i) {
        const Guidance g = guidance(states[i], kTextsEndpoint);
        const Flags& f = expected[i];
        EXPECT_EQ(g.state, f.state);
        EXPECT_EQ(g.kyv_can_help, f.kyv_can_help) << f.state;
        EXPECT_EQ(g.recheck.has_value(), f.recheck) << f.state;
        EXPECT_EQ(!g.caveat.empty(), f.caveat) << f.state;
        // A wrong number of steps ends the test at this state, before the step numbers are
        // compared; later states are then not looked at.
        ASSERT_EQ(g.steps.size(), f.steps) << f.state;
        // Rebuilds the 1-based list from the flags on the steps. For `NOT_INSTALLED` only index 3
        // is flagged, which gives {4}.
        std::vector<std::size_t> kyv_does;
        for (std::size_t s = 0; s < g.steps.size(); ++s)
            if (g.steps[s].kyv_does_this) kyv_does.push_back(s + 1);
        EXPECT_EQ(kyv_does, f.kyv_does) << f.state;
    }
}

// Pins the whole object for the first sample. The sample lists three places and the headline
// counts them. The shell command belongs to the second step only, and the caveat about an
// unchecked command accompanies it; in the other states' texts the caveat is empty.
TEST(Guidance, NotInstalledShowsTheLinuxInstallLine) {
    EXPECT_EQ(
        guidance_json(samples()[0]),
        R"({"state":"NOT_INSTALLED","headline":"Ollama is not on this computer. Kyv looked in 3 place(s) and did not find it.","steps":[)"
        R"({"text":"Download Ollama. It is a separate free program that runs the model on your own hardware.","command":null,"url":"https://ollama.com/download","kyvDoesThis":false},)"
        R"({"text":"Or install it from a terminal, if that is how you prefer to install things.","command":"curl -fsSL https://ollama.com/install.sh | sh","url":"https://ollama.com/download","kyvDoesThis":false},)"
        R"({"text":"Run the installer. Kyv cannot do this part: installing a program asks for permission that Kyv does not ask anyone for, and downloading and running an installer on your behalf is the one thing this product will not do.","command":null,"url":null,"kyvDoesThis":false},)"
        R"({"text":"Come back here and press Re-check. Once it is installed, Kyv can start it for you — you will not need a terminal again.","command":null,"url":null,"kyvDoesThis":true}],)"
        R"("kyvCanHelp":true,"recheck":"Re-check looks for the Ollama program again and asks http://127.0.0.1:11500 whether anything answers.",)"
        R"("caveat":"Kyv has not run this command and cannot check it against your computer. The download page is the authority; the line is a shortcut for people who already use a package manager."})");
}

// The states carry different data, so the address comes from different places. `NotRunning` or
// `ModelMissing` hold no endpoint, and their re-check text can only take it from the argument of
// `guidance`. `Misconfigured` also names the bare host and port from its second field, which is
// why its texts show the address both with and without the scheme.
TEST(Guidance, TextsOfTheOtherStates) {
    // The literals are raw strings, so quotes need no escaping, but a closing parenthesis directly
    // followed by a quote ends the literal. A text whose last character is a parenthesis would
    // need a raw string with its own delimiter. The empty first entry keeps the indexes equal to
    // those of `samples()`.
    const std::vector<std::string> expected = {
        "",  // NOT_INSTALLED: above
        R"({"state":"NOT_RUNNING","headline":"Ollama is installed on this computer but is not running.","steps":[)"
        R"({"text":"Press Start Ollama. Kyv starts it and then waits until it answers.","command":null,"url":null,"kyvDoesThis":true},)"
        R"({"text":"Or start it yourself — opening the Ollama app does the same thing, and it can be set to start with the computer.","command":"ollama serve","url":null,"kyvDoesThis":false}],)"
        R"("kyvCanHelp":true,"recheck":"Re-check asks http://127.0.0.1:11500 whether anything answers yet.","caveat":""})",
        R"({"state":"STARTING","headline":"Kyv started Ollama and is waiting for it to answer.","steps":[)"
        R"({"text":"Nothing to do. A first start can take a few seconds while the program is read off the disk.","command":null,"url":null,"kyvDoesThis":false}],)"
        R"("kyvCanHelp":false,"recheck":"Re-check asks http://127.0.0.1:11500 whether it is answering yet.","caveat":""})",
        R"({"state":"UNREACHABLE","headline":"Ollama is running on this computer, but not at the address Kyv is set to use.","steps":[)"
        R"({"text":"Nothing needs installing and nothing needs starting — ollama, ollama-app is already up.","command":null,"url":null,"kyvDoesThis":false},)"
        R"({"text":"Change the runtime endpoint under System. Kyv is set to http://127.0.0.1:11500, and the usual one is http://127.0.0.1:11434.","command":null,"url":null,"kyvDoesThis":false}],)"
        R"("kyvCanHelp":false,"recheck":"Re-check asks http://127.0.0.1:11500 again.","caveat":""})",
        R"({"state":"MISCONFIGURED","headline":"Another program is using 127.0.0.1:11500, and it is not Ollama.","steps":[)"
        R"({"text":"Kyv will not start Ollama here: it would fail to claim the address and stop again straight away.","command":null,"url":null,"kyvDoesThis":false},)"
        R"({"text":"Either stop whatever is using 127.0.0.1:11500, or point Kyv at the address Ollama is actually on, under System.","command":null,"url":null,"kyvDoesThis":false}],)"
        R"("kyvCanHelp":false,"recheck":"Re-check asks http://127.0.0.1:11500 again and looks at who holds it.","caveat":""})",
        R"({"state":"MODEL_MISSING","headline":"Ollama is running, but qwen3:14b is not installed.","steps":[)"
        R"({"text":"Press Install beside qwen3:14b. Kyv fetches it into the runtime you already have, and shows the real byte counts while it does.","command":null,"url":null,"kyvDoesThis":true},)"
        R"({"text":"Or fetch it yourself. It is several gigabytes and happens once.","command":"ollama pull qwen3:14b","url":null,"kyvDoesThis":false}],)"
        R"("kyvCanHelp":true,"recheck":"Re-check asks http://127.0.0.1:11500 what it has installed.","caveat":""})",
        R"({"state":"DOWNLOADING","headline":"qwen3:14b is downloading.","steps":[)"
        R"({"text":"Nothing to do. It can be stopped, and stopping keeps what has already arrived.","command":null,"url":null,"kyvDoesThis":false}],)"
        R"("kyvCanHelp":false,"recheck":null,"caveat":""})",
        R"({"state":"LOADING","headline":"qwen3:14b is being loaded into memory.","steps":[)"
        R"({"text":"Nothing to do. A large model takes tens of seconds the first time.","command":null,"url":null,"kyvDoesThis":false}],)"
        R"("kyvCanHelp":false,"recheck":null,"caveat":""})",
        R"({"state":"READY","headline":"qwen3:14b is installed and Ollama is answering.","steps":[],"kyvCanHelp":false,"recheck":null,"caveat":""})",
        R"({"state":"GENERATING","headline":"qwen3:14b is working on something.","steps":[)"
        R"({"text":"Nothing to do.","command":null,"url":null,"kyvDoesThis":false}],"kyvCanHelp":false,"recheck":null,"caveat":""})",
        R"({"state":"FAILED","headline":"The last thing Kyv asked qwen3:14b to do did not work.","steps":[)"
        R"({"text":"The runtime's own words are under Details. Try the action again; if it keeps failing, the message is the thing worth reading.","command":null,"url":null,"kyvDoesThis":false}],)"
        R"("kyvCanHelp":false,"recheck":"Re-check asks http://127.0.0.1:11500 for its current state.","caveat":""})",
    };
    const auto states = samples();
    // Starts at 1 to step over the empty entry for `NOT_INSTALLED`, whose text has its own test.
    for (std::size_t i = 1; i < states.size(); ++i)
        EXPECT_EQ(guidance_json(states[i]), expected[i]);
}

TEST(StateTexts, DetailAndTechnicalLinePerState) {
    // `technical` is optional so that a state without a technical line (`std::nullopt`) is told
    // apart from one whose line is empty.
    struct Lines {
        std::string detail;
        std::optional<std::string> technical;
    };
    // Lists are joined differently by line: searched places are separated by newlines, process and
    // model names by a comma and a space. The `Downloading` row passes both numbers through the
    // size format, so 512 reads "512 B" and 1000000000 reads "1.0 GB". The start time of
    // `Starting` is printed as the plain number it was given.
    const std::vector<Lines> expected = {
        {"Nothing answered, and no Ollama program was found in the usual places, so it is probably "
         "not installed. "
         "That is a guess, not a fact: this only checked 3 location(s), and an install somewhere "
         "else would not "
         "have been seen.",
         "The runtime reported: refused\nLooked in: /usr/local/bin/ollama\n/usr/bin/ollama\nollama "
         "on PATH (3 "
         "directories)"},
        {"Ollama is installed on this machine (/usr/bin/ollama) but nothing answered, so it is "
         "almost certainly "
         "installed but not running. Kyv can start it for you.",
         "The runtime reported: refused\nFound the program at: /usr/bin/ollama"},
        {"Kyv started Ollama (/usr/bin/ollama) and is waiting for it to answer. A first start "
         "takes a few seconds. "
         "It will keep running after Kyv is closed.",
         "Kyv started /usr/bin/ollama (process 4242) at 1700000000000."},
        {"Ollama IS running on this machine (ollama, ollama-app) — but it is not answering at the "
         "address Kyv is "
         "set to use. It is listening somewhere else, or is still starting. It does not need "
         "installing and it "
         "does not need starting.",
         "Asked http://127.0.0.1:11500. The runtime reported: refused\nProcesses matching Ollama: "
         "ollama, "
         "ollama-app"},
        {"Another program is using 127.0.0.1:11500, and it is not Ollama. Kyv did not try to start "
         "Ollama there, "
         "because it would fail to claim the address and stop again straight away.",
         "Asked http://127.0.0.1:11500. Something accepted a connection on 127.0.0.1:11500 but did "
         "not answer as "
         "Ollama. The runtime reported: not JSON"},
        {"Ollama is running but does not have qwen3:14b. It has 2 other model(s).",
         "Installed: llava:7b, qwen2.5vl:7b"},
        {"Downloading qwen3:14b — pulling 1a2b. 512 B of 1.0 GB.", std::nullopt},
        {"Loading qwen3:14b into memory. A large model takes tens of seconds the first time.",
         std::nullopt},
        {"qwen3:14b is installed and Ollama is answering.", std::nullopt},
        {"qwen3:14b is loaded and working on something.", std::nullopt},
        {"The last thing asked of qwen3:14b failed. The runtime said: out of memory",
         "The runtime reported: out of memory"},
    };
    const auto states = samples();
    for (std::size_t i = 0; i < states.size(); ++i) {
        // These checks do not stop the loop, so one run reports each state whose lines differ.
        EXPECT_EQ(detail_line(states[i]), expected[i].detail);
        EXPECT_EQ(technical_line(states[i]), expected[i].technical) << state_tag(states[i]);
    }
}

// Uses states with an empty list, an empty optional or a zero total. The same gap can read
// differently in different texts, so each text is checked on its own.
TEST(StateTexts, WhatIsMissingFromAStateReadsAsThePartsFallbacks) {
    // Nothing searched: 0 places, "nowhere recorded".
    const RuntimeState nowhere = NotInstalled{{}, "refused"};
    // Only the count is looked for here, as the rest of the headline is already pinned for the
    // sample with three places.
    EXPECT_TRUE(guidance(nowhere, kTextsEndpoint).headline.find("Kyv looked in 0 place(s)") !=
                std::string::npos);
    EXPECT_EQ(technical_line(nowhere),
              "The runtime reported: refused\nLooked in: nowhere recorded");
    // No process names: the server's name in the steps and the detail, "none recorded" in the
    // technical line.
    const RuntimeState unnamed = Unreachable{kTextsEndpoint, {}, "refused"};
    // `at(0)` throws if there are no steps, which fails the test, where `[0]` would be undefined
    // behaviour.
    EXPECT_EQ(guidance(unnamed, kTextsEndpoint).steps.at(0).text,
              "Nothing needs installing and nothing needs starting — Ollama is already up.");
    // Only the start of the sentence is compared; what follows the dash is pinned by the sample
    // that has names.
    EXPECT_TRUE(detail_line(unnamed).starts_with("Ollama IS running on this machine (Ollama) — "));
    EXPECT_EQ(technical_line(unnamed),
              "Asked http://127.0.0.1:11500. The runtime reported: refused\nProcesses matching "
              "Ollama: none recorded");
    // No path.
    const RuntimeState pathless = NotRunning{std::nullopt, "refused"};
    // Without a path the sentence changes as a whole: it says "appears to be installed" and has no
    // empty parentheses. The technical line keeps its shape and replaces only the path.
    EXPECT_EQ(
        detail_line(pathless),
        "Ollama appears to be installed but nothing answered. Kyv can try to start it for you.");
    EXPECT_EQ(technical_line(pathless),
              "The runtime reported: refused\nFound the program at: path not recorded");
    // No pid: nothing between the program and " at ".
    EXPECT_EQ(technical_line(Starting{"/usr/bin/ollama", std::nullopt, -1}),
              "Kyv started /usr/bin/ollama at -1.");
    // No models at all.
    const RuntimeState empty = ModelMissing{"qwen3:14b", {}};
    // An empty list selects another sentence, so the text does not say "0 other model(s)".
    EXPECT_EQ(detail_line(empty),
              "Ollama is running and has no models installed at all, including qwen3:14b.");
    EXPECT_EQ(technical_line(empty), "Installed: nothing");
    // A total of 0 says nothing of sizes, whatever has arrived.
    EXPECT_EQ(detail_line(Downloading{"m", "pulling", 123456789, 0}),
              "Downloading m — pulling. The runtime has not said how large it is yet.");
}

TEST(StateTexts, SizesInDecimalUnits) {
    // The unit is chosen from the byte count before rounding. Below 1000000 the bytes are printed
    // as they are, with no kB step. Below 1000000000 they become whole MB: 1499999 is 1.499999 and
    // reads "1 MB", while 999999999 is 999.999999 and reads "1000 MB", not "1.0 GB". From there on
    // it is GB with one decimal, so 1049999999 gives 1.0 and 1050000001 gives 1.1. The last row is
    // the largest 64-bit value; its `u` suffix is needed because no signed 64-bit type holds it.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {999999, "999999 B"},
        {1000000, "1 MB"},
        {1499999, "1 MB"},
        {999999999, "1000 MB"},
        {1000000000, "1.0 GB"},
        {1049999999, "1.0 GB"},
        {1050000001, "1.1 GB"},
        {18446744073709551615u, "18446744073.7 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
    // The total is one byte short of a GB, so the rounding to "1000 MB" shows up in the full
    // sentence too.
    EXPECT_EQ(detail_line(Downloading{"m", "pulling", 1000000, 999999999}),
              "Downloading m — pulling. 1 MB of 1000 MB.");
}

// `runtime_remedy` takes the state alone, without an endpoint, so its texts can name only the
// usual address and what the state carries, such as the host and port in `Misconfigured`.
TEST(RuntimeRemedy, PerState) {
    // A remedy exists for the five states in which the user has something to put right; "null"
    // stands for none. `FAILED` has none, although its guidance does have a step. The first entry
    // offers the download page without a command, unlike the guidance for the same state, which
    // also shows a shell line.
    const std::vector<std::string> expected = {
        R"({"summary":"Install Ollama. It is a separate free program that runs the model on your own hardware; Kyv talks to it over this computer's loopback address and nothing is sent anywhere else.","command":null,"url":"https://ollama.com/download"})",
        R"({"summary":"Press Start Ollama, and Kyv will start it and wait until it answers. Opening the Ollama app does the same thing, and it can be set to start with the computer.","command":"ollama serve","url":null})",
        "null",
        R"({"summary":"Ollama is running but not at the address Kyv is using. Check the port under Runtime endpoint — the usual one is http://127.0.0.1:11434.","command":null,"url":null})",
        R"({"summary":"Something other than Ollama is using 127.0.0.1:11500. Either stop it, or point Kyv at the address Ollama is actually on — the usual one is http://127.0.0.1:11434.","command":null,"url":null})",
        R"({"summary":"Download the model. It is several gigabytes and only happens once.","command":"ollama pull qwen3:14b","url":null})",
        "null",
        "null",
        "null",
        "null",
        "null",
    };
    const auto states = samples();
    for (std::size_t i = 0; i < states.size(); ++i) {
        const auto remedy = runtime_remedy(states[i]);
        // An empty optional is turned into the word "null", so both outcomes can be compared as
        // strings against one table.
        EXPECT_EQ(remedy ? ordered_json(*remedy).dump() : "null", expected[i])
            << state_tag(states[i]);
    }
}

}  // namespace
}  // namespace kyv::runtime::state
