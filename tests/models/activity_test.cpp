// What the model jobs contribute to the runtime state: the first running job
// decides, and a failure shows for five minutes unless a newer job exists.
#include "models/activity.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kyv::models::jobs {
namespace {

ModelJob job(ModelJobKind kind, ModelJobPhase phase, std::string model) {
    ModelJob j;
    j.kind = kind;
    j.phase = phase;
    j.model = std::move(model);
    return j;
}

ModelJob failed(std::string model, std::optional<std::int64_t> ended_at,
                std::int64_t updated_at = 0) {
    ModelJob j = job(ModelJobKind::Install, ModelJobPhase::Failed, std::move(model));
    j.status = "failed";
    j.error = "pull model manifest: file does not exist";
    j.updated_at = updated_at;
    j.ended_at = ended_at;
    return j;
}

// The activity as the runtime state would show it, or "none".
std::string show(const std::vector<ModelJob>& jobs, std::int64_t now,
                 const std::vector<std::string>& loaded = {}) {
    const auto found = activity::activity(jobs, loaded, now);
    if (!found) return "none";
    const nlohmann::ordered_json out =
        std::visit([](const auto& a) { return runtime::state::RuntimeState(a); }, *found);
    return out.dump();
}

TEST(JobActivity, TheFirstRunningJobDecides) {
    ModelJob install = job(ModelJobKind::Install, ModelJobPhase::Running, "qwen3:8b");
    install.status = "pulling 0123";
    install.completed_bytes = 40;
    install.total_bytes = 100;
    const std::string downloading =
        R"({"state":"DOWNLOADING","model":"qwen3:8b","status":"pulling 0123","completedBytes":40,"totalBytes":100})";
    EXPECT_EQ(show({install, failed("qwen3:4b", 1'000)}, 1'000), downloading);

    // A running job further down still decides over a newer finished one.
    const ModelJob done = job(ModelJobKind::Test, ModelJobPhase::Done, "qwen3:14b");
    EXPECT_EQ(show({done, install}, 1'000), downloading);

    // A removal is no activity, even over an older running install.
    const ModelJob removal = job(ModelJobKind::Remove, ModelJobPhase::Running, "llama3.1:8b");
    EXPECT_EQ(show({removal, install}, 1'000), "none");
}

TEST(JobActivity, ATestGeneratesOnlyWhenItsModelIsLoaded) {
    const ModelJob test = job(ModelJobKind::Test, ModelJobPhase::Running, "qwen3");
    EXPECT_EQ(show({test}, 0, {"qwen3:14b"}), R"({"state":"GENERATING","model":"qwen3"})");
    EXPECT_EQ(show({test}, 0, {"qwen3"}), R"({"state":"GENERATING","model":"qwen3"})");
    // Neither another family that merely starts with the name nor nothing loaded.
    EXPECT_EQ(show({test}, 0, {"qwen3.5:1b"}), R"({"state":"LOADING","model":"qwen3"})");
    EXPECT_EQ(show({test}, 0), R"({"state":"LOADING","model":"qwen3"})");
}

TEST(JobActivity, AFailureShowsForFiveMinutes) {
    const std::int64_t end = 1'700'000'000'000;
    EXPECT_EQ(
        show({failed("qwen3:8b", end)}, end + 300'000),
        R"({"state":"FAILED","model":"qwen3:8b","message":"pull model manifest: file does not exist"})");
    EXPECT_EQ(show({failed("qwen3:8b", end)}, end + 300'001), "none");
    // Without an end time the last change counts; a clock that went back is within.
    EXPECT_NE(show({failed("qwen3:8b", std::nullopt, end)}, end + 300'000), "none");
    EXPECT_EQ(show({failed("qwen3:8b", std::nullopt, end)}, end + 300'001), "none");
    EXPECT_NE(show({failed("qwen3:8b", end)}, end - 5), "none");
    // The subtraction saturates instead of wrapping round to "just now".
    EXPECT_EQ(show({failed("qwen3:8b", std::numeric_limits<std::int64_t>::min())},
                   std::numeric_limits<std::int64_t>::max()),
              "none");
    EXPECT_NE(show({failed("qwen3:8b", std::numeric_limits<std::int64_t>::max())},
                   std::numeric_limits<std::int64_t>::min()),
              "none");
}

TEST(JobActivity, AFailureWithoutAnErrorShowsItsStatusAndANewerJobHidesIt) {
    ModelJob plain = failed("qwen3:8b", 10);
    plain.error.reset();
    EXPECT_EQ(show({plain}, 10), R"({"state":"FAILED","model":"qwen3:8b","message":"failed"})");

    const ModelJob done = job(ModelJobKind::Test, ModelJobPhase::Done, "qwen3:4b");
    EXPECT_EQ(show({done, failed("qwen3:8b", 10)}, 10), "none");
    EXPECT_EQ(show({}, 10), "none");
}

}  // namespace
}  // namespace kyv::models::jobs
