// The install and test job threads, and starting them.
#include "models/job_threads.hpp"

#include <exception>
#include <utility>

#include "util/thread.hpp"

namespace kyv::models::job_threads {

using jobs::ModelJobPhase;

// Runs install and test jobs on threads of their own and reports how they went through the job
// registry alone. An install passes each pull event to the progress sink, then works out its final
// phase from the pull's result and the stop token; a test makes one request and stores the answer
// or the error. The threads are detached, so a body must own, or share ownership of, whatever it
// uses.
ThreadStarter detached_threads() {
    return [](std::string name, std::function<void()> body) {
        util::spawn_named(std::move(name), std::move(body)).detach();
    };
}

InstallEnd install_end(const Result<transport::PullOutcome>& pulled, const std::stop_token& stop) {
    // Tested before the stop token, so a stop that arrives once the download is complete does not
    // turn it into a cancelled job.
    if (pulled && *pulled == transport::PullOutcome::Finished) {
        return {.phase = ModelJobPhase::Done, .status = std::string(jobs::kInstalled)};
    }
    if (stop.stop_requested())
        return {.phase = ModelJobPhase::Cancelled, .status = std::string(jobs::kStopped)};
    // A pull can return without an error and still not be finished; only then is the fixed text
    // used, as error() may be read only on a failed result.
    return {.phase = ModelJobPhase::Failed,
            .status = std::string(jobs::kFailed),
            .error = pulled ? std::string(kStoppedUnasked) : pulled.error()};
}

bool pull_progress(jobs::JobRegistry& registry, std::string_view job_id,
                   const std::stop_token& stop, const transport::PullProgress& event) {
    // Comes before the event is looked at, so no progress is written once a stop was requested.
    if (stop.stop_requested()) return true;
    switch (event.kind) {
        case transport::PullProgress::Kind::Progress:
            registry.progress(job_id, event.status, event.completed, event.total);
            return false;
        case transport::PullProgress::Kind::Done:
            return false;
        // The event's error is not written here; the final error is taken from the pull's own
        // result.
        case transport::PullProgress::Kind::Error:
            return true;
    }
    return true;
}

void run_install(const std::string& job_id, const std::string& model,
                 const TransportHandle& transport, const jobs::RegistryHandle& registry,
                 const std::stop_token& stop) {
    // The pull is not given the stop token, so a requested stop takes effect when the next event
    // reaches this sink.
    const auto pulled = transport->pull(model, [&](const transport::PullProgress& event) {
        return pull_progress(*registry, job_id, stop, event);
    });
    InstallEnd end = install_end(pulled, stop);
    registry->finish(job_id, end.phase, std::move(end.status), std::move(end.error));
}

void run_test(const std::string& job_id, const std::string& model, const TransportHandle& transport,
              const jobs::RegistryHandle& registry) {
    auto answer = transport->test_generate(model, kTestPrompt, kTestMaxTokens);
    if (answer) {
        registry->finish(job_id, ModelJobPhase::Done, std::string(jobs::kAnswered), std::nullopt,
                         std::move(*answer));
    } else {
        registry->finish(job_id, ModelJobPhase::Failed, std::string(jobs::kFailed),
                         std::move(answer.error()));
    }
}

void start_job_thread(const ThreadStarter& start, jobs::JobRegistry& registry,
                      const std::string& job_id, std::string name, std::function<void()> body) {
    // Without this catch the job would have no thread to finish it. Exceptions thrown inside a
    // body on its own thread do not arrive here.
    try {
        start(std::move(name), std::move(body));
    } catch (const std::exception& e) {
        registry.finish(job_id, ModelJobPhase::Failed, std::string(jobs::kFailed),
                        std::string("Kyv could not start a thread for this job: ") + e.what());
    }
}

}  // namespace kyv::models::job_threads
