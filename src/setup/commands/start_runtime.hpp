// Body of the front-end command `setup_start_runtime`: start the local model
// server when it is installed but silent, and wait until it answers.
//
// It reads the stored endpoint and reasoning model, asks the quick status,
// looks for the executable and the server's processes, probes the port only
// when the server does not answer, and hands these facts to
// runtime::start_runtime with a 30000 ms deadline and 400 ms polls. The only
// error is a settings connection that cannot be opened; every runtime problem
// is an outcome. It blocks its thread for up to the deadline (plus one poll
// and one quick status), so it runs as a task on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include "command/managed_state.hpp"
#include "runtime/discovery.hpp"
#include "runtime/start.hpp"
#include "util/result.hpp"

namespace kyv::setup::commands {

inline constexpr std::uint64_t kStartDeadlineMs = 30'000;
inline constexpr std::uint64_t kStartPollMs = 400;

// The answering hook: the quick status for `endpoint` and `model` is READY or
// MODEL_MISSING.
bool answering(const std::string& endpoint, const std::string& model);

// The started hook: records the start, stamped with util::now_ms.
void on_started(const runtime::SpawnedRuntime& spawned);

// What is seen at `endpoint` for `model`: the quick status, then (only when
// it is UNAVAILABLE) the probe, then the executable search and the process
// scan through `sources`.
runtime::StartFacts gather_facts(const std::string& endpoint, const std::string& model,
                                 const runtime::DiscoverySources& sources);

// How long a start waits and where it looks; tests narrow these.
struct StartRuntimeSetup : runtime::DiscoverySources {
    std::uint64_t deadline_ms = kStartDeadlineMs;
    std::uint64_t interval_ms = kStartPollMs;
};

// Gathers the facts for `endpoint` and `model` and runs the start decision
// with the real spawn, clock and sleep.
runtime::StartRuntimeResult start_runtime_for(const std::string& endpoint, const std::string& model,
                                              const StartRuntimeSetup& setup = {});

// The command: the runtime settings of the database at `db`, then
// start_runtime_for. Fails only with the settings open error.
Result<runtime::StartRuntimeResult> setup_start_runtime(const command::DbPath& db);

}  // namespace kyv::setup::commands
