// Deciding whether to start the model server, starting it, and remembering the
// last start.
//
// `start_runtime` reads the facts and applies the first rule that holds:
// not local, already answering, already running, port taken, not installed,
// installed without a recorded path; otherwise it starts the server through
// the spawn hook and asks the answering hook every interval until it answers
// or a question begins at or after the deadline. It never fails: every problem
// is an outcome with its operator texts.
//
// Kyv only ever starts a file named "ollama", with the single argument
// "serve", detached: it keeps running after Kyv exits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reasoning/generation.hpp"
#include "runtime/records.hpp"
#include "util/result.hpp"

namespace kyv::runtime {

// The facts a start decision reads.
struct StartFacts {
    std::string endpoint;
    reasoning::RuntimeStatus status;  // the quick status
    RuntimeBinary executable;
    RuntimeProcesses processes;
    EndpointProbe probe;
};

// What a start decision does to the world, so that it can run without a real
// server, process or clock.
struct StartHooks {
    std::function<Result<SpawnedRuntime>(const std::string& program,
                                         const std::vector<std::string>& args)>
        spawn;
    std::function<std::int64_t()> now;
    std::function<void(std::uint64_t ms)> sleep;
    std::function<bool()> answering;
    std::function<void(const SpawnedRuntime&)> on_started;
    std::uint64_t deadline_ms = 0;
    std::uint64_t interval_ms = 0;
};

// Replaces the process-wide record of the last start (window 45000 ms).
void record_started(std::string program, std::optional<std::uint32_t> pid, std::int64_t started_at);

// A copy of the record of the last start, if any.
std::optional<StartedRuntime> started_record();

// The record while `now_ms` is at most its window past its start, else
// nothing; this is how callers read "recently started".
std::optional<StartedRuntime> started_record_within_window(std::int64_t now_ms);

// Starts `program` with `args`, detached, when its file name is exactly
// "ollama"; refuses any other name.
Result<SpawnedRuntime> spawn_serve(const std::string& program,
                                   const std::vector<std::string>& args);

// "Started <program>[ (process <pid>)]. Asked the endpoint <n> time(s) over <ms> ms."
std::string start_summary(const SpawnedRuntime& spawned, std::uint64_t waited_ms,
                          std::uint32_t attempts);

// The decision and, when it comes to that, the start and the wait.
StartRuntimeResult start_runtime(const StartFacts& facts, const StartHooks& hooks);

}  // namespace kyv::runtime
