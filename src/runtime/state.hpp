// Where the local model server stands, in one word with its data, and the
// routine that derives it from the facts the setup gathers.
//
// `derive_state` applies the first rule that holds:
//   1. the quick status is UNAVAILABLE:
//      a recent start by Kyv            -> STARTING (whatever else is seen);
//      a scan that listed processes:
//        a server process runs          -> UNREACHABLE,
//        something took the port        -> MISCONFIGURED;
//      the executable was found         -> NOT_RUNNING;
//      otherwise                        -> NOT_INSTALLED;
//   2. it answers and a model job is active -> DOWNLOADING, LOADING,
//      GENERATING or FAILED from that activity;
//   3. otherwise READY when the configured reasoning model is installed, else
//      MODEL_MISSING.
// The readiness report passes no activity, so it never shows the four
// job states; the models overview passes one built from its jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/records.hpp"
#include "runtime/start.hpp"

namespace kyv::runtime::state {

// The variants, in declaration order. `reason` is always the quick status's
// UNAVAILABLE reason.
struct NotInstalled {
    std::vector<std::string> searched;
    std::string reason;
};
struct NotRunning {
    std::optional<std::string> path;
    std::string reason;
};
struct Starting {
    std::string program;
    std::optional<std::uint32_t> pid;
    std::int64_t since = 0;  // ms since the epoch
};
struct Unreachable {
    std::string endpoint;
    std::vector<std::string> process;
    std::string reason;
};
struct Misconfigured {
    std::string endpoint;
    std::string address;
    std::string reason;
};
struct ModelMissing {
    std::string model;
    std::vector<std::string> available;
};
struct Downloading {
    std::string model;
    std::string status;
    std::uint64_t completed_bytes = 0;
    std::uint64_t total_bytes = 0;
};
struct Loading {
    std::string model;
};
struct Ready {
    std::string model;
};
struct Generating {
    std::string model;
};
struct Failed {
    std::string model;
    std::string message;
};

using RuntimeState = std::variant<NotInstalled, NotRunning, Starting, Unreachable, Misconfigured,
                                  ModelMissing, Downloading, Loading, Ready, Generating, Failed>;

// The variant's word ("NOT_INSTALLED", ...), also the guidance's "state".
std::string_view state_tag(const RuntimeState& state);
// {"state": <tag>, payload keys in order}.
void to_json(nlohmann::ordered_json& out, const RuntimeState& state);

// What the model jobs are doing, when the caller knows.
using RuntimeActivity = std::variant<Downloading, Loading, Generating, Failed>;

// The state for what was seen at the endpoint (`facts`: the quick status, the
// executable, the processes, the probe), the configured reasoning model, the
// record of Kyv's last start (only while inside its window) and what the model
// jobs are doing.
RuntimeState derive_state(const StartFacts& facts, std::string_view reasoning_model,
                          const std::optional<StartedRuntime>& started,
                          const std::optional<RuntimeActivity>& activity = std::nullopt);

}  // namespace kyv::runtime::state
