// The install and test jobs against the fake model server: progress into the
// job until success, cancelling, how an install ends, a thread that cannot
// start.
#include "models/job_threads.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <system_error>
#include <thread>

#include "fixtures/fake_model_server.hpp"
#include "fixtures/wait.hpp"

namespace kyv::models::job_threads {
namespace {

using jobs::ModelJob;
using jobs::ModelJobPhase;
using testing::FakeModelServer;
using testing::Reply;
using transport::PullOutcome;

// Polls the registry until the job has the status `status` or has left
// RUNNING; throws when it vanishes or the wait runs out.
ModelJob wait_for_status(const jobs::JobRegistry& registry, const std::string& id,
                         std::optional<std::string_view> status) {
    // The lambda overwrites this through its reference capture, so the snapshot that ended the
    // wait is the one returned; no second read can show a later state.
    std::optional<ModelJob> seen;
    testing::wait_until(
        [&] {
            seen = registry.get(id);
            if (!seen) throw std::runtime_error("job " + id + " vanished");
            // An empty optional compares unequal to every string, so with std::nullopt only the
            // phase can end the wait. Leaving RUNNING ends it for a named status too, which keeps
            // a job that fails early from being waited on until the time runs out.
            return seen->status == status || seen->phase != ModelJobPhase::Running;
        },
        "job " + id + " to end");
    return *seen;
}

// Callers still have to check the phase, since DONE, FAILED and CANCELLED all end this wait.
ModelJob wait_until_ended(const jobs::JobRegistry& registry, const std::string& id) {
    return wait_for_status(registry, id, std::nullopt);
}

std::string dump(const ModelJob& job) {
    return nlohmann::ordered_json(job).dump();
}

// The server comes first among the members because the transport is built from its endpoint, and
// members are destroyed in reverse order. A test can replace the starter before it calls install()
// or test().
class JobThreads : public ::testing::Test {
  protected:
    // A new job and its thread, as the install command starts them.
    ModelJob install(const std::string& model) {
        const auto job = registry->create(jobs::ModelJobKind::Install, model, "starting");
        // The job's body captures the id, the model name and the handles by value, because it can
        // still be running after this function has returned. The stop token goes along so that a
        // cancel in the registry reaches the pull.
        start_job_thread(start, *registry, job.id, "model-install",
                         [id = job.id, model, t = transport, r = registry, s = job.stop] {
                             run_install(id, model, t, r, s);
                         });
        // Read again from the registry, not returned from create(): if the thread could not start,
        // the job is already FAILED here, and the copy from create() would not show that.
        return *registry->get(job.id);
    }
    ModelJob test(const std::string& model) {
        const auto job =
            registry->create(jobs::ModelJobKind::Test, model, "asking the model to say something");
        // Unlike run_install, run_test takes no stop token, so a cancel request is not passed to
        // it.
        start_job_thread(
            start, *registry, job.id, "model-test",
            [id = job.id, model, t = transport, r = registry] { run_test(id, model, t, r); });
        return *registry->get(job.id);
    }

    FakeModelServer server;
    TransportHandle transport = transport::new_transport(server.endpoint());
    // A clock stuck at 7 makes startedAt, updatedAt and endedAt predictable in the expected JSON.
    jobs::RegistryHandle registry = std::make_shared<jobs::JobRegistry>([] { return 7; });
    ThreadStarter start = detached_threads();
};

// The pull's outcome is looked at together with the stop token: a finished pull is installed
// either way, while a stopped or failed one counts as cancelled only if a stop was requested.
TEST(InstallEnd, FromHowThePullEndedAndWhetherAStopWasRequested) {
    const Result<PullOutcome> finished = PullOutcome::Finished;
    const Result<PullOutcome> stopped = PullOutcome::Stopped;
    const Result<PullOutcome> error = fail("The runtime refused the download (HTTP 500)");
    const InstallEnd installed{ModelJobPhase::Done, "installed", std::nullopt};
    const InstallEnd cancelled{ModelJobPhase::Cancelled, "stopped", std::nullopt};
    std::stop_source asked;
    asked.request_stop();
    const std::stop_token stop = asked.get_token();
    // The source is a temporary and is gone after this statement, so no stop can ever be requested
    // through this token.
    const std::stop_token no_stop = std::stop_source().get_token();
    // A stop that arrives once the pull has finished does not turn the install into a cancelled
    // one.
    EXPECT_EQ(install_end(finished, stop), installed);
    EXPECT_EQ(install_end(finished, no_stop), installed);
    EXPECT_EQ(install_end(stopped, stop), cancelled);
    EXPECT_EQ(
        install_end(stopped, no_stop),
        (InstallEnd{ModelJobPhase::Failed, "failed", "The download stopped before it finished."}));
    // With a stop requested the transport's error text is dropped: the expected value has no error
    // at all.
    EXPECT_EQ(install_end(error, stop), cancelled);
    EXPECT_EQ(install_end(error, no_stop),
              (InstallEnd{ModelJobPhase::Failed, "failed",
                          "The runtime refused the download (HTTP 500)"}));
}

TEST_F(JobThreads, InstallWritesProgressIntoTheJobUntilSuccess) {
    // Only the second line carries byte counts. The two after it have none, so the job must still
    // show 400 of 1000 at the end; success does not raise completedBytes to the total.
    server.script(
        "POST", "/api/pull",
        Reply::ndjson({R"({"status":"pulling manifest"})",
                       R"({"status":"pulling 0123","completed":400,"total":1000})",
                       R"({"status":"verifying sha256 digest"})", R"({"status":"success"})"}));
    const auto job = install("qwen3:0.6b");
    EXPECT_EQ(
        dump(wait_until_ended(*registry, job.id)),
        R"({"id":"job-1","kind":"INSTALL","model":"qwen3:0.6b","phase":"DONE","status":"installed",)"
        R"("completedBytes":400,"totalBytes":1000,"startedAt":7,"updatedAt":7,"endedAt":7,)"
        R"("error":null,"result":null})");
    // The model name is sent under both keys, "model" and "name".
    EXPECT_EQ(server.requests().back().body,
              R"({"model":"qwen3:0.6b","name":"qwen3:0.6b","stream":true})");
}

TEST_F(JobThreads, CancelStopsARunningInstall) {
    // An endless download: the job ends only because it is cancelled.
    server.script("POST", "/api/pull",
                  Reply::ndjson({R"({"status":"pulling 0123","completed":1,"total":9})"})
                      .with_piece_delay(std::chrono::milliseconds(2))
                      .repeated(1'000'000));
    const auto job = install("qwen3:14b");
    EXPECT_EQ(job.status, "starting");
    // Seeing this status proves that the pull is delivering progress before the cancel is sent.
    // The phase is checked as well because the wait also returns when the job has ended.
    EXPECT_EQ(wait_for_status(*registry, job.id, "pulling 0123").phase, ModelJobPhase::Running);
    ASSERT_TRUE(registry->cancel(job.id));
    const auto ended = wait_until_ended(*registry, job.id);
    EXPECT_EQ(ended.phase, ModelJobPhase::Cancelled);
    EXPECT_EQ(ended.status, "stopped");
    EXPECT_EQ(ended.error, std::nullopt);
}

TEST_F(JobThreads, AFailedPullFailsTheJobWithTheTransportText) {
    // The error arrives as a line inside the stream, after a normal progress line, and its text
    // must reach the job unchanged.
    server.script("POST", "/api/pull",
                  Reply::ndjson({R"({"status":"pulling"})", R"({"error":"file does not exist"})"}));
    const auto job = install("nosuch:1b");
    const auto ended = wait_until_ended(*registry, job.id);
    EXPECT_EQ(ended.phase, ModelJobPhase::Failed);
    EXPECT_EQ(ended.status, "failed");
    EXPECT_EQ(ended.error, "file does not exist");
}

TEST_F(JobThreads, TestAsksForOneSentenceAndKeepsTheAnswer) {
    server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
    server.set_generated_text("I am running.");
    const auto job = test("qwen3:14b");
    EXPECT_EQ(job.status, "asking the model to say something");
    const auto ended = wait_until_ended(*registry, job.id);
    EXPECT_EQ(ended.phase, ModelJobPhase::Done);
    EXPECT_EQ(ended.status, "answered");
    ASSERT_TRUE(ended.result);
    EXPECT_EQ(ended.result->text, "I am running.");
    // Parsed before the second job starts, because a request made by that job would take its place
    // as the last one.
    const auto sent = nlohmann::json::parse(server.requests().back().body);
    EXPECT_EQ(sent["prompt"], "Reply with one short sentence confirming you are running.");
    EXPECT_EQ(sent["options"]["num_predict"], 48);

    // "ghost" is not among the installed models set above. Only a non-empty error is required, so
    // its wording stays free.
    const auto missing = wait_until_ended(*registry, test("ghost").id);
    EXPECT_EQ(missing.phase, ModelJobPhase::Failed);
    EXPECT_EQ(missing.result, std::nullopt);
    EXPECT_TRUE(missing.error && !missing.error->empty());
}

TEST_F(JobThreads, AJobWhoseThreadCannotStartEndsFailed) {
    // Throws in place of running the function it is given, with the error std::thread itself
    // raises when the system has no thread to spare.
    start = [](std::string, std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    // No wait is needed: the failure is recorded on the calling thread before install() returns.
    const auto job = install("qwen3:14b");
    EXPECT_EQ(job.phase, ModelJobPhase::Failed);
    EXPECT_EQ(job.status, "failed");
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // system's own error text after it open.
    EXPECT_EQ(job.error.value().rfind("Kyv could not start a thread for this job: ", 0), 0U)
        << *job.error;
    EXPECT_FALSE(registry->check_idle("qwen3:14b"));  // the model is not left blocked
    // The job's body never ran, so nothing connected to the server.
    EXPECT_EQ(server.connection_count(), 0U);
}

}  // namespace
}  // namespace kyv::models::job_threads
