/*
 * Starts the local model server from the stored runtime settings. `setup_start_runtime` reads
 * endpoint and model, and `start_runtime_for` first collects the facts and then passes them with a
 * set of hooks to `runtime::start_runtime`, which decides. The hooks supply the process spawn,
 * clock, sleep and status check, so the decision itself touches none of them directly.
 */
#include "setup/commands/start_runtime.hpp"

#include <chrono>
#include <thread>

#include "reasoning/ollama.hpp"
#include "runtime/endpoint.hpp"
#include "settings/model_server.hpp"
#include "settings/store.hpp"
#include "util/clock.hpp"

namespace kyv::setup::commands {

// A server that is up but lacks the model counts as answering, so a wait for the server does not
// go on because of a missing model.
bool answering(const std::string& endpoint, const std::string& model) {
    return reasoning::ollama::quick_status(endpoint, model).kind !=
           reasoning::RuntimeStatus::Kind::Unavailable;
}

void on_started(const runtime::SpawnedRuntime& spawned) {
    runtime::record_started(spawned.program, spawned.pid, util::now_ms());
}

runtime::StartFacts gather_facts(const std::string& endpoint, const std::string& model,
                                 const runtime::DiscoverySources& sources) {
    runtime::StartFacts facts;
    facts.endpoint = endpoint;
    facts.status = reasoning::ollama::quick_status(endpoint, model);
    // Only a silent server is worth a knock on its port.
    facts.probe = facts.status.kind == reasoning::RuntimeStatus::Kind::Unavailable
                      ? runtime::probe_endpoint(endpoint)
                      : runtime::EndpointProbe::skipped();
    facts.executable = sources.find_runtime();
    facts.processes = sources.running_processes();
    return facts;
}

runtime::StartRuntimeResult start_runtime_for(const std::string& endpoint, const std::string& model,
                                              const StartRuntimeSetup& setup) {
    // The facts are a snapshot taken before anything is spawned; `setup` serves here as the
    // discovery sources it derives from.
    const runtime::StartFacts facts = gather_facts(endpoint, model, setup);

    runtime::StartHooks hooks;
    hooks.spawn = runtime::spawn_serve;
    hooks.now = util::now_ms;
    hooks.sleep = [](std::uint64_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    // Captured by copy, so the hook does not depend on the caller's strings.
    hooks.answering = [endpoint, model] { return answering(endpoint, model); };
    hooks.on_started = on_started;
    hooks.deadline_ms = setup.deadline_ms;
    hooks.interval_ms = setup.interval_ms;
    return runtime::start_runtime(facts, hooks);
}

Result<runtime::StartRuntimeResult> setup_start_runtime(const command::DbPath& db) {
    auto conn = TRY(settings::open(db.path));
    const auto stored = settings::read_runtime(conn);
    // The connection stays open until the reply, as the settings commands do.
    return start_runtime_for(stored.endpoint, stored.reasoning_model);
}

}  // namespace kyv::setup::commands
