// The runtime activity of the model jobs.
#include "models/activity.hpp"

#include <algorithm>

#include "reasoning/ollama.hpp"
#include "util/checked.hpp"

namespace kyv::models::activity {

std::optional<RuntimeActivity> activity(const std::vector<jobs::ModelJob>& jobs,
                                        const std::vector<std::string>& loaded, std::int64_t now) {
    using namespace kyv::runtime::state;
    using namespace kyv::models::jobs;
    // Jobs come newest first, so this finds the newest one running.
    const auto running = std::ranges::find(jobs, ModelJobPhase::Running, &ModelJob::phase);
    if (running != jobs.end()) {
        switch (running->kind) {
            case ModelJobKind::Install:
                return Downloading{running->model, running->status, running->completed_bytes,
                                   running->total_bytes};
            case ModelJobKind::Remove:
                // A running removal shows nothing, and also hides an earlier failure, because the
                // code below is not reached.
                return std::nullopt;
            case ModelJobKind::Test: {
                // A loaded name "fills" the job's model by the tag rule.
                const bool in_memory = std::ranges::any_of(loaded, [&](const std::string& name) {
                    return reasoning::ollama::name_fills(name, running->model);
                });
                if (in_memory) return Generating{running->model};
                return Loading{running->model};
            }
        }
        return std::nullopt;
    }
    if (jobs.empty()) return std::nullopt;
    // Only the front job counts: a failure followed by a newer, finished job is no longer shown.
    const ModelJob& newest = jobs.front();
    if (newest.phase != ModelJobPhase::Failed) return std::nullopt;
    // With an end at 1000, the failure still shows at 301000 and is gone at 301001. A now before
    // the end gives a negative difference, which also shows it.
    if (util::saturating_sub(now, newest.ended_at.value_or(newest.updated_at)) > kFailedActivityMs)
        return std::nullopt;
    // The status stands in when the job recorded no error text.
    return Failed{newest.model, newest.error.value_or(newest.status)};
}

}  // namespace kyv::models::activity
