// The plain facts the first-run setup gathers about the local model server
// (where its executable is, which of its processes run, what answers on its
// port, the record of the last start Kyv made) and the outcome of a start.
// Everything here is data with its JSON form; the routines that fill it are in
// discovery.hpp, endpoint.hpp and start.hpp (which also holds the decision's
// inputs).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/remedy.hpp"
#include "util/result.hpp"

namespace kyv::runtime {

// The name operator texts give the model server.
inline constexpr std::string_view kRuntimeName = "Ollama";
// The only file name Kyv starts, and the process name it looks for.
inline constexpr std::string_view kExecutableName = "ollama";
// The server's usual endpoint, named in texts as "the usual one".
inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:11434";
// The single argument a start passes.
inline constexpr std::string_view kServeArgument = "serve";
// How long one connect of the probe may take, per address.
inline constexpr std::chrono::milliseconds kProbeTimeout{400};
// How long after a start an unanswering server counts as starting.
inline constexpr std::uint64_t kStartedWindowMs = 45000;

// Where the executable was looked for and found.
struct RuntimeBinary {
    // Every place looked, in order: each candidate folder joined with the
    // executable name, then one "ollama on PATH (N directories)" line when
    // PATH held a directory.
    std::vector<std::string> searched;
    std::optional<std::string> path;
    bool found = false;
};
// {"found", "path" (or null), "searched"}.
void to_json(nlohmann::ordered_json& out, const RuntimeBinary& binary);

// The server's processes in one snapshot.
struct RuntimeProcesses {
    std::vector<std::string> processes;  // matching names as reported, sorted, unique
    std::vector<std::string> names;      // names looked for; empty when nothing was listed
    bool scanned = false;                // the snapshot listed at least one process
    bool running = false;                // processes is not empty
};

// What a bare TCP connect to the endpoint saw.
struct EndpointProbe {
    std::string detail;                  // one sentence; "" for a skipped probe
    std::optional<std::string> address;  // the accepting address, else the first tried
    bool resolved = false;               // at least one loopback address to try
    bool accepted = false;               // one of them accepted a connection

    // The probe callers use while the server answers: nothing was dialled.
    static EndpointProbe skipped() { return {}; }
};

// The record of the last start Kyv made, kept in memory only.
struct StartedRuntime {
    std::string program;
    std::optional<std::uint32_t> pid;
    std::int64_t started_at = 0;  // ms since the epoch
    std::uint64_t window_ms = kStartedWindowMs;
};

// What a successful start reports.
struct SpawnedRuntime {
    std::string program;
    std::optional<std::uint32_t> pid;
};

// The outcomes of a start request, in declaration order. Each variant's JSON
// is {"outcome": <tag>, payload...}.
struct AlreadyAnswering {
    std::string endpoint;
};
struct AlreadyRunning {
    std::vector<std::string> process;
};
struct PortTaken {
    std::string address;
};
struct NotLocal {
    std::string endpoint;
};
struct NotInstalled {
    std::vector<std::string> searched;
};
struct SpawnFailed {
    std::string program;
    std::string message;
};
// The wait after a start: ANSWERING when the server answered, SILENT when the
// deadline passed first.
struct StartWait {
    std::string program;
    std::optional<std::uint32_t> pid;
    std::uint64_t waited_ms = 0;
    std::uint32_t attempts = 0;
};
struct Answering : StartWait {};
struct Silent : StartWait {};

using StartOutcome = std::variant<AlreadyAnswering, AlreadyRunning, PortTaken, NotLocal,
                                  NotInstalled, SpawnFailed, Answering, Silent>;

// The tag word of an outcome ("ALREADY_ANSWERING", ...).
std::string_view outcome_tag(const StartOutcome& outcome);
void to_json(nlohmann::ordered_json& out, const StartOutcome& outcome);

// The reply of a start request.
struct StartRuntimeResult {
    StartOutcome outcome;
    std::string endpoint;  // as it was given
    std::string detail;
    std::optional<std::string> technical;
    std::optional<Remedy> remedy;
    bool verified = false;        // Kyv started the server in this call and saw it answer
    bool stops_with_kyv = false;  // always false: a started server outlives Kyv
};
// {"outcome", "endpoint", "detail", "technical", "remedy", "verified", "stopsWithKyv"}.
void to_json(nlohmann::ordered_json& out, const StartRuntimeResult& result);

}  // namespace kyv::runtime
