// The facts about the local model server and the start decision, without a
// real server: folders in temp dirs, snapshots as lists, hooks with a fake
// clock.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "setup/launch/discovery.hpp"
#include "setup/launch/endpoint.hpp"
#include "setup/launch/start.hpp"

namespace kyv::setup::launch {
namespace {

namespace fs = std::filesystem;
using reasoning::ollama::ModelMissing;
using reasoning::ollama::Unavailable;

// ---- finding the executable ----

struct SearchFolders {
    // Declared first because members are initialised in declaration order and the three paths
    // below are built from it.
    testing::TempDir dir;
    fs::path with_folder_named_ollama = dir / "a";
    fs::path empty = dir / "b";
    fs::path holding = dir / "c";

    // Sets up three ways a lookup can go: "a" holds a folder called ollama, "b" holds nothing, and
    // "c" holds a regular file of that name. The file is empty, so a lookup that finds it can rest
    // only on its name and kind, not on its contents.
    SearchFolders() {
        fs::create_directories(with_folder_named_ollama / "ollama");
        fs::create_directories(empty);
        fs::create_directories(holding);
        testing::write_file(holding / "ollama", "");
    }
};

TEST(FindRuntime, ListsEveryCandidateThenOnePathSummaryAndFindsTheFirstRegularFile) {
    SearchFolders f;
    // The double colon leaves an empty entry between the two directories. The expected summary
    // says 2, so empty entries are not counted.
    const std::string path_value = f.empty.string() + "::" + f.holding.string();
    // Neither listed folder gives a hit: in "a" the name belongs to a directory and "b" is empty.
    // The result therefore has to come from PATH, while both failed candidates still show up in
    // the searched list ahead of the summary.
    const auto binary = find_runtime_in({f.with_folder_named_ollama, f.empty}, path_value);
    // Comparing the dumped text of an ordered JSON value also fixes the order of the keys, which a
    // comparison by field would not.
    EXPECT_EQ(to_json(binary).dump(),
              nlohmann::ordered_json({{"found", true},
                                      {"path", (f.holding / "ollama").string()},
                                      {"searched",
                                       {(f.with_folder_named_ollama / "ollama").string(),
                                        (f.empty / "ollama").string(),
                                        "ollama on PATH (2 directories)"}}})
                  .dump());
}

TEST(FindRuntime, FollowsLinksButAFolderNamedOllamaDoesNotCount) {
    SearchFolders f;
    const fs::path linked = f.dir / "linked";
    fs::create_directories(linked);
    // The link has a path of its own, so the test can tell whether the lookup reports the link or
    // the file it points to. The link's path is expected.
    fs::create_symlink(f.holding / "ollama", linked / "ollama");

    // With no PATH value at all, the given folders are the only places left, so a directory called
    // ollama must yield neither a hit nor a path.
    const auto only_folder = find_runtime_in({f.with_folder_named_ollama}, std::nullopt);
    EXPECT_FALSE(only_folder.found);
    EXPECT_FALSE(only_folder.path);
    const auto through_link = find_runtime_in({f.with_folder_named_ollama, linked}, std::nullopt);
    EXPECT_EQ(through_link.path, (linked / "ollama").string());
}

TEST(FindRuntime, PathSummaryCountsOnlyAbsoluteDirectoriesAndRelativeOnesAreNeverSearched) {
    SearchFolders f;
    // A relative entry that does lead to a folder holding "ollama" from here.
    const std::string relative = fs::relative(f.holding, fs::current_path()).string();
    // Guards the premise of the table: an absolute path here would be a legitimate PATH entry and
    // the cases below would then expect the wrong thing.
    ASSERT_FALSE(relative.starts_with('/'));
    // Shows that the relative entry would be a hit if it were searched. Without this, found being
    // false in the table could simply mean that the entry leads nowhere.
    ASSERT_TRUE(fs::is_regular_file(fs::path(relative) / "ollama"));

    struct Case {
        std::optional<std::string> path;
        std::vector<std::string> searched;
        bool found;
    };
    const std::string e = f.empty.string();
    // Unset, empty and purely relative values add no summary entry to the searched list. One
    // absolute directory gives the singular "1 directory", also when a relative entry stands
    // before it. The last case repeats the same directory seven times and ends in a colon:
    // duplicates count separately and the empty tail does not, hence 7.
    const Case cases[] = {
        {std::nullopt, {"/usr/local/bin/ollama", "/usr/bin/ollama"}, false},
        {"", {"/usr/local/bin/ollama", "/usr/bin/ollama"}, false},
        {relative + ":.:bin", {"/usr/local/bin/ollama", "/usr/bin/ollama"}, false},
        {e, {"/usr/local/bin/ollama", "/usr/bin/ollama", "ollama on PATH (1 directory)"}, false},
        {relative + ":" + e,
         {"/usr/local/bin/ollama", "/usr/bin/ollama", "ollama on PATH (1 directory)"},
         false},
        {e + ":" + e + ":" + e + ":" + e + ":" + e + ":" + e + ":" + e + ":",
         {"/usr/local/bin/ollama", "/usr/bin/ollama", "ollama on PATH (7 directories)"},
         false},
    };
    // The usual folders stand as candidates by name; the test machine does
    // not hold a real server there.
    const std::vector<fs::path> usual = {f.dir / "usr/local/bin", f.dir / "usr/bin"};
    for (const auto& c : cases) {
        // The candidates sit under the temp dir, so the outcome does not depend on what is
        // installed in the real folders of the machine running the test.
        const auto binary = find_runtime_in(usual, c.path);
        std::vector<std::string> searched = binary.searched;
        // Cuts the temp dir off the front so that the random part drops out and "/usr/bin/ollama"
        // can be compared literally. The PATH summary does not start with that prefix and stays as
        // it is. Only the copy in searched is changed.
        for (auto& s : searched)
            if (s.starts_with(f.dir.path().string())) s = s.substr(f.dir.path().string().size());
        EXPECT_EQ(searched, c.searched) << c.path.value_or("(unset)");
        EXPECT_EQ(binary.found, c.found) << c.path.value_or("(unset)");
    }
}

TEST(FindRuntime, UsualFoldersComeFirst) {
    // The order is part of the contract: the search takes the first hit, so swapping the two
    // folders would change which of two installed copies is used.
    EXPECT_EQ(candidate_folders(), (std::vector<fs::path>{"/usr/local/bin", "/usr/bin"}));
}

// ---- processes ----

TEST(RunningProcesses, MatchesKernelOrExecutableNameIgnoringCaseSortedAndUnique) {
    using platform::ProcessEntry;
    struct Case {
        std::string name;
        std::vector<ProcessEntry> snapshot;
        std::string json;
    };
    // An empty snapshot reports scanned as false and lists no names, which keeps "could not look"
    // apart from "looked and found none". The name must match in full, so ollama2 is no match. In
    // the last case entries 1 and 3 collapse into one, entry 2 matches without a second name and
    // entry 4 matches by its second name alone. Sorting goes by byte value, so capitals come
    // first: OLLAMA, Ollama, ollama.
    const Case cases[] = {
        {"empty snapshot", {}, R"({"processes":[],"names":[],"scanned":false,"running":false})"},
        {"no match",
         {{1, "init", "init"}, {2, "ollama2", "ollama2"}},
         R"({"processes":[],"names":["ollama"],"scanned":true,"running":false})"},
        {"matches",
         {{1, "ollama", "ollama"},
          {2, "OLLAMA", ""},
          {3, "ollama", "ollama"},
          {4, "runner-3", "Ollama"},
          {5, "bash", "bash"}},
         R"({"processes":["OLLAMA","Ollama","ollama"],"names":["ollama"],"scanned":true,"running":true})"},
    };
    for (const auto& c : cases) {
        const auto p = match_processes(c.snapshot);
        // Built by hand in a fixed key order so that all four fields are checked with one string
        // comparison and a mismatch prints readable text.
        const nlohmann::ordered_json j = {{"processes", p.processes},
                                          {"names", p.names},
                                          {"scanned", p.scanned},
                                          {"running", p.running}};
        EXPECT_EQ(j.dump(), c.json) << c.name;
    }
}

TEST(RunningProcesses, SnapshotOfThisMachineSeesThisProcess) {
    const auto snapshot = platform::list_processes();
    const auto self = std::find_if(snapshot.begin(), snapshot.end(),
                                   [](const auto& p) { return p.pid == ::getpid(); });
    // Has to stop the test, because the iterator is dereferenced on the next lines and the end
    // iterator must not be.
    ASSERT_NE(self, snapshot.end());
    // The link in /proc points to the full path of the running program, and the snapshot is
    // expected to hold just its last component.
    EXPECT_EQ(self->exe_name, fs::read_symlink("/proc/self/exe").filename().string());
    // The test entry renames the main thread, so the kernel name differs.
    EXPECT_EQ(self->comm + "\n", testing::read_file("/proc/self/comm"));
}

// ---- endpoints ----

TEST(ParseEndpoint, ReadsHostAndPortAsTheTableSays) {
    struct Case {
        std::string endpoint;
        std::optional<EndpointAddress> expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:11434", EndpointAddress{"127.0.0.1", 11434}},
        {"  http://127.0.0.1:11434/api  ", EndpointAddress{"127.0.0.1", 11434}},
        {"HTTP://LOCALHOST", EndpointAddress{"LOCALHOST", 80}},
        {"https://localhost", EndpointAddress{"localhost", 443}},
        {"HtTpS://localhost:8443?x#y", EndpointAddress{"localhost", 8443}},
        {"http://[::1]", EndpointAddress{"::1", 80}},
        {"http://[::1]:11434", EndpointAddress{"::1", 11434}},
        {"http://[::1]:", EndpointAddress{"::1", 80}},
        {"http://[::1]junk", EndpointAddress{"::1", 80}},
        {"http://localhost:", EndpointAddress{"localhost", 80}},
        {"http://localhost:+8080", EndpointAddress{"localhost", 8080}},
        {"http://localhost:0", EndpointAddress{"localhost", 0}},
        {"http://localhost:65535", EndpointAddress{"localhost", 65535}},
        {"http://localhost:0000080", EndpointAddress{"localhost", 80}},
        {"http://user:pw@127.0.0.1:9@localhost:81/", EndpointAddress{"localhost", 81}},
        {"http://localhost:70000", std::nullopt},
        {"http://localhost:65536", std::nullopt},
        {"http://localhost:-1", std::nullopt},
        {"http://localhost:+", std::nullopt},
        {"http://localhost:-", std::nullopt},
        {"http://localhost:80a", std::nullopt},
        {"http://localhost:99999999999999999999", std::nullopt},
        {"ftp://localhost", std::nullopt},
        {"localhost:11434", std::nullopt},
        {"http://[::1", std::nullopt},
        {"http://:11434", std::nullopt},
        {"http://", std::nullopt},
        {"http://@/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_endpoint(c.endpoint), c.expected) << c.endpoint;
}

TEST(ResolveEndpoint, RefusesBeforeLookingAndKeepsOnlyLoopbackAddresses) {
    // The cases below compare with the constant itself, so they would follow any change of
    // wording. The length is the one thing here that notices an edited text.
    EXPECT_EQ(kNotLoopbackText.size(), 117u);
    struct Case {
        std::string endpoint;
        std::string error;
    };
    const Case refused[] = {
        {"http://192.168.1.5:11434", std::string(kNotLoopbackText)},
        {"http://example.invalid", std::string(kNotLoopbackText)},
        {" http://127.0.0.1", std::string(kNotLoopbackText)},
        {"http://127.0.0.1:70000", "`http://127.0.0.1:70000` is not an address Kyv can read."},
        {"http://localhost:x", "`http://localhost:x` is not an address Kyv can read."},
    };
    for (const auto& c : refused) {
        const auto r = resolve_endpoint(c.endpoint);
        // Stops here on an unexpected success, since reading error() is only meaningful on a
        // failed result.
        ASSERT_FALSE(r) << c.endpoint;
        EXPECT_EQ(r.error(), c.error) << c.endpoint;
    }

    const auto v4 = resolve_endpoint("http://127.0.0.2:11434");
    ASSERT_TRUE(v4);
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_EQ(v4->front().to_string(), "127.0.0.2:11434");
    const auto v6 = resolve_endpoint("http://[::1]");
    ASSERT_TRUE(v6);
    // The brackets that the parser removed are put back when the address is printed, because
    // otherwise the port could not be told apart from the groups of the address.
    EXPECT_EQ(v6->front().to_string(), "[::1]:80");

    const auto named = resolve_endpoint("http://LocalHost:11434");
    ASSERT_TRUE(named) << named.error();
    // How many addresses localhost has, and of which family, depends on the machine. The loop
    // therefore checks properties that must hold for whichever ones come back instead of an exact
    // list.
    for (const auto& a : *named) {
        EXPECT_TRUE(a.is_loopback()) << a.to_string();
        EXPECT_TRUE(a.to_string().ends_with(":11434")) << a.to_string();
    }
}

// A socket on 127.0.0.1 with an OS-chosen port, listening or merely bound (a
// bound port that does not listen refuses connections).
struct LoopbackSocket {
    // Opened before the constructor body runs, so the body can bind it straight away.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;

    // The order matters: the port is left at zero, bind makes the system pick a free one, and only
    // after that can getsockname read back which one it was.
    explicit LoopbackSocket(bool listening) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The socket call returns the port in network byte order. Without the conversion the
        // endpoint text would name a different port on a little-endian machine.
        port = ntohs(addr.sin_port);
        // Nobody calls accept on this socket. The kernel completes incoming connections into the
        // queue by itself, which is enough for a probe to see one accepted.
        if (listening) ::listen(fd, 4);
    }
    // The port stays taken for as long as the object lives, so a test has to keep the object until
    // its last probe is done.
    ~LoopbackSocket() { ::close(fd); }
    // The form to pass in as an endpoint; address() leaves out the scheme because the probe's
    // messages and its address field do so.
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Turns a probe into text so that expected and actual values compare in one step and differ
// readably on failure. A missing address becomes a JSON null, which keeps it distinct from an
// empty string.
std::string probe_json(const EndpointProbe& p) {
    return nlohmann::ordered_json({{"detail", p.detail},
                                   {"address", p.address ? nlohmann::ordered_json(*p.address) : nullptr},
                                   {"resolved", p.resolved},
                                   {"accepted", p.accepted}})
        .dump();
}

TEST(ProbeEndpoint, SaysWhatAcceptedWhatRefusedAndWhatWasNeverDialled) {
    const LoopbackSocket listening(true);
    // Holds the port without listening. This is steadier than using a port that was just closed,
    // which another program could take over and start to accept on.
    const LoopbackSocket bound(false);
    struct Case {
        std::string endpoint;
        EndpointProbe expected;
    };
    // A refused connection still has resolved set and names the address that was tried. The last
    // two cases stop at the loopback check and at the port check, so they carry no address and
    // have both flags false, with the refusal text as the detail.
    const Case cases[] = {
        {listening.endpoint(),
         {"Something accepted a connection on " + listening.address() + ".", listening.address(), true,
          true}},
        {bound.endpoint(),
         {bound.address() + " refused a connection (Connection refused).", bound.address(), true, false}},
        {"http://192.168.1.5:11434", {std::string(kNotLoopbackText), std::nullopt, false, false}},
        {"http://localhost:99999",
         {"`http://localhost:99999` is not an address Kyv can read.", std::nullopt, false, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe_json(probe_endpoint(c.endpoint)), probe_json(c.expected)) << c.endpoint;
    }
    // A skipped probe differs from a refused endpoint only in its empty detail.
    EXPECT_EQ(probe_json(EndpointProbe::skipped()),
              R"({"detail":"","address":null,"resolved":false,"accepted":false})");
}

// ---- the started record, spawn_serve and the summary ----

TEST(StartedRecord, KeepsOnlyTheLatestStartAndReadsItWithinItsWindow) {
    // The record is reached through free functions with no object passed along, so it is shared
    // state: the second call replaces the first one, and the value outlives this test.
    record_started("/usr/bin/ollama", 10, 1000);
    record_started("/usr/local/bin/ollama", std::nullopt, 5000);
    const auto r = started_record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->program, "/usr/local/bin/ollama");
    EXPECT_EQ(r->pid, std::nullopt);
    EXPECT_EQ(r->started_at, 5000);
    EXPECT_EQ(r->window_ms, 45000u);

    // The window includes its end: 50000 - 5000 is exactly 45000 and still counts, while one
    // millisecond more does not.
    EXPECT_TRUE(started_record_within_window(5000 + 45000));
    EXPECT_FALSE(started_record_within_window(5000 + 45001));
    EXPECT_TRUE(started_record_within_window(0));  // a clock that went back
    // The distance between the two extremes does not fit in a signed 64-bit number. If it wrapped
    // around it would come out as -1, look like a clock that went back and wrongly count as inside
    // the window.
    record_started("/usr/bin/ollama", 1, std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(started_record_within_window(std::numeric_limits<std::int64_t>::max()));
}

TEST(SpawnServe, RefusesEveryFileNameButOllama) {
    struct Case {
        std::string program;
        std::string error;
    };
    // Only the last path component is judged, exactly and with case: the folder /opt/ollama does
    // not help ollama2, and a trailing slash leaves an empty name. The last path passes the name
    // check and then fails in the system, whose reason is passed on. No case leaves a running
    // process behind.
    const Case cases[] = {
        {"/opt/ollama/ollama2",
         "Kyv will only start a program called `ollama`, and that path names `ollama2`."},
        {"/usr/bin/Ollama", "Kyv will only start a program called `ollama`, and that path names `Ollama`."},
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
    EXPECT_EQ(start_summary({"/usr/bin/ollama", 4242}, 812, 2),
              "Started /usr/bin/ollama (process 4242). Asked the endpoint 2 time(s) over 812 ms.");
    // An unknown id drops the whole bracketed part instead of printing a placeholder, and zero
    // questions are reported like any other count.
    EXPECT_EQ(start_summary({"/usr/bin/ollama", std::nullopt}, 0, 0),
              "Started /usr/bin/ollama. Asked the endpoint 0 time(s) over 0 ms.");
}

// ---- the decision, rule by rule in its order ----

// Facts under which every rule up to the start passes: a local endpoint that
// does not answer, no process, nothing on the port, the executable found.
StartFacts startable_facts() {
    // Each rule test changes one or two of these facts, so the outcome it sees comes from that
    // change and not from another rule.
    StartFacts f;
    f.endpoint = "http://127.0.0.1:11434";
    f.status = Unavailable{"Local reasoning engine unavailable: Connection refused"};
    f.executable = {{"/usr/local/bin/ollama", "/usr/bin/ollama"}, "/usr/bin/ollama", true};
    // A scan that worked and found nothing: scanned is true and running is false. With scanned
    // false the process rule could not be said to have been put to the test.
    f.processes = {{}, {"ollama"}, true, false};
    f.probe = {"127.0.0.1:11434 refused a connection (Connection refused).", "127.0.0.1:11434", true,
               false};
    return f;
}

// Hooks over a fake clock that only moves when the decision sleeps; the
// runtime answers from the `answer_on`-th question on (0: never).
struct FakeWorld {
    // Starts far from zero, so a waited time such as 800 only comes out right when it is computed
    // as a difference from the start.
    std::int64_t clock = 1'700'000'000'000;
    std::uint32_t answer_on = 0;
    std::uint32_t questions = 0;
    std::vector<std::string> spawned;
    std::vector<std::string> events;
    // Success by default; a test puts a failure or a result without a process id here before it
    // runs the decision.
    Result<SpawnedRuntime> spawn_result = SpawnedRuntime{"/usr/bin/ollama", 4242};

    // The lambdas hold a pointer to this object, so the world must outlive the hooks it hands out.
    // Spawning, sleeping, asking and the started notice are written to events in the order they
    // happen; reading the clock is not.
    StartHooks hooks() {
        StartHooks h;
        h.spawn = [this](const std::string& program, const std::vector<std::string>& args) {
            // The program and its arguments go into one flat list, so a single comparison checks
            // both the path and the arguments.
            spawned.push_back(program);
            for (const auto& a : args) spawned.push_back(a);
            events.push_back("spawn");
            return spawn_result;
        };
        h.now = [this] { return clock; };
        // No real time passes. Moving the clock by the requested amount is what lets a wait of 30
        // seconds finish at once and brings the deadline nearer.
        h.sleep = [this](std::uint64_t ms) {
            events.push_back("sleep " + std::to_string(ms));
            clock += static_cast<std::int64_t>(ms);
        };
        h.answering = [this] {
            // Counted before the comparison, so answer_on = 2 gives false for the first question
            // and true for the second.
            ++questions;
            events.push_back("ask");
            return answer_on != 0 && questions >= answer_on;
        };
        h.on_started = [this](const SpawnedRuntime& s) {
            events.push_back("started " + s.program);
        };
        h.deadline_ms = 30000;
        h.interval_ms = 400;
        return h;
    }
};

TEST(StartRuntime, Rule1EndpointNotLocalStartsNothing) {
    auto facts = startable_facts();
    facts.endpoint = "http://192.168.1.5:11434";
    FakeWorld world;
    EXPECT_EQ(to_json(start_runtime(facts, world.hooks())).dump(),
              R"({"outcome":{"outcome":"NOT_LOCAL","endpoint":"http://192.168.1.5:11434"},)"
              R"("endpoint":"http://192.168.1.5:11434",)"
              R"("detail":"http://192.168.1.5:11434 is not this computer, so there is nothing here for Kyv to start.",)"
              R"("technical":null,)"
              R"("remedy":{"summary":"Point the runtime endpoint back at http://127.0.0.1:11434 under System, then try again.","command":null,"url":null},)"
              R"("verified":false,"stopsWithKyv":false})");
    // No event at all means that nothing was spawned, and also that no time was spent waiting or
    // asking.
    EXPECT_TRUE(world.events.empty());
}

TEST(StartRuntime, Rule2AnsweringRuntimeEvenWithoutTheModelNeedsNoStart) {
    auto facts = startable_facts();
    // A missing model can only be reported by a runtime that replied, so this status counts as
    // answering. The result still has verified false, because the decision asked no question of
    // its own.
    facts.status = ModelMissing{"qwen3:14b", {"llama3:8b"}};
    FakeWorld world;
    EXPECT_EQ(to_json(start_runtime(facts, world.hooks())).dump(),
              R"({"outcome":{"outcome":"ALREADY_ANSWERING","endpoint":"http://127.0.0.1:11434"},)"
              R"("endpoint":"http://127.0.0.1:11434",)"
              R"("detail":"Ollama is already running and answering. Nothing needed starting.",)"
              R"("technical":null,"remedy":null,"verified":false,"stopsWithKyv":false})");
    EXPECT_TRUE(world.events.empty());
}

TEST(StartRuntime, Rule3ARunningProcessThatDoesNotAnswerIsNotStartedAgain) {
    auto facts = startable_facts();
    facts.processes = {{"ollama"}, {"ollama"}, true, true};
    facts.probe.accepted = true;  // the process rule comes first
    FakeWorld world;
    EXPECT_EQ(to_json(start_runtime(facts, world.hooks())).dump(),
              R"({"outcome":{"outcome":"ALREADY_RUNNING","process":["ollama"]},)"
              R"("endpoint":"http://127.0.0.1:11434",)"
              R"("detail":"Ollama is already running on this computer, but it is not answering at the address Kyv is set to use. Starting another copy would not help — the address is what needs changing.",)"
              R"("technical":"Running: ollama.",)"
              R"("remedy":{"summary":"Check the runtime endpoint under System. The usual one is http://127.0.0.1:11434.","command":null,"url":null},)"
              R"("verified":false,"stopsWithKyv":false})");
    EXPECT_TRUE(world.events.empty());

    // A snapshot that listed nothing never claims a running server.
    facts.processes = {{"ollama"}, {}, false, true};
    // Frees the port again, since otherwise the port rule would stop the decision. It now falls
    // through to a start, which records events in this world; that is why the check for no events
    // stands above.
    facts.probe.accepted = false;
    EXPECT_NE(outcome_tag(start_runtime(facts, world.hooks()).outcome), "ALREADY_RUNNING");
}

TEST(StartRuntime, Rule4PortTakenBySomethingElse) {
    auto facts = startable_facts();
    // The process list stays empty, so the process rule lets this pass. The address in the outcome
    // and the technical text are both taken from the probe.
    facts.probe = {"Something accepted a connection on 127.0.0.1:11434.", "127.0.0.1:11434", true, true};
    FakeWorld world;
    EXPECT_EQ(to_json(start_runtime(facts, world.hooks())).dump(),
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
    // Three entries give "3 place(s)": the PATH summary counts as one however many directories it
    // stands for.
    facts.executable = {{"/usr/local/bin/ollama", "/usr/bin/ollama", "ollama on PATH (1 directory)"},
                        std::nullopt,
                        false};
    FakeWorld world;
    EXPECT_EQ(to_json(start_runtime(facts, world.hooks())).dump(),
              R"j({"outcome":{"outcome":"NOT_INSTALLED","searched":["/usr/local/bin/ollama","/usr/bin/ollama","ollama on PATH (1 directory)"]},)j"
              R"("endpoint":"http://127.0.0.1:11434",)"
              R"("detail":"There is no Ollama program on this computer to start — it was not in any of the 3 place(s) Kyv looked.",)"
              R"("technical":"Looked in: /usr/local/bin/ollama, /usr/bin/ollama, ollama on PATH (1 directory).",)"
              R"("remedy":null,"verified":false,"stopsWithKyv":false})");

    // An empty search list must not leave the technical text hanging after "Looked in:", so it
    // gets wording of its own.
    facts.executable = {};
    EXPECT_EQ(start_runtime(facts, world.hooks()).technical, "Looked in: nothing recorded.");
    EXPECT_TRUE(world.events.empty());
}

TEST(StartRuntime, Rule6FoundWithoutARecordedPath) {
    auto facts = startable_facts();
    // found stays true while the path is gone. The two facts contradict each other, and the
    // decision has to notice this before it uses the path. The outcome has the same tag as a
    // failed search, but a different detail and no technical text.
    facts.executable.path.reset();
    FakeWorld world;
    EXPECT_EQ(to_json(start_runtime(facts, world.hooks())).dump(),
              R"({"outcome":{"outcome":"NOT_INSTALLED","searched":["/usr/local/bin/ollama","/usr/bin/ollama"]},)"
              R"("endpoint":"http://127.0.0.1:11434",)"
              R"("detail":"Kyv believes Ollama is installed but did not record where.",)"
              R"("technical":null,"remedy":null,"verified":false,"stopsWithKyv":false})");
    EXPECT_TRUE(world.events.empty());
}

TEST(StartRuntime, Rule7SpawnFailureIsAnOutcomeWithTheErrorText) {
    auto facts = startable_facts();
    FakeWorld world;
    world.spawn_result = fail("The operating system refused to start it: Permission denied");
    EXPECT_EQ(to_json(start_runtime(facts, world.hooks())).dump(),
              R"({"outcome":{"outcome":"SPAWN_FAILED","program":"/usr/bin/ollama","message":"The operating system refused to start it: Permission denied"},)"
              R"("endpoint":"http://127.0.0.1:11434",)"
              R"("detail":"Kyv could not start Ollama.",)"
              R"("technical":"The operating system refused to start it: Permission denied",)"
              R"("remedy":{"summary":"Start it yourself. Opening the Ollama app does the same thing, and it can be set to start with the computer.","command":"ollama serve","url":null},)"
              R"("verified":false,"stopsWithKyv":false})");
    EXPECT_EQ(world.spawned, (std::vector<std::string>{"/usr/bin/ollama", "serve"}));
    // The started notice is missing, and so are sleep and ask: after a failed spawn there is
    // nothing to record or to wait for.
    EXPECT_EQ(world.events, (std::vector<std::string>{"spawn"}));
}

TEST(StartRuntime, Rule7StartedAndAnsweringOnTheSecondQuestion) {
    auto facts = startable_facts();
    FakeWorld world;
    // Trace: sleep to 400 ms, first question false, sleep to 800 ms, second question true. This
    // gives waitedMs 800 and attempts 2.
    world.answer_on = 2;
    EXPECT_EQ(to_json(start_runtime(facts, world.hooks())).dump(),
              R"({"outcome":{"outcome":"ANSWERING","program":"/usr/bin/ollama","pid":4242,"waitedMs":800,"attempts":2},)"
              R"("endpoint":"http://127.0.0.1:11434",)"
              R"("detail":"Ollama started and is answering. It keeps running after Kyv is closed — stop it from the Ollama icon by the clock.",)"
              R"("technical":"Started /usr/bin/ollama (process 4242). Asked the endpoint 2 time(s) over 800 ms.",)"
              R"("remedy":null,"verified":true,"stopsWithKyv":false})");
    EXPECT_EQ(world.spawned, (std::vector<std::string>{"/usr/bin/ollama", "serve"}));
    // The started notice comes straight after the spawn, before the first sleep, so a listener
    // knows of the new process during the whole wait. Each question follows a sleep, as a server
    // just started has had no time to answer.
    EXPECT_EQ(world.events, (std::vector<std::string>{"spawn", "started /usr/bin/ollama", "sleep 400",
                                                      "ask", "sleep 400", "ask"}));
}

TEST(StartRuntime, Rule7StartedAndSilentUntilAQuestionBeganAtTheDeadline) {
    auto facts = startable_facts();
    FakeWorld world;
    world.spawn_result = SpawnedRuntime{"/usr/bin/ollama", std::nullopt};
    auto hooks = world.hooks();
    // Each question takes 7 ms, so the questions drift off the interval grid:
    // the 74th begins at 29600 + 73*7 = 30111 ms.
    const auto ask = hooks.answering;
    // Wraps the original hook, which was saved beforehand because this assignment replaces it;
    // calling hooks.answering inside would call the wrapper itself.
    hooks.answering = [&, ask] {
        world.clock += 7;
        return ask();
    };
    // The 73rd question begins at 29200 + 72*7 = 29704 ms, still before the deadline, so one more
    // round follows. The reported 30111 is the time at which the last question began; its own 7 ms
    // are not included. The unknown process id appears as null and is left out of the technical
    // text.
    EXPECT_EQ(to_json(start_runtime(facts, hooks)).dump(),
              R"({"outcome":{"outcome":"SILENT","program":"/usr/bin/ollama","pid":null,"waitedMs":30111,"attempts":74},)"
              R"("endpoint":"http://127.0.0.1:11434",)"
              R"("detail":"Kyv started Ollama, but it had not answered after 30 seconds. It may still be starting, or it may have stopped again.",)"
              R"("technical":"Started /usr/bin/ollama. Asked the endpoint 74 time(s) over 30111 ms.",)"
              R"("remedy":{"summary":"Wait a moment and press Re-check. If it stays quiet, open the Ollama app yourself and see what it says.","command":null,"url":null},)"
              R"("verified":false,"stopsWithKyv":false})");
    EXPECT_EQ(world.questions, 74u);
}

TEST(StartRuntime, AClockThatGoesBackCountsAsNoTimePassed) {
    auto facts = startable_facts();
    FakeWorld world;
    world.answer_on = 1;
    auto hooks = world.hooks();
    // Each sleep moves the clock back, so the elapsed time is -5000 ms when the first question is
    // asked. That question is answered, which ends the wait after one round.
    hooks.sleep = [&](std::uint64_t) { world.clock -= 5000; };
    const auto r = start_runtime(facts, hooks);
    // Checked first because std::get throws when the variant holds another outcome.
    ASSERT_TRUE(std::holds_alternative<Answering>(r.outcome));
    // The negative difference has to be raised to zero; converted to an unsigned number as it is,
    // it would turn into a huge wait.
    EXPECT_EQ(std::get<Answering>(r.outcome).waited_ms, 0u);
}

}  // namespace
}  // namespace kyv::setup::launch
