// The facts about the local model server: the executable search over folders
// in temp dirs, the process match over given snapshots, the endpoint reader,
// and the probe against real loopback sockets.
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "fixtures/fake_model_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "runtime/discovery.hpp"
#include "runtime/endpoint.hpp"

namespace kyv::runtime {
namespace {

namespace fs = std::filesystem;

// ---- finding the executable ----

struct SearchFolders {
    // The temp dir has to be the first member: members are initialised in declaration order, and
    // the three paths below are built from it.
    testing::TempDir dir;
    // The trap for the search: this folder has an entry with the right name, but the entry is
    // itself a folder. A check for mere existence would accept it.
    fs::path with_folder_named_ollama = dir / "a";
    fs::path empty = dir / "b";
    fs::path holding = dir / "c";

    // Creates what the paths name. The one regular file is written empty, so a search that finds
    // it goes by its name and file type, not by its content.
    SearchFolders() {
        fs::create_directories(with_folder_named_ollama / "ollama");
        fs::create_directories(empty);
        fs::create_directories(holding);
        testing::write_file(holding / "ollama", "");
    }
};

// Neither candidate folder holds a regular file called ollama, so the hit has to come from the
// last PATH entry. Both candidates are still listed in the order given, followed by one line that
// stands for all of PATH.
TEST(FindRuntime, ListsEveryCandidateThenOnePathSummaryAndFindsTheFirstRegularFile) {
    SearchFolders f;
    // The double colon puts an empty entry between two real ones. The summary below says 2
    // directories, so the empty entry is not counted.
    const std::string path_value = f.empty.string() + "::" + f.holding.string();
    const auto binary = find_runtime_in({f.with_folder_named_ollama, f.empty}, path_value);
    // Comparing dumps of ordered_json pins the order of the keys as well as their values.
    EXPECT_EQ(nlohmann::ordered_json(binary).dump(),
              nlohmann::ordered_json(
                  {{"found", true},
                   {"path", (f.holding / "ollama").string()},
                   {"searched",
                    {(f.with_folder_named_ollama / "ollama").string(),
                     (f.empty / "ollama").string(), "ollama on PATH (2 directories)"}}})
                  .dump());
}

TEST(FindRuntime, FollowsLinksButAFolderNamedOllamaDoesNotCount) {
    SearchFolders f;
    const fs::path linked = f.dir / "linked";
    fs::create_directories(linked);
    // The link's target is a regular file, so the link counts as one. The path reported is that of
    // the link, not of the file it leads to.
    fs::create_symlink(f.holding / "ollama", linked / "ollama");

    // With nullopt for PATH only the candidate folders are searched, so the folder named ollama
    // gets its chance to be mistaken for the program.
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
    // These two checks keep the table honest. If the relative path led nowhere, the cases that use
    // it would report "not found" even with a search that did follow relative entries.
    ASSERT_FALSE(relative.starts_with('/'));
    ASSERT_TRUE(fs::is_regular_file(fs::path(relative) / "ollama"));

    struct Case {
        std::optional<std::string> path;
        std::vector<std::string> searched;
        bool found;
    };
    const std::string e = f.empty.string();
    // An unset PATH, an empty one and one with only relative entries add no summary line.
    // Otherwise the line counts absolute entries, repeats included: seven times the same folder
    // gives 7, while the empty entry after the last colon adds nothing. One entry takes the
    // singular "directory".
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
        const auto binary = find_runtime_in(usual, c.path);
        std::vector<std::string> searched = binary.searched;
        // Cuts the temp dir off the front, so that <temp dir>/usr/bin/ollama compares equal to
        // /usr/bin/ollama. The PATH summary does not begin with the temp dir and stays as it is.
        for (auto& s : searched)
            if (s.starts_with(f.dir.path().string())) s = s.substr(f.dir.path().string().size());
        EXPECT_EQ(searched, c.searched) << c.path.value_or("(unset)");
        EXPECT_EQ(binary.found, c.found) << c.path.value_or("(unset)");
    }
}

TEST(FindRuntime, UsualFoldersComeFirst) {
    // The order is part of the check, because the search settles on the first folder that holds
    // the file.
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
    // An empty snapshot gives scanned false and no names, which later rules read as "nothing is
    // known". A snapshot with entries lists the name looked for even when nothing matched. In the
    // last case pid 2 matches by its first name alone and pid 4 by its second alone. Pids 1 and 3
    // collapse into one entry, and each spelling is kept as found and sorted by byte value, so
    // OLLAMA comes before Ollama and ollama.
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
    // Has to be an ASSERT: the lines below dereference the iterator, which must not be the end.
    ASSERT_NE(self, snapshot.end());
    // Expects the bare file name of the executable, without its folders.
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
    // The cases below compare with the constant itself and would follow a change to its text. Only
    // this length notices one.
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
        ASSERT_FALSE(r) << c.endpoint;
        EXPECT_EQ(r.error(), c.error) << c.endpoint;
    }

    const auto v4 = resolve_endpoint("http://127.0.0.2:11434");
    ASSERT_TRUE(v4);
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_EQ(v4->front().to_string(), "127.0.0.2:11434");
    const auto v6 = resolve_endpoint("http://[::1]");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->front().to_string(), "[::1]:80");

    const auto named = resolve_endpoint("http://LocalHost:11434");
    ASSERT_TRUE(named) << named.error();
    // The machine decides whether localhost means IPv4, IPv6 or both, so the number of results is
    // left open and each one is checked by itself.
    for (const auto& a : *named) {
        EXPECT_TRUE(a.is_loopback()) << a.to_string();
        EXPECT_TRUE(a.to_string().ends_with(":11434")) << a.to_string();
    }
}

// Turns a probe into text, so that one comparison covers all four fields and a failure prints
// them. A missing address becomes null.
std::string probe_json(const EndpointProbe& p) {
    return nlohmann::ordered_json(
               {{"detail", p.detail},
                {"address", p.address ? nlohmann::ordered_json(*p.address) : nullptr},
                {"resolved", p.resolved},
                {"accepted", p.accepted}})
        .dump();
}

TEST(ProbeEndpoint, SaysWhatAcceptedWhatRefusedAndWhatWasNeverDialled) {
    // Both servers have to live until the loop below is done, since their ports are written into
    // the endpoints and the expected texts.
    const testing::FakeModelServer listening;
    const testing::RefusingPort refusing;
    const std::string accepted = "127.0.0.1:" + std::to_string(listening.port());
    const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
    struct Case {
        std::string endpoint;
        EndpointProbe expected;
    };
    // The flags tell the outcomes apart: accepted is true only where a connection was made, and
    // resolved is false with no address where the endpoint was turned down before dialling.
    const Case cases[] = {
        {listening.endpoint(),
         {"Something accepted a connection on " + accepted + ".", accepted, true, true}},
        {refusing.endpoint(),
         {refused + " refused a connection (Connection refused).", refused, true, false}},
        {"http://192.168.1.5:11434", {std::string(kNotLoopbackText), std::nullopt, false, false}},
        {"http://localhost:99999",
         {"`http://localhost:99999` is not an address Kyv can read.", std::nullopt, false, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe_json(probe_endpoint(c.endpoint)), probe_json(c.expected)) << c.endpoint;
    }
    EXPECT_EQ(probe_json(EndpointProbe::skipped()),
              R"({"detail":"","address":null,"resolved":false,"accepted":false})");
}

}  // namespace
}  // namespace kyv::runtime
