// The readiness report of the first-run setup, and the body of the front-end
// command `setup_readiness`: is the local model server installed, running,
// answering at the configured loopback endpoint, does it hold the reasoning
// model, and if not, what should the operator do next.
//
// The command reads the runtime settings, gathers fresh facts (the quick
// status, the probe only when the server is silent, the executable search,
// the process scan, Kyv's last start while inside its window) and hands them
// to `assess_runtime`, which derives the state and builds four checks in the
// order RUNTIME, REASONING_MODEL, VISION_MODEL, ENDPOINT. Nothing is stored.
// The only rejection is a settings connection that cannot be opened; every
// runtime problem is a value in the report. One call blocks its task for up
// to the 4-second quick status plus the probe, the search and the scan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/managed_state.hpp"
#include "runtime/discovery.hpp"
#include "runtime/remedy.hpp"
#include "runtime/start.hpp"
#include "runtime/state.hpp"
#include "runtime/state_texts.hpp"
#include "settings/model_server.hpp"
#include "util/result.hpp"

namespace kyv::setup::commands {

enum class CheckId { Endpoint, Runtime, ReasoningModel, VisionModel };
enum class CheckState { Pass, Fail, Unknown };

// "ENDPOINT", "RUNTIME", "REASONING_MODEL", "VISION_MODEL".
std::string_view to_string(CheckId id);
// "PASS", "FAIL", "UNKNOWN".
std::string_view to_string(CheckState state);

// One line of the report.
struct ReadinessCheck {
    CheckId id = CheckId::Runtime;
    std::string title;
    CheckState state = CheckState::Unknown;
    bool required = false;  // must pass for the system to work
    std::string detail;
    std::optional<std::string> technical;
    std::optional<runtime::Remedy> remedy;
};
// {"id", "title", "state", "required", "detail", "technical", "remedy"}.
void to_json(nlohmann::ordered_json& out, const ReadinessCheck& check);

// What one report is made from.
struct ReadinessFacts {
    runtime::StartFacts seen;  // endpoint, quick status, executable, processes, probe
    std::string reasoning_model;
    std::string vision_model;
    std::optional<runtime::StartedRuntime> started;  // only while inside its window
    bool configured = false;                         // some runtime key is stored
    std::int64_t checked_at = 0;
};

// The reply of `setup_readiness`.
struct Readiness {
    bool ready = false;  // the quick status is READY
    std::string endpoint;
    std::string reasoning_model;
    std::string vision_model;
    bool loopback = false;  // is_local_endpoint(endpoint)
    bool configured = false;
    runtime::RuntimeBinary runtime_binary;
    runtime::state::RuntimeState state;
    std::string state_detail;
    runtime::state::Guidance guidance;
    std::vector<ReadinessCheck> checks;
    std::int64_t checked_at = 0;
};
// {"ready", "endpoint", "reasoningModel", "visionModel", "loopback",
//  "configured", "runtimeBinary", "state", "stateDetail", "guidance",
//  "checks", "checkedAt"}.
void to_json(nlohmann::ordered_json& out, const Readiness& readiness);

// The report's own test of "on this machine": trimmed, trailing "/" dropped,
// it begins with "http://127.0.0.1:", "http://localhost:" or "http://[::1]:",
// byte for byte. Narrower than the settings' loopback rule: no "https", no
// other case, and a port must be written.
bool is_local_endpoint(std::string_view endpoint);

// "Installed: a, b." / "Installed: a, b, c, d, and 2 more." / "Ollama has no
// models installed at all."
std::string installed_sentence(const std::vector<std::string>& available);

// The state, the four checks and the report's other values. Never fails.
Readiness assess_runtime(const ReadinessFacts& facts);

// Where the report's facts come from; tests narrow them.
struct ReadinessSources : runtime::DiscoverySources {
    // Kyv's last start when `now_ms` is inside its window.
    std::function<std::optional<runtime::StartedRuntime>(std::int64_t now_ms)> started =
        runtime::started_record_within_window;
};

// The report for these runtime settings.
Readiness readiness_for(const settings::RuntimeSettings& runtime,
                        const ReadinessSources& sources = {});

// The command: the runtime settings of the database at `db`, then
// readiness_for. Fails only with the settings open error.
Result<Readiness> setup_readiness(const command::DbPath& db);

}  // namespace kyv::setup::commands
