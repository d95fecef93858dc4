// What the model jobs contribute to the runtime state: the newest RUNNING job
// says what the server is busy with; with none running, a job that failed in
// the last five minutes is shown until any newer job exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/jobs.hpp"
#include "runtime/state.hpp"

namespace kyv::models::activity {

using RuntimeActivity = runtime::state::RuntimeActivity;

// How long a failed job still shows.
inline constexpr std::int64_t kFailedActivityMs = 300'000;

// The activity of `jobs` (newest first, as `snapshot` gives them), the names
// of the models loaded in memory and the time now (ms):
//  - the first RUNNING job decides: an install is Downloading, a test is
//    Generating when its model is loaded (the name, or the name and ":" and a
//    tag) and Loading otherwise, a removal is nothing;
//  - with none RUNNING, the newest job, when it FAILED at most 300000 ms ago
//    (by endedAt, else updatedAt; a clock that went back counts as within),
//    is Failed with its error (its status when it has none).
std::optional<RuntimeActivity> activity(const std::vector<jobs::ModelJob>& jobs,
                                        const std::vector<std::string>& loaded, std::int64_t now);

}  // namespace kyv::models::activity
