// The two job threads the model commands start: the install thread downloads
// a model through the server's pull and writes its progress into its job; the
// test thread asks a model for one short sentence. Each runs one operation,
// ends its job with one `finish` and returns; nobody joins it.
//
// `start_job_thread` starts one of them. When no thread can be started, the
// job is ended FAILED at once instead of staying RUNNING (and blocking its
// model) for the rest of the process.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "models/jobs.hpp"
#include "models/transport.hpp"
#include "util/result.hpp"

namespace kyv::models::job_threads {

using TransportHandle = std::shared_ptr<const transport::ModelTransport>;

// The test's prompt and token budget.
inline constexpr std::string_view kTestPrompt =
    "Reply with one short sentence confirming you are running.";
inline constexpr std::uint32_t kTestMaxTokens = 48;
// The error of an install whose download stopped though nobody asked.
inline constexpr std::string_view kStoppedUnasked = "The download stopped before it finished.";

// How a job's thread is started: named, detached. Throws std::system_error
// when the system has no thread to give.
using ThreadStarter = std::function<void(std::string name, std::function<void()> body)>;
// util::spawn_named, detached.
ThreadStarter detached_threads();

// The `finish` arguments of an ended install.
struct InstallEnd {
    jobs::ModelJobPhase phase;
    std::string status;
    std::optional<std::string> error;
    bool operator==(const InstallEnd&) const = default;
};

// An install's end from how its pull ended and whether a stop was requested:
// a finished pull is DONE "installed" either way; otherwise a requested stop
// is CANCELLED "stopped" (any error dropped), else FAILED "failed" with the
// pull's error (or the stopped-unasked text).
InstallEnd install_end(const Result<transport::PullOutcome>& pulled, const std::stop_token& stop);

// The pull's sink for one install job: stop once a stop is requested (or on
// an error event), else write each progress event into the job and go on.
// Returns true to stop, as `transport::PullSink` does.
bool pull_progress(jobs::JobRegistry& registry, std::string_view job_id,
                   const std::stop_token& stop, const transport::PullProgress& event);

// The bodies of the two threads, the job first.
void run_install(const std::string& job_id, const std::string& model,
                 const TransportHandle& transport, const jobs::RegistryHandle& registry,
                 const std::stop_token& stop);
void run_test(const std::string& job_id, const std::string& model, const TransportHandle& transport,
              const jobs::RegistryHandle& registry);

// Starts `body` for the job through `start`; when that throws, ends the job
// FAILED with the reason.
void start_job_thread(const ThreadStarter& start, jobs::JobRegistry& registry,
                      const std::string& job_id, std::string name, std::function<void()> body);

}  // namespace kyv::models::job_threads
