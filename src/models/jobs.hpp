// The model job registry: every install, removal and test of a model is a job
// kept in memory by one process-wide registry, which the front end polls.
//
// Contract:
//  - a job is created RUNNING and leaves RUNNING exactly once: the first
//    `finish` wins, later ones and later `progress` calls change nothing;
//  - one operation per model: `start_if_idle` looks for a RUNNING job of the
//    same name (byte for byte) and creates the new job in the same critical
//    section, so two callers racing for one model cannot both get a job;
//  - at most 24 finished jobs are kept (the oldest go first); RUNNING jobs are
//    never dropped and do not count;
//  - ids are "job-N", N from a counter starting at 1, never reused;
//  - each job has a cancel flag shared with its install thread; `cancel` only
//    raises it, the job's own thread decides how the job ends;
//  - an exception thrown while the mutex is held marks the registry broken
//    for good: it then keeps nothing and finds nothing (callers reply "the job
//    could not be recorded").
// The mutex is held only for the step itself: no request, wait or thread
// start happens under it. Times come from the registry's clock (the system
// clock, or one a test injects).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "reasoning/generation.hpp"

namespace kyv::models::jobs {

enum class ModelJobKind { Install, Remove, Test };
enum class ModelJobPhase { Running, Done, Failed, Cancelled };

// "INSTALL", "REMOVE", "TEST"; "RUNNING", "DONE", "FAILED", "CANCELLED".
std::string_view to_string(ModelJobKind kind);
std::string_view to_string(ModelJobPhase phase);

// The status texts the system itself writes.
inline constexpr std::string_view kInstallStarting = "starting";
inline constexpr std::string_view kInstalled = "installed";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kRemoving = "removing";
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kTestAsking = "asking the model to say something";
inline constexpr std::string_view kAnswered = "answered";
inline constexpr std::string_view kFailed = "failed";

// How many finished jobs the registry keeps.
inline constexpr std::size_t kKeptFinished = 24;

// A job as the registry hands it out (a copy).
struct ModelJob {
    std::string id;
    ModelJobKind kind = ModelJobKind::Install;
    std::string model;
    ModelJobPhase phase = ModelJobPhase::Running;
    std::string status;
    std::uint64_t completed_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::int64_t started_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> ended_at;
    std::optional<std::string> error;
    std::optional<reasoning::GenerationResult> result;
};

// id, kind, model, phase, status, completedBytes, totalBytes, startedAt,
// updatedAt, endedAt, error, result (model first, then text, promptTokens,
// completionTokens, loadSeconds, generationSeconds, tokensPerSecond).
void to_json(nlohmann::ordered_json& out, const ModelJob& job);

// A new job's id and the token its thread watches for a stop.
struct CreatedJob {
    std::string id;
    std::stop_token stop;
};

// What `start_if_idle` found: the new job, or the RUNNING job that holds the
// model.
using StartedOrBusy = std::variant<CreatedJob, ModelJob>;

class JobRegistry {
  public:
    using Clock = std::function<std::int64_t()>;

    // `now` gives ms since the epoch (0 before 1970); util::now_ms by default.
    explicit JobRegistry(Clock now = {});

    JobRegistry(const JobRegistry&) = delete;
    JobRegistry& operator=(const JobRegistry&) = delete;

    // A new RUNNING job. When the registry is broken the id and a token are
    // still returned but nothing is kept.
    CreatedJob create(ModelJobKind kind, std::string model, std::string status);
    // check_idle and create as one step.
    StartedOrBusy start_if_idle(ModelJobKind kind, std::string model, std::string status);

    std::optional<ModelJob> get(std::string_view id) const;
    // Every job, newest (highest number) first.
    std::vector<ModelJob> snapshot() const;
    // The newest RUNNING job whose model equals `model` byte for byte.
    std::optional<ModelJob> check_idle(std::string_view model) const;

    // A RUNNING job's status text and updatedAt; the byte counts too when
    // `total` is not 0.
    void progress(std::string_view id, std::string status, std::uint64_t completed,
                  std::uint64_t total);
    // Ends a RUNNING job; nothing when it has ended already or is unknown.
    void finish(std::string_view id, ModelJobPhase phase, std::string status,
                std::optional<std::string> error = std::nullopt,
                std::optional<reasoning::GenerationResult> result = std::nullopt);
    // Requests a RUNNING job's stop; false for an ended or unknown job.
    bool cancel(std::string_view id);

    bool broken() const;
    // Marks the registry broken for good (what a failure under the mutex
    // does); tests use it to see how callers cope.
    void mark_broken();

  private:
    struct Entry {
        ModelJob job;
        std::uint64_t sequence = 0;
        std::stop_source stop;
    };

    CreatedJob create_locked(std::uint64_t sequence, ModelJobKind kind, std::string model,
                             std::string status);
    std::optional<ModelJob> find_running_locked(std::string_view model) const;
    void prune_locked();
    // Runs `step` under the mutex unless broken; an exception marks the
    // registry broken and gives `otherwise`.
    template <class T, class Step>
    T locked(T otherwise, Step step) const;

    Clock now_;
    std::atomic<std::uint64_t> next_sequence_{1};
    mutable std::mutex mutex_;
    mutable bool broken_ = false;                   // guarded by mutex_
    mutable std::map<std::string, Entry> entries_;  // guarded by mutex_
};

using RegistryHandle = std::shared_ptr<JobRegistry>;

// The process-wide registry, created by the first caller.
RegistryHandle registry();

}  // namespace kyv::models::jobs
