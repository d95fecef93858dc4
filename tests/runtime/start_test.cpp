// The start decision rule by rule with hooks over a fake clock, the record of
// the last start, the refusal of other file names and the summary line.
#include <gtest/gtest.h>

#include "runtime/start.hpp"

namespace kyv::runtime {
namespace {

using reasoning::RuntimeStatus;

// ---- the started record, spawn_serve and the summary ----

TEST(StartedRecord, KeepsOnlyTheLatestStartAndReadsItWithinItsWindow) {
    // The record is reached through free functions and outlives the test. The second call replaces
    // the first one whole: the unknown pid overwrites 10 instead of leaving it in place.
    record_started("/usr/bin/ollama", 10, 1000);
    record_started("/usr/local/bin/ollama", std::nullopt, 5000);
    const auto r = started_record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->program, "/usr/local/bin/ollama");
    EXPECT_EQ(r->pid, std::nullopt);
    EXPECT_EQ(r->started_at, 5000);
    EXPECT_EQ(r->window_ms, 45000u);

    // The window includes its last millisecond. A start at 5000 with a window of 45000 still
    // counts at 50000 and no longer at 50001.
    EXPECT_TRUE(started_record_within_window(5000 + 45000));
    EXPECT_FALSE(started_record_within_window(5000 + 45001));
    EXPECT_TRUE(started_record_within_window(0));  // a clock that went back
    // The distance from the smallest to the largest 64-bit value does not fit in a signed 64-bit
    // integer. Subtracting the two directly would overflow, so the window check has to cope with
    // that and still answer no.
    record_started("/usr/bin/ollama", 1, std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(started_record_within_window(std::numeric_limits<std::int64_t>::max()));
}

TEST(SpawnServe, RefusesEveryFileNameButOllama) {
    struct Case {
        std::string program;
        std::string error;
    };
    // The name must match exactly, letter case included, unlike the process match, which ignores
    // case. A path that ends in a slash has an empty file name. The last path passes the name
    // check and fails only in the operating system; its folder does not exist, so the test starts
    // no program.
    const Case cases[] = {
        {"/opt/ollama/ollama2",
         "Kyv will only start a program called `ollama`, and that path names `ollama2`."},
        {"/usr/bin/Ollama",
         "Kyv will only start a program called `ollama`, and that path names `Ollama`."},
        {"/usr/bin/ollama.exe",
         "Kyv will only start a program called `ollama`, and that path names `ollama.exe`."},
        {"/usr/bin/", "Kyv will only start a program called `ollama`, and that path names ``."},
        {"/nonexistent-kyv-test/ollama",
         "The operating system refused to start it: No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto r = spawn_serve(c.program, {"serve"});
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error(), c.error) << c.program;
    }
}

TEST(StartSummary, NamesTheProcessOnlyWhenItsIdIsKnown) {
    // An unknown pid drops the whole bracket from the sentence. Counts of zero are printed like
    // any other.
    EXPECT_EQ(start_summary({"/usr/bin/ollama", 4242}, 812, 2),
              "Started /usr/bin/ollama (process 4242). Asked the endpoint 2 time(s) over 812 ms.");
    EXPECT_EQ(start_summary({"/usr/bin/ollama", std::nullopt}, 0, 0),
              "Started /usr/bin/ollama. Asked the endpoint 0 time(s) over 0 ms.");
}

// ---- the decision, rule by rule in its order ----

// Facts under which every rule up to the start passes: a local endpoint that
// does not answer, no process, nothing on the port, the executable found.
StartFacts startable_facts() {
    // Each rule test takes these facts and spoils only what its rule looks at. An earlier rule
    // that fired by mistake would therefore show up as a different outcome.
    StartFacts f;
    f.endpoint = "http://127.0.0.1:11434";
    f.status = RuntimeStatus::unavailable("Local reasoning engine unavailable: Connection refused");
    f.executable = {{"/usr/local/bin/ollama", "/usr/bin/ollama"}, "/usr/bin/ollama", true};
    // In order: the processes found, the names looked for, scanned, running. The snapshot did list
    // processes and none of them matched, which is more than an empty snapshot could tell.
    f.processes = {{}, {"ollama"}, true, false};
    f.probe = {"127.0.0.1:11434 refused a connection (Connection refused).", "127.0.0.1:11434",
               true, false};
    return f;
}

// Hooks over a fake clock that only moves when the decision sleeps; the
// runtime answers from the `answer_on`-th question on (0: never).
struct FakeWorld {
    // Milliseconds. Tests that need time to pass differently change this field from their own
    // hooks.
    std::int64_t clock = 1'700'000'000'000;
    std::uint32_t answer_on = 0;
    std::uint32_t questions = 0;
    // The program and then its arguments, in one flat list.
    std::vector<std::string> spawned;
    // Every hook call except now, in the order made. An empty list shows that nothing was spawned,
    // slept for or asked.
    std::vector<std::string> events;
    Result<SpawnedRuntime> spawn_result = SpawnedRuntime{"/usr/bin/ollama", 4242};

    // The hooks hold a pointer to this object, so it has to outlive them. They read its fields
    // when called, so a test may also set answer_on or spawn_result after taking the hooks.
    StartHooks hooks() {
        StartHooks h;
        h.spawn = [this](const std::string& program, const std::vector<std::string>& args) {
            spawned.push_back(program);
            for (const auto& a : args) spawned.push_back(a);
            events.push_back("spawn");
            return spawn_result;
        };
        h.now = [this] { return clock; };
        h.sleep = [this](std::uint64_t ms) {
            events.push_back("sleep " + std::to_string(ms));
            clock += static_cast<std::int64_t>(ms);
        };
        h.answering = [this] {
            // Counted before the comparison, so questions are numbered from 1. With answer_on at 2
            // the first question gets false and the second true.
            ++questions;
            events.push_back("ask");
            return answer_on != 0 && questions >= answer_on;
        };
        h.on_started = [this](const SpawnedRuntime& s) {
            events.push_back("started " + s.program);
        };
        // Thirty seconds of fake time, asked about every 400 ms. No real time passes, because
        // sleep only moves the clock.
        h.deadline_ms = 30000;
        h.interval_ms = 400;
        return h;
    }
};

TEST(StartRuntime, Rule1EndpointNotLocalStartsNothing) {
    auto facts = startable_facts();
    facts.endpoint = "http://192.168.1.5:11434";
    FakeWorld world;
    EXPECT_EQ(
        nlohmann::ordered_json(start_runtime(facts, world.hooks())).dump(),
        R"({"outcome":{"outcome":"NOT_LOCAL","endpoint":"http://192.168.1.5:11434"},)"
        R"("endpoint":"http://192.168.1.5:11434",)"
        R"("detail":"http://192.168.1.5:11434 is not this computer, so there is nothing here for Kyv to start.",)"
        R"("technical":null,)"
        R"("remedy":{"summary":"Point the runtime endpoint back at http://127.0.0.1:11434 under System, then try again.","command":null,"url":null},)"
        R"("verified":false,"stopsWithKyv":false})");
    // No events means that the decision was made from the facts alone, before any hook that acts
    // was called.
    EXPECT_TRUE(world.events.empty());
}

TEST(StartRuntime, Rule2AnsweringRuntimeEvenWithoutTheModelNeedsNoStart) {
    auto facts = startable_facts();
    // A server that lacks the wanted model has still answered, and that is what this rule asks.
    // The missing model is not mentioned in the outcome.
    facts.status = RuntimeStatus::model_missing("qwen3:14b", {"llama3:8b"});
    FakeWorld world;
    EXPECT_EQ(nlohmann::ordered_json(start_runtime(facts, world.hooks())).dump(),
              R"({"outcome":{"outcome":"ALREADY_ANSWERING","endpoint":"http://127.0.0.1:11434"},)"
              R"("endpoint":"http://127.0.0.1:11434",)"
              R"("detail":"Ollama is already running and answering. Nothing needed starting.",)"
              R"("technical":null,"remedy":null,"verified":false,"stopsWithKyv":false})");
    EXPECT_TRUE(world.events.empty());
}

TEST(StartRuntime, Rule3ARunningProcessThatDoesNotAnswerIsNotStartedAgain) {
    auto facts = startable_facts();
    // The process was seen while the status still says unavailable. Both are needed: had the
    // server answered, rule 2 would have decided first.
    facts.processes = {{"ollama"}, {"ollama"}, true, true};
    facts.probe.accepted = true;  // the process rule comes first
    FakeWorld world;
    EXPECT_EQ(
        nlohmann::ordered_json(start_runtime(facts, world.hooks())).dump(),
        R"({"outcome":{"outcome":"ALREADY_RUNNING","process":["ollama"]},)"
        R"("endpoint":"http://127.0.0.1:11434",)"
        R"("detail":"Ollama is already running on this computer, but it is not answering at the address Kyv is set to use. Starting another copy would not help — the address is what needs changing.",)"
        R"("technical":"Running: ollama.",)"
        R"("remedy":{"summary":"Check the runtime endpoint under System. The usual one is http://127.0.0.1:11434.","command":null,"url":null},)"
        R"("verified":false,"stopsWithKyv":false})");
    EXPECT_TRUE(world.events.empty());

    // A snapshot that listed nothing never claims a running server.
    facts.processes = {{"ollama"}, {}, false, true};
    // Takes back the accepted connection set above, so the port rule has no say either. Only
    // ALREADY_RUNNING is ruled out here; which later rule decides is left open.
    facts.probe.accepted = false;
    EXPECT_NE(outcome_tag(start_runtime(facts, world.hooks()).outcome), "ALREADY_RUNNING");
}

TEST(StartRuntime, Rule4PortTakenBySomethingElse) {
    auto facts = startable_facts();
    // Something listens, yet the startable facts hold no matching process, so the listener is
    // taken for another program. The address in the outcome and the texts is the one the probe
    // dialled.
    facts.probe = {"Something accepted a connection on 127.0.0.1:11434.", "127.0.0.1:11434", true,
                   true};
    FakeWorld world;
    EXPECT_EQ(
        nlohmann::ordered_json(start_runtime(facts, world.hooks())).dump(),
        R"({"outcome":{"outcome":"PORT_TAKEN","address":"127.0.0.1:11434"},)"
        R"("endpoint":"http://127.0.0.1:11434",)"
        R"("detail":"Another program is already using 127.0.0.1:11434, and it is not Ollama. Starting Ollama here would fail immediately, so Kyv did not try.",)"
        R"("technical":"Something accepted a connection on 127.0.0.1:11434.",)"
        R"("remedy":{"summary":"Either stop whatever is using 127.0.0.1:11434, or point Kyv at the address Ollama is actually on, under System.","command":null,"url":null},)"
        R"("verified":false,"stopsWithKyv":false})");
    EXPECT_TRUE(world.events.empty());
}

TEST(StartRuntime, Rule5NotInstalledCountsThePathSummaryAsOnePlace) {
    auto facts = startable_facts();
    // Three entries give "3 place(s)": the PATH summary is one entry however many directories it
    // speaks for.
    facts.executable = {
        {"/usr/local/bin/ollama", "/usr/bin/ollama", "ollama on PATH (1 directory)"},
        std::nullopt,
        false};
    FakeWorld world;
    EXPECT_EQ(
        nlohmann::ordered_json(start_runtime(facts, world.hooks())).dump(),
        R"j({"outcome":{"outcome":"NOT_INSTALLED","searched":["/usr/local/bin/ollama","/usr/bin/ollama","ollama on PATH (1 directory)"]},)j"
        R"("endpoint":"http://127.0.0.1:11434",)"
        R"("detail":"There is no Ollama program on this computer to start — it was not in any of the 3 place(s) Kyv looked.",)"
        R"("technical":"Looked in: /usr/local/bin/ollama, /usr/bin/ollama, ollama on PATH (1 directory).",)"
        R"("remedy":null,"verified":false,"stopsWithKyv":false})");

    // With no searched places at all the list would be empty, so the technical text falls back to
    // fixed words.
    facts.executable = {};
    EXPECT_EQ(start_runtime(facts, world.hooks()).technical, "Looked in: nothing recorded.");
    EXPECT_TRUE(world.events.empty());
}

TEST(StartRuntime, Rule6FoundWithoutARecordedPath) {
    auto facts = startable_facts();
    // found stays true while the path is gone. The decision must stop here, because there is no
    // program to hand to spawn. The detail differs from rule 5, though the outcome has the same
    // tag.
    facts.executable.path.reset();
    FakeWorld world;
    EXPECT_EQ(
        nlohmann::ordered_json(start_runtime(facts, world.hooks())).dump(),
        R"({"outcome":{"outcome":"NOT_INSTALLED","searched":["/usr/local/bin/ollama","/usr/bin/ollama"]},)"
        R"("endpoint":"http://127.0.0.1:11434",)"
        R"("detail":"Kyv believes Ollama is installed but did not record where.",)"
        R"("technical":null,"remedy":null,"verified":false,"stopsWithKyv":false})");
    EXPECT_TRUE(world.events.empty());
}

TEST(StartRuntime, Rule7SpawnFailureIsAnOutcomeWithTheErrorText) {
    auto facts = startable_facts();
    FakeWorld world;
    // The error text is passed on unchanged, both as the outcome's message and as the technical
    // line.
    world.spawn_result = fail("The operating system refused to start it: Permission denied");
    EXPECT_EQ(
        nlohmann::ordered_json(start_runtime(facts, world.hooks())).dump(),
        R"({"outcome":{"outcome":"SPAWN_FAILED","program":"/usr/bin/ollama","message":"The operating system refused to start it: Permission denied"},)"
        R"("endpoint":"http://127.0.0.1:11434",)"
        R"("detail":"Kyv could not start Ollama.",)"
        R"("technical":"The operating system refused to start it: Permission denied",)"
        R"("remedy":{"summary":"Start it yourself. Opening the Ollama app does the same thing, and it can be set to start with the computer.","command":"ollama serve","url":null},)"
        R"("verified":false,"stopsWithKyv":false})");
    EXPECT_EQ(world.spawned, (std::vector<std::string>{"/usr/bin/ollama", "serve"}));
    // Nothing follows the spawn: a failed start is not announced through on_started, and the
    // endpoint is not asked.
    EXPECT_EQ(world.events, (std::vector<std::string>{"spawn"}));
}

TEST(StartRuntime, Rule7StartedAndAnsweringOnTheSecondQuestion) {
    auto facts = startable_facts();
    FakeWorld world;
    // Each question comes after a sleep of 400 ms, so the second one is asked at 2 * 400 = 800 ms,
    // the waitedMs expected below.
    world.answer_on = 2;
    EXPECT_EQ(
        nlohmann::ordered_json(start_runtime(facts, world.hooks())).dump(),
        R"({"outcome":{"outcome":"ANSWERING","program":"/usr/bin/ollama","pid":4242,"waitedMs":800,"attempts":2},)"
        R"("endpoint":"http://127.0.0.1:11434",)"
        R"("detail":"Ollama started and is answering. It keeps running after Kyv is closed — stop it from the Ollama icon by the clock.",)"
        R"("technical":"Started /usr/bin/ollama (process 4242). Asked the endpoint 2 time(s) over 800 ms.",)"
        R"("remedy":null,"verified":true,"stopsWithKyv":false})");
    EXPECT_EQ(world.spawned, (std::vector<std::string>{"/usr/bin/ollama", "serve"}));
    // on_started runs straight after the spawn and before the first sleep, so the start is on
    // record while the server is still coming up. The first question waits one interval, and no
    // sleep follows the answer.
    EXPECT_EQ(world.events, (std::vector<std::string>{"spawn", "started /usr/bin/ollama",
                                                      "sleep 400", "ask", "sleep 400", "ask"}));
}

TEST(StartRuntime, Rule7StartedAndSilentUntilAQuestionBeganAtTheDeadline) {
    auto facts = startable_facts();
    FakeWorld world;
    world.spawn_result = SpawnedRuntime{"/usr/bin/ollama", std::nullopt};
    auto hooks = world.hooks();
    // Each question takes 7 ms, so the questions drift off the interval grid:
    // the 74th begins at 29600 + 73*7 = 30111 ms.
    const auto ask = hooks.answering;
    // Wraps the original hook. ask is captured by value because hooks.answering is being replaced:
    // calling through the member would make the new hook call itself without end.
    hooks.answering = [&, ask] {
        world.clock += 7;
        return ask();
    };
    EXPECT_EQ(
        nlohmann::ordered_json(start_runtime(facts, hooks)).dump(),
        R"({"outcome":{"outcome":"SILENT","program":"/usr/bin/ollama","pid":null,"waitedMs":30111,"attempts":74},)"
        R"("endpoint":"http://127.0.0.1:11434",)"
        R"("detail":"Kyv started Ollama, but it had not answered after 30 seconds. It may still be starting, or it may have stopped again.",)"
        R"("technical":"Started /usr/bin/ollama. Asked the endpoint 74 time(s) over 30111 ms.",)"
        R"("remedy":{"summary":"Wait a moment and press Re-check. If it stays quiet, open the Ollama app yourself and see what it says.","command":null,"url":null},)"
        R"("verified":false,"stopsWithKyv":false})");
    // The 73rd question begins at 29200 + 72*7 = 29704 ms, short of the deadline, so one more is
    // asked. The reported wait is taken when a question begins, which is why it is 30111 and
    // leaves out the last 7 ms.
    EXPECT_EQ(world.questions, 74u);
}

TEST(StartRuntime, AClockThatGoesBackCountsAsNoTimePassed) {
    auto facts = startable_facts();
    FakeWorld world;
    world.answer_on = 1;
    auto hooks = world.hooks();
    // Each sleep sets the clock back five seconds, so now minus the start is -5000. Put into the
    // unsigned waited_ms as it is, that would be a huge number; the expected value is 0.
    hooks.sleep = [&](std::uint64_t) { world.clock -= 5000; };
    const auto r = start_runtime(facts, hooks);
    // std::get throws on any other alternative, so the test has to stop here if the outcome is not
    // Answering.
    ASSERT_TRUE(std::holds_alternative<Answering>(r.outcome));
    EXPECT_EQ(std::get<Answering>(r.outcome).waited_ms, 0u);
}

}  // namespace
}  // namespace kyv::runtime
