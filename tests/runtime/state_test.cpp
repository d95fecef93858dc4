// The runtime state derived from the facts: one table of facts -> state over
// all eleven states and the order in which the rules are tried.
#include "runtime/state.hpp"

#include <gtest/gtest.h>

#include "runtime/discovery.hpp"

namespace kyv::runtime::state {
namespace {

using reasoning::RuntimeStatus;

constexpr const char* kRuntimeEndpoint = "http://127.0.0.1:11434";
constexpr const char* kReason = "Local reasoning engine unavailable: Connection refused";

// One row of facts in short form. The defaults describe a silent server on a machine where
// processes were listed and nothing else was found, so a case names only what differs. Designated
// initialisers must follow the declaration order, so moving a member breaks the cases that use it.
struct Seen {
    enum Status { Silent, Ready, Missing } status = Silent;
    bool found = false;     // the executable
    bool scanned = true;    // the snapshot listed processes
    bool running = false;   // a server process among them
    bool accepted = false;  // something took the port
    bool started = false;   // a start inside its window
    // What the server is busy with, if anything. It goes to derive_state as its own argument and
    // is not part of StartFacts.
    std::optional<RuntimeActivity> activity;
};

// Spreads the short form out into full facts, keeping fields that belong together in step, such as
// found with its path and running with the process list.
StartFacts facts_of(const Seen& s) {
    StartFacts f;
    f.endpoint = kRuntimeEndpoint;
    switch (s.status) {
        case Seen::Silent:
            f.status = RuntimeStatus::unavailable(kReason);
            break;
        case Seen::Ready:
            f.status = RuntimeStatus::ready("qwen3:14b", {"qwen3:14b", "llava"});
            break;
        case Seen::Missing:
            f.status = RuntimeStatus::model_missing("qwen3:14b", {"llava"});
            break;
    }
    f.executable.searched = {"/usr/local/bin/ollama", "/usr/bin/ollama"};
    if (s.found) {
        f.executable.found = true;
        f.executable.path = "/usr/bin/ollama";
    }
    f.processes.scanned = s.scanned;
    // Follows match_processes: a snapshot that listed nothing has no names either.
    f.processes.names = s.scanned ? process_names() : std::vector<std::string>{};
    if (s.running) {
        f.processes.running = true;
        f.processes.processes = {"ollama"};
    }
    // Otherwise the probe keeps its default values and nothing is known about the port.
    if (s.accepted)
        f.probe = {"Something accepted a connection on 127.0.0.1:11434.", "127.0.0.1:11434", true,
                   true};
    return f;
}

std::string derived(const Seen& s) {
    std::optional<StartedRuntime> started;
    // derive_state is given no clock, so a record that is passed in counts as current. Whether a
    // start is still inside its window has to be settled before the call.
    if (s.started) started = StartedRuntime{"/usr/bin/ollama", 4242, 1'700'000'000'000, 45000};
    return nlohmann::ordered_json(derive_state(facts_of(s), "qwen3:14b", started, s.activity))
        .dump();
}

TEST(DeriveState, FirstRuleThatHoldsDecides) {
    // The states for a silent server end with this field, except STARTING, which reports the start
    // instead of a reason.
    const std::string reason = std::string(R"("reason":")") + kReason + "\"";
    const std::string unreachable =
        R"({"state":"UNREACHABLE","endpoint":"http://127.0.0.1:11434","process":["ollama"],)" +
        reason + "}";
    const std::string misconfigured =
        R"({"state":"MISCONFIGURED","endpoint":"http://127.0.0.1:11434","address":"127.0.0.1:11434",)" +
        reason + "}";
    const std::string not_running =
        R"({"state":"NOT_RUNNING","path":"/usr/bin/ollama",)" + reason + "}";
    const std::string not_installed =
        R"({"state":"NOT_INSTALLED","searched":["/usr/local/bin/ollama","/usr/bin/ollama"],)" +
        reason + "}";
    const std::string starting =
        R"({"state":"STARTING","program":"/usr/bin/ollama","pid":4242,"since":1700000000000})";

    struct Case {
        const char* what;
        Seen seen;
        std::string state;
    };
    // While the server is silent the order is: a recent start, a process, a listener on the port,
    // the executable. With all four present the answer is STARTING; without the start it is
    // UNREACHABLE, without the process MISCONFIGURED, and without the listener NOT_RUNNING. Once
    // the server answers, an activity comes first and the model second.
    const Case cases[] = {
        // A recent start outranks everything else that is seen.
        {"started, running, port taken, installed",
         {.found = true, .running = true, .accepted = true, .started = true},
         starting},
        {"started, nothing else", {.scanned = false, .started = true}, starting},
        // A running process comes before a listener on the port.
        {"running and port taken", {.found = true, .running = true, .accepted = true}, unreachable},
        {"running, not installed", {.running = true}, unreachable},
        {"port taken, no process", {.found = true, .accepted = true}, misconfigured},
        // An empty snapshot proves nothing: neither rule applies.
        {"empty scan, port taken, installed",
         {.found = true, .scanned = false, .accepted = true},
         not_running},
        {"empty scan, port taken", {.scanned = false, .accepted = true}, not_installed},
        {"installed, nothing listens", {.found = true}, not_running},
        {"nothing at all", {}, not_installed},
        // An activity counts only while the server answers.
        {"silent with an activity", {.activity = Loading{"qwen3:14b"}}, not_installed},
        {"downloading",
         {.status = Seen::Ready, .activity = Downloading{"llava", "pulling 1a2b", 512, 2048}},
         R"({"state":"DOWNLOADING","model":"llava","status":"pulling 1a2b","completedBytes":512,"totalBytes":2048})"},
        {"loading while the model is missing",
         {.status = Seen::Missing, .activity = Loading{"llava"}},
         R"({"state":"LOADING","model":"llava"})"},
        {"generating",
         {.status = Seen::Ready, .activity = Generating{"llava"}},
         R"({"state":"GENERATING","model":"llava"})"},
        {"failed",
         {.status = Seen::Ready,
          .activity = Failed{"llava", "pull model manifest: file does not exist"}},
         R"({"state":"FAILED","model":"llava","message":"pull model manifest: file does not exist"})"},
        // The server answers and nothing else runs: the model decides; the
        // started record and the other facts no longer count.
        {"ready",
         {.status = Seen::Ready, .running = true, .started = true},
         R"({"state":"READY","model":"qwen3:14b"})"},
        {"model missing",
         {.status = Seen::Missing},
         R"({"state":"MODEL_MISSING","model":"qwen3:14b","available":["llava"]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(derived(c.seen), c.state) << c.what;
}

TEST(DeriveState, NotRunningWithoutARecordedPathAndStartingWithoutAPid) {
    StartFacts f = facts_of({.found = true});
    // found alone decides the state, and the lost path is reported as null. start_runtime treats
    // the same facts differently and calls them NOT_INSTALLED.
    f.executable.path.reset();
    EXPECT_EQ(nlohmann::ordered_json(derive_state(f, "m", std::nullopt)).dump(),
              std::string(R"({"state":"NOT_RUNNING","path":null,"reason":")") + kReason + "\"}");
    // The start time is handed through as it is, even when negative, and an unknown pid becomes
    // null. The state stays STARTING although the executable was found, since the record is looked
    // at first.
    EXPECT_EQ(
        nlohmann::ordered_json(derive_state(f, "m", StartedRuntime{"/x/ollama", std::nullopt, -5}))
            .dump(),
        R"({"state":"STARTING","program":"/x/ollama","pid":null,"since":-5})");
}

}  // namespace
}  // namespace kyv::runtime::state
