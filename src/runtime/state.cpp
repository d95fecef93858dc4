/*
 * Picks one runtime state from the gathered facts and writes states as JSON. `derive_state` splits
 * on the quick status: when it is unavailable, `silent_state` weighs the start record, the
 * processes, the port and the executable; otherwise the activity or the installed-model check
 * decides. `to_json` takes the tag from `state_tag` and lets `Payload` add the remaining keys.
 * Nothing is kept between calls: the evidence comes in through the parameters.
 */
#include "runtime/state.hpp"

#include "json/write.hpp"
#include "reasoning/ollama.hpp"

namespace kyv::runtime::state {
namespace {

using nlohmann::ordered_json;
using reasoning::RuntimeStatus;

// There is no catch-all overload, so a new alternative in `RuntimeState` stops `std::visit` from
// compiling until it gets a word here.
struct Tag {
    std::string_view operator()(const NotInstalled&) const { return "NOT_INSTALLED"; }
    std::string_view operator()(const NotRunning&) const { return "NOT_RUNNING"; }
    std::string_view operator()(const Starting&) const { return "STARTING"; }
    std::string_view operator()(const Unreachable&) const { return "UNREACHABLE"; }
    std::string_view operator()(const Misconfigured&) const { return "MISCONFIGURED"; }
    std::string_view operator()(const ModelMissing&) const { return "MODEL_MISSING"; }
    std::string_view operator()(const Downloading&) const { return "DOWNLOADING"; }
    std::string_view operator()(const Loading&) const { return "LOADING"; }
    std::string_view operator()(const Ready&) const { return "READY"; }
    std::string_view operator()(const Generating&) const { return "GENERATING"; }
    std::string_view operator()(const Failed&) const { return "FAILED"; }
};

// Each overload adds its keys to the object `to_json` has prepared, through the reference.
// `ordered_json` keeps insertion order, so the order of these assignments is the order of the
// output keys.
struct Payload {
    ordered_json& out;
    void operator()(const NotInstalled& s) const {
        out["searched"] = s.searched;
        out["reason"] = s.reason;
    }
    void operator()(const NotRunning& s) const {
        out["path"] = json::or_null(s.path);
        out["reason"] = s.reason;
    }
    void operator()(const Starting& s) const {
        out["program"] = s.program;
        out["pid"] = json::or_null(s.pid);
        out["since"] = s.since;
    }
    void operator()(const Unreachable& s) const {
        out["endpoint"] = s.endpoint;
        out["process"] = s.process;
        out["reason"] = s.reason;
    }
    void operator()(const Misconfigured& s) const {
        out["endpoint"] = s.endpoint;
        out["address"] = s.address;
        out["reason"] = s.reason;
    }
    void operator()(const ModelMissing& s) const {
        out["model"] = s.model;
        out["available"] = s.available;
    }
    void operator()(const Downloading& s) const {
        out["model"] = s.model;
        out["status"] = s.status;
        out["completedBytes"] = s.completed_bytes;
        out["totalBytes"] = s.total_bytes;
    }
    void operator()(const Loading& s) const { out["model"] = s.model; }
    void operator()(const Ready& s) const { out["model"] = s.model; }
    void operator()(const Generating& s) const { out["model"] = s.model; }
    void operator()(const Failed& s) const {
        out["model"] = s.model;
        out["message"] = s.message;
    }
};

// Rule 1: nothing answers at the endpoint.
RuntimeState silent_state(const StartFacts& f, const std::optional<StartedRuntime>& started) {
    const std::string& reason = f.status.reason;
    // Tested before the processes and the port, because a server that was just launched may
    // already be running or hold the port without answering yet; the later rules would call that
    // unreachable or misconfigured.
    if (started) return Starting{started->program, started->pid, started->started_at};
    // An empty snapshot says nothing about processes, nor about who holds the port.
    if (f.processes.scanned) {
        if (f.processes.running) return Unreachable{f.endpoint, f.processes.processes, reason};
        // Reached only when the scan saw no server process, which is why an accepted connection is
        // put down to another program.
        if (f.probe.resolved && f.probe.accepted)
            return Misconfigured{f.endpoint, f.probe.address.value_or(""), reason};
    }
    if (f.executable.found) return NotRunning{f.executable.path, reason};
    // The searched places travel with the state so that the texts can count and list them.
    return NotInstalled{f.executable.searched, reason};
}

}  // namespace

std::string_view state_tag(const RuntimeState& state) {
    return std::visit(Tag{}, state);
}

void to_json(ordered_json& out, const RuntimeState& state) {
    // Assigning a fresh object drops whatever `out` held, and setting the tag before the visit
    // puts "state" ahead of the payload keys.
    out = ordered_json::object();
    out["state"] = state_tag(state);
    std::visit(Payload{out}, state);
}

RuntimeState derive_state(const StartFacts& facts, std::string_view reasoning_model,
                          const std::optional<StartedRuntime>& started,
                          const std::optional<RuntimeActivity>& activity) {
    if (facts.status.kind == RuntimeStatus::Kind::Unavailable) return silent_state(facts, started);
    // `RuntimeActivity` and `RuntimeState` are different variant types, so the held alternative is
    // taken out and copied into the wider one.
    if (activity) return std::visit([](const auto& a) -> RuntimeState { return a; }, *activity);
    const std::string model(reasoning_model);
    if (reasoning::ollama::is_installed(facts.status.available, model)) return Ready{model};
    return ModelMissing{model, facts.status.available};
}

}  // namespace kyv::runtime::state
