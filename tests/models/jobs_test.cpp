// The job registry: ids, phases that change once, pruning, cancel flags, the
// one-operation-per-model rule under contention, and the broken registry.
#include "models/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <variant>
#include <vector>

namespace kyv::models::jobs {
namespace {

// A registry whose clock the test sets.
struct ClockedRegistry {
    // Declared before the registry because the registry's initializer copies it. The clock lambda
    // holds its own shared copy, so the counter lives as long as the clock that reads it.
    std::shared_ptr<std::atomic<std::int64_t>> now =
        std::make_shared<std::atomic<std::int64_t>>(1000);
    JobRegistry registry{[n = now] { return n->load(); }};
};

std::string job_json(const ModelJob& job) {
    return nlohmann::ordered_json(job).dump();
}

// One counter serves all kinds, so an id alone identifies a job.
TEST(JobRegistry, IdsCountFromOneWhateverTheKind) {
    JobRegistry registry;
    EXPECT_EQ(registry.create(ModelJobKind::Remove, "a", "removing").id, "job-1");
    EXPECT_EQ(registry.create(ModelJobKind::Install, "b", "starting").id, "job-2");
    EXPECT_EQ(registry.create(ModelJobKind::Test, "c", "asking").id, "job-3");
}

TEST(JobRegistry, JobJsonFromCreationToATestAnswer) {
    ClockedRegistry r;
    const auto created =
        r.registry.create(ModelJobKind::Test, "qwen3:4b", std::string(kTestAsking));
    // While the job runs, endedAt, error and result are present as null, not left out.
    EXPECT_EQ(job_json(*r.registry.get(created.id)),
              R"({"id":"job-1","kind":"TEST","model":"qwen3:4b","phase":"RUNNING",)"
              R"("status":"asking the model to say something","completedBytes":0,"totalBytes":0,)"
              R"("startedAt":1000,"updatedAt":1000,"endedAt":null,"error":null,"result":null})");

    reasoning::GenerationResult answer;
    answer.text = "I am running.";
    answer.model = "qwen3:4b";
    answer.prompt_tokens = 12;
    answer.completion_tokens = 5;
    answer.load_seconds = 0.5;
    answer.generation_seconds = 0.25;
    answer.tokens_per_second = 20;
    // Moving the clock from 1000 to 2500 shows which times finish() writes: updatedAt and endedAt
    // become 2500, startedAt stays 1000.
    r.now->store(2500);
    r.registry.finish(created.id, ModelJobPhase::Done, std::string(kAnswered), std::nullopt,
                      answer);
    EXPECT_EQ(
        job_json(*r.registry.get(created.id)),
        R"({"id":"job-1","kind":"TEST","model":"qwen3:4b","phase":"DONE","status":"answered",)"
        R"("completedBytes":0,"totalBytes":0,"startedAt":1000,"updatedAt":2500,"endedAt":2500,)"
        R"("error":null,"result":{"model":"qwen3:4b","text":"I am running.","promptTokens":12,)"
        R"("completionTokens":5,"loadSeconds":0.5,"generationSeconds":0.25,"tokensPerSecond":20.0}})");
}

// The clock moves before each step that matters, so a stored time tells which call wrote it.
TEST(JobRegistry, FirstFinishWinsAndProgressStopsWithIt) {
    ClockedRegistry r;
    const auto id = r.registry.create(ModelJobKind::Install, "m", "starting").id;

    r.now->store(2000);
    r.registry.progress(id, "pulling abc", 10, 100);
    r.now->store(3000);
    r.registry.progress(id, "verifying", 0, 0);  // a total of 0 keeps the byte counts
    auto job = *r.registry.get(id);
    EXPECT_EQ(job.status, "verifying");
    EXPECT_EQ(job.completed_bytes, 10U);
    EXPECT_EQ(job.total_bytes, 100U);
    EXPECT_EQ(job.updated_at, 3000);

    r.now->store(4000);
    r.registry.finish(id, ModelJobPhase::Failed, "failed", "no room");
    // Both calls below come after the job has ended and must change nothing: the phase stays
    // FAILED, the bytes stay at 10 rather than 50, and both times stay at 4000 rather than 5000.
    r.now->store(5000);
    r.registry.finish(id, ModelJobPhase::Done, "installed");
    r.registry.progress(id, "pulling again", 50, 100);
    job = *r.registry.get(id);
    EXPECT_EQ(job.phase, ModelJobPhase::Failed);
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.error, "no room");
    EXPECT_EQ(job.completed_bytes, 10U);
    EXPECT_EQ(job.ended_at, 4000);
    EXPECT_EQ(job.updated_at, 4000);
}

// Cancelling only raises the stop flag; the phase and the status stay as they are until finish()
// is called.
TEST(JobRegistry, CancelStopsARunningJobOnly) {
    JobRegistry registry;
    const auto test = registry.create(ModelJobKind::Test, "m", "asking");
    const auto done = registry.create(ModelJobKind::Remove, "n", "removing");
    registry.finish(done.id, ModelJobPhase::Done, "removed");

    EXPECT_TRUE(registry.cancel(test.id));
    EXPECT_TRUE(registry.cancel(test.id));  // already asked: still true
    // The token was handed out by create() before the cancel, yet it sees the request, because it
    // shares its stop state with the registry's job.
    EXPECT_TRUE(test.stop.stop_requested());
    EXPECT_EQ(registry.get(test.id)->phase, ModelJobPhase::Running);  // the job's thread decides
    EXPECT_EQ(registry.get(test.id)->status, "asking");

    // False covers both a job that has ended and an unknown id. For the ended job the flag must
    // stay down too.
    EXPECT_FALSE(registry.cancel(done.id));
    EXPECT_FALSE(done.stop.stop_requested());
    EXPECT_FALSE(registry.cancel("job-99"));

    registry.finish(test.id, ModelJobPhase::Done, "answered");  // a cancelled test still ends DONE
    EXPECT_EQ(registry.get(test.id)->phase, ModelJobPhase::Done);
}

// job-1 keeps running while job-2 to job-26 finish. That makes 25 finished jobs, one over the
// limit, so job-2 is dropped and 24 finished plus 1 running leave 25.
TEST(JobRegistry, KeepsTwentyFourFinishedAndEveryRunningJob) {
    JobRegistry registry;
    const auto running = registry.create(ModelJobKind::Install, "old", "starting").id;
    std::vector<std::string> finished;
    for (int i = 0; i < 25; ++i) {
        finished.push_back(
            registry.create(ModelJobKind::Remove, "m" + std::to_string(i), "removing").id);
        registry.finish(finished.back(), ModelJobPhase::Done, "removed");
    }
    const auto jobs = registry.snapshot();
    ASSERT_EQ(jobs.size(), 25U);
    EXPECT_EQ(jobs.front().id, "job-26");  // newest first
    // Newest first, index 23 is job 26 - 23 = 3, the oldest finished job still kept.
    EXPECT_EQ(jobs[23].id, "job-3");
    // The running job is older than the one that was dropped, but running jobs do not count
    // towards the limit.
    EXPECT_EQ(jobs.back().id, running);
    EXPECT_FALSE(registry.get(finished.front()));  // job-2, the oldest finished, went
}

TEST(JobRegistry, SnapshotOrderFollowsNumbersNotIdText) {
    JobRegistry registry;
    // create() does not check whether the model is busy, so eleven jobs can run for "m" at once;
    // none has finished, so none is pruned.
    for (int i = 0; i < 11; ++i) registry.create(ModelJobKind::Test, "m", "asking");
    const auto jobs = registry.snapshot();
    ASSERT_EQ(jobs.size(), 11U);
    // Sorted as text in descending order, "job-9" would come before "job-11" and "job-10".
    EXPECT_EQ(jobs[0].id, "job-11");
    EXPECT_EQ(jobs[1].id, "job-10");
    EXPECT_EQ(jobs[2].id, "job-9");
}

TEST(JobRegistry, CheckIdleFindsTheNewestRunningJobOfExactlyThatName) {
    JobRegistry registry;
    const auto ended = registry.create(ModelJobKind::Install, "qwen3", "starting").id;
    registry.finish(ended, ModelJobPhase::Failed, "failed", "x");
    EXPECT_FALSE(registry.check_idle("qwen3"));  // only a finished job

    // Two running jobs for one model are possible here because create(), unlike start_if_idle(),
    // does not refuse the second. The newer one must be returned.
    registry.create(ModelJobKind::Install, "qwen3", "starting");
    const auto newer = registry.create(ModelJobKind::Test, "qwen3", "asking").id;
    EXPECT_EQ(registry.check_idle("qwen3")->id, newer);
    EXPECT_FALSE(registry.check_idle("qwen3:8b"));  // no tag rule
    // Upper and lower case are told apart as well.
    EXPECT_FALSE(registry.check_idle("QWEN3"));
}

TEST(JobRegistry, SixteenThreadsRacingForOneModelGetOneJob) {
    JobRegistry registry;
    constexpr int kThreads = 16;
    // Holds each thread until all 16 have arrived, so that the calls below overlap as closely as
    // possible.
    std::latch go(kThreads);
    std::atomic<int> created = 0;
    std::atomic<int> refused = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            // Checking for a running job and creating one have to be a single step. Were they
            // separate, two threads could both find the model idle and both create a job.
            const auto outcome =
                registry.start_if_idle(ModelJobKind::Install, "qwen3:14b", "starting");
            if (std::holds_alternative<CreatedJob>(outcome)) {
                ++created;
            } else {
                // A refused caller gets the job that is in the way, here the winner's, with the
                // status it was started with.
                EXPECT_EQ(std::get<ModelJob>(outcome).status, "starting");
                ++refused;
            }
        });
    }
    // Destroying a jthread joins it, so both counters are final before they are read.
    threads.clear();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, kThreads - 1);
    EXPECT_EQ(registry.snapshot().size(), 1U);
    EXPECT_EQ(registry.snapshot().front().id, "job-1");  // refusals take no number
}

// After mark_broken() callers still get usable jobs with fresh ids, but lookups find nothing, not
// even jobs created earlier.
TEST(JobRegistry, ABrokenRegistryKeepsAndFindsNothing) {
    JobRegistry registry;
    const auto before = registry.create(ModelJobKind::Install, "m", "starting");
    registry.mark_broken();
    const auto after = registry.create(ModelJobKind::Install, "m", "starting");
    // The counter goes on from job-1, so ids stay unique even though the job is not kept.
    EXPECT_EQ(after.id, "job-2");
    EXPECT_FALSE(after.stop.stop_requested());
    EXPECT_FALSE(registry.get(before.id));
    EXPECT_FALSE(registry.get(after.id));
    EXPECT_TRUE(registry.snapshot().empty());
    EXPECT_FALSE(registry.check_idle("m"));
    EXPECT_FALSE(registry.cancel(before.id));
    // With no running job to be found, start_if_idle() has nothing to refuse for, so the
    // one-job-per-model rule no longer holds: "m" has been given out twice already.
    EXPECT_TRUE(std::holds_alternative<CreatedJob>(
        registry.start_if_idle(ModelJobKind::Test, "m", "asking")));
}

}  // namespace
}  // namespace kyv::models::jobs
