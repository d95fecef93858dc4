// The seven model commands through the dispatcher, against a real settings
// database and the fake model server, and the operations behind them on a
// registry of their own. The commands share the process-wide registry, so
// each test uses model names of its own, and no test leaves a failed job
// newest there (it would show in every later overview's state).
#include "models/commands.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "fixtures/command_harness.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/wait.hpp"
#include "settings/store.hpp"

namespace kyv::models::commands {
namespace {

using testing::FakeModelServer;
using testing::Reply;
using testing::show;

// Calls the model commands with JSON arguments while a fake server plays the model runtime and
// records the requests. The stored settings decide which endpoint and default models a command
// sees, so tests steer it by writing keys before the call. Install and test answer with a job that
// goes on in the background, which the tests then follow in the registry; removal answers once its
// job has ended. A second fixture calls the underlying operations with a private registry and a
// thread starter that does nothing, so that job states hold still.
class ModelCommands : public ::testing::Test {
  protected:
    ModelCommands() {
        server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}, {"llama3.1:8b", 5, "8B", "Q4_0"}});
        server.set_loaded({"qwen3:14b"});
        // Must come before any command, since the commands take the server's address from this
        // setting.
        store(settings::kEndpointKey, server.endpoint());
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and does not
        // compile in a constructor.
        EXPECT_TRUE(harness.handle().manage(command::DbPath{db.path()}));
    }

    // Opens a connection for each write and lets it go on return, so none stays open while a
    // command uses the database.
    void store(std::string_view key, const std::string& value) {
        auto conn = settings::open(db.path()).value();
        ASSERT_TRUE(settings::set(conn, key, value, 1));
    }

    std::string call(std::string command, nlohmann::json args = nlohmann::json::object()) {
        return show(harness.call(std::move(command), std::move(args)));
    }

    // The reply of a command that answers with a value, as JSON.
    nlohmann::json answer_of(std::string command, nlohmann::json args = nlohmann::json::object()) {
        const auto answer = harness.call(std::move(command), std::move(args));
        if (!answer) throw std::runtime_error(show(answer));
        // Plain json sorts members by key, so a test that depends on the order of the reply cannot
        // use this helper.
        return nlohmann::json(*answer);
    }

    // Polls the process-wide registry until the job has left RUNNING (null
    // when it is not there).
    static nlohmann::json wait_until_ended(const std::string& id) {
        // Lives outside the lambda so that the snapshot which ended the wait is the one returned,
        // without a second lookup.
        std::optional<jobs::ModelJob> job;
        testing::wait_until(
            [&] {
                job = jobs::registry()->get(id);
                return !job || job->phase != jobs::ModelJobPhase::Running;
            },
            "job " + id + " to end");
        // Goes through ordered_json, then to plain json, so that the result can be compared
        // directly with what answer_of returns.
        return job ? nlohmann::json(nlohmann::ordered_json(*job)) : nlohmann::json(nullptr);
    }

    // Members are destroyed in reverse order: the harness goes first, while the database and the
    // server its commands use still exist.
    FakeModelServer server;
    testing::SchemaDb db;
    testing::CommandHarness harness;
};

TEST_F(ModelCommands, NameRefusalsInEachCommandsWords) {
    // Eleven characters, well within the length limit, so the leading hyphen alone is the reason
    // for the refusal.
    const std::string bad = "-" + std::string(10, 'x');
    EXPECT_EQ(
        call("models_install", {{"model", " " + bad}}),
        "rejected `" + bad +
            "` is not a model name. Ollama names look like `family:tag`, for example `qwen3:14b`.");
    EXPECT_EQ(call("models_install", {{"model", "qwen 3"}}),
              "rejected `qwen 3` is not a model name. Ollama names look like `family:tag`, for "
              "example `qwen3:14b`.");
    EXPECT_EQ(call("models_test", {{"model", "qwen 3"}}), "rejected `qwen 3` is not a model name.");
    EXPECT_EQ(call("models_test", {{"model", bad}}), "rejected `" + bad + "` is not a model name.");
    EXPECT_EQ(call("models_remove", {{"model", std::string(129, 'a')}}),
              "rejected `" + std::string(129, 'a') + "` is not a model name.");
    EXPECT_EQ(call("models_set_default", {{"role", "vision"}, {"model", "qw\u00e9n"}}),
              "rejected `qw\u00e9n` is not a model name. Ollama names look like `family:tag`.");
    // The name is judged before the network is used, so none of the refusals opened a connection.
    EXPECT_EQ(server.connection_count(), 0U);
}

// The settings store never writes such an endpoint; a database written by
// other means can hold one.
TEST_F(ModelCommands, NonLoopbackEndpointIsRefusedAfterTheNameCheck) {
    // Changes the row behind the settings store's back. The UPDATE depends on the constructor
    // having stored an endpoint; without a row it would change nothing and still succeed.
    auto conn = db.connect();
    ASSERT_TRUE(conn.execute("UPDATE app_settings SET value = ?1 WHERE key = 'runtime.endpoint'",
                             {std::string("http://192.0.2.10:11434")}));
    const std::string refusal =
        "rejected The model runtime must be on this machine. http://192.0.2.10:11434 is not "
        "loopback, so Kyv will "
        "neither fetch a model from it nor send it a prompt.";
    EXPECT_EQ(call("models_install", {{"model", "loop:1b"}}), refusal);
    EXPECT_EQ(call("models_test", {{"model", "loop:1b"}}), refusal);
    EXPECT_EQ(call("models_remove", {{"model", "loop:1b"}}), refusal);
    // With both the name and the endpoint wrong, the name is reported. The 28 characters are the
    // length of the expected beginning.
    EXPECT_EQ(call("models_install", {{"model", "-x"}}).substr(0, 28),
              "rejected `-x` is not a model");
    // nullopt means the model is idle: the refused calls left no running job that would block a
    // later one.
    EXPECT_EQ(jobs::registry()->check_idle("loop:1b"), std::nullopt);
    // The overview still answers and reports the endpoint with loopback false, so the user can see
    // what is wrong.
    const auto overview = answer_of("models_overview");
    EXPECT_EQ(overview["endpoint"], "http://192.0.2.10:11434");
    EXPECT_EQ(overview["loopback"], false);
}

TEST_F(ModelCommands, RemovingAConfiguredDefaultIsRefused) {
    store(settings::kReasoningModelKey, "qwen3");  // a bare family: every tag is it
    store(settings::kVisionModelKey, "qwen3:8b");  // both: refused as the reasoning model
    EXPECT_EQ(call("models_remove", {{"model", "qwen3:8b"}}),
              "rejected qwen3:8b is the model Kyv currently thinks with, so removing it would "
              "leave Kyv unable to do "
              "that with nothing on screen to say why. Point `runtime.reasoning_model` at another "
              "model first \u2014 "
              "the Set as default control on any installed model does it \u2014 and then remove "
              "this one. (Kyv is not "
              "stopping you: `ollama rm qwen3:8b` in a terminal still works, and this guard only "
              "exists so it cannot "
              "happen by accident.)");
    // The reasoning model is still "qwen3", so llava:7b matches only the vision setting. The text
    // changes its verb and names the other key.
    store(settings::kVisionModelKey, "llava:7b");
    EXPECT_EQ(call("models_remove", {{"model", "llava:7b"}}),
              "rejected llava:7b is the model Kyv currently looks with, so removing it would leave "
              "Kyv unable to do "
              "that with nothing on screen to say why. Point `runtime.vision_model` at another "
              "model first \u2014 "
              "the Set as default control on any installed model does it \u2014 and then remove "
              "this one. (Kyv is not "
              "stopping you: `ollama rm llava:7b` in a terminal still works, and this guard only "
              "exists so it cannot "
              "happen by accident.)");
    // Another tag of a configured full name is not the default.
    server.set_installed({{"llava:13b", 8, "13B", "Q4_0"}});
    EXPECT_EQ(answer_of("models_remove", {{"model", "llava:13b"}})["phase"], "DONE");
    // The one request is the removal of llava:13b; the two refused removals never reached the
    // server.
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(ModelCommands, RemovingWaitsForTheServerAndAnAbsentModelIsAFailedJob) {
    // The command resolves even though the removal failed: the failure is in the job's phase and
    // error, not in a rejection. Callers have to look at the phase.
    const auto absent = answer_of("models_remove", {{"model", "absent:1b"}});
    EXPECT_EQ(absent["kind"], "REMOVE");
    EXPECT_EQ(absent["phase"], "FAILED");
    EXPECT_EQ(absent["status"], "failed");
    EXPECT_TRUE(absent["error"].is_string() && !absent["error"].get<std::string>().empty())
        << absent.dump();
    EXPECT_EQ(absent["result"], nullptr);

    // Last, so that the newest job of the process is not a failure.
    const auto removed = answer_of("models_remove", {{"model", "llama3.1:8b"}});
    EXPECT_EQ(removed["phase"], "DONE");
    EXPECT_EQ(removed["status"], "removed");
    EXPECT_EQ(removed["error"], nullptr);
    EXPECT_EQ(server.requests().back().method, "DELETE");
    // The body carries the name under both keys, "model" and "name".
    EXPECT_EQ(server.requests().back().body, R"({"model":"llama3.1:8b","name":"llama3.1:8b"})");
    // Two models were installed at the start, so exactly the named one is gone.
    ASSERT_EQ(server.installed().size(), 1U);
}

TEST_F(ModelCommands, InstallRunsUntilSuccessAndShowsInTheJobs) {
    // The blanks around the name are trimmed before the job is made, so the job and the request
    // both carry the clean name.
    const auto job = answer_of("models_install", {{"model", " cmd-install:1b "}});
    EXPECT_EQ(job["kind"], "INSTALL");
    EXPECT_EQ(job["model"], "cmd-install:1b");
    // The reply shows the job as it was created, so these values do not depend on how far the pull
    // has got.
    EXPECT_EQ(job["phase"], "RUNNING");
    EXPECT_EQ(job["status"], "starting");
    const auto ended = wait_until_ended(job["id"]);
    EXPECT_EQ(ended["phase"], "DONE");
    EXPECT_EQ(ended["status"], "installed");
    EXPECT_EQ(server.requests().back().body,
              R"({"model":"cmd-install:1b","name":"cmd-install:1b","stream":true})");
    const auto listed = answer_of("models_jobs");
    ASSERT_TRUE(listed.is_array());
    // The list starts with the newest job. Other tests share the registry, so only the front is
    // compared and not the size.
    EXPECT_EQ(listed.front(), ended);
}

TEST_F(ModelCommands, TestAsksTheModelAndKeepsItsAnswer) {
    const auto job = answer_of("models_test", {{"model", "qwen3:14b"}});
    EXPECT_EQ(job["kind"], "TEST");
    EXPECT_EQ(job["status"], "asking the model to say something");
    const auto ended = wait_until_ended(job["id"]);
    EXPECT_EQ(ended["phase"], "DONE");
    EXPECT_EQ(ended["status"], "answered");
    EXPECT_EQ(ended["result"]["text"], "Hello from the fake model.");
}

TEST_F(ModelCommands, CancelTakesOnlyARunningJob) {
    // A million pieces at 2 ms each would take about 2000 s, so the install cannot finish by
    // itself before the cancel arrives.
    server.script("POST", "/api/pull",
                  Reply::ndjson({R"({"status":"pulling 0123","completed":1,"total":9})"})
                      .with_piece_delay(std::chrono::milliseconds(2))
                      .repeated(1'000'000));
    const std::string id = answer_of("models_install", {{"model", "cmd-cancel:1b"}})["id"];
    // rfind with position 0 tests for a prefix. The rest is left out because the status in the
    // brackets depends on how far the pull has got.
    EXPECT_EQ(call("models_install", {{"model", "cmd-cancel:1b"}})
                  .rfind("rejected cmd-cancel:1b already has an operation in progress (", 0),
              0U);
    // The call only asks the job to stop and answers with it, hence the separate wait for the end.
    EXPECT_EQ(answer_of("models_cancel", {{"jobId", id}})["id"], id);
    const auto ended = wait_until_ended(id);
    EXPECT_EQ(ended["phase"], "CANCELLED");
    EXPECT_EQ(ended["status"], "stopped");
    // A stop on request is not a failure, so the job has its own phase and no error text.
    EXPECT_EQ(ended["error"], nullptr);
    // A job that has ended gets the same refusal as an id that names no job at all.
    EXPECT_EQ(call("models_cancel", {{"jobId", id}}),
              "rejected `" + id + "` is not a job that is still running.");
    // The id is taken as given, not trimmed.
    EXPECT_EQ(call("models_cancel", {{"jobId", " " + id}}),
              "rejected ` " + id + "` is not a job that is still running.");
    EXPECT_EQ(call("models_cancel", {{"jobId", "job-0"}}),
              "rejected `job-0` is not a job that is still running.");
}

TEST_F(ModelCommands, SetDefaultNormalisesTheRoleAndStoresTheModel) {
    // The role is trimmed and its case ignored. The model need not be installed: the setting is
    // stored, and the state then reports MODEL_MISSING with the names that are there.
    const auto overview =
        answer_of("models_set_default", {{"role", "  reasoning\t"}, {"model", " not-here:2b "}});
    EXPECT_EQ(overview["reasoningModel"], "not-here:2b");
    EXPECT_EQ(overview["reasoningModelIsDefault"], false);
    // No vision model was stored, so the built-in one applies and is marked as the default.
    EXPECT_EQ(overview["visionModelIsDefault"], true);
    EXPECT_EQ(overview["state"],
              nlohmann::json::parse(R"({"state":"MODEL_MISSING","model":"not-here:2b",)"
                                    R"("available":["qwen3:14b","llama3.1:8b"]})"));
    auto conn = db.connect();
    // Read back from the database, to show that the trimmed name was stored and not merely echoed
    // in the overview.
    EXPECT_EQ(settings::get(conn, settings::kReasoningModelKey), "not-here:2b");

    EXPECT_EQ(
        answer_of("models_set_default", {{"role", "Vision"}, {"model", "llava:7b"}})["visionModel"],
        "llava:7b");
    EXPECT_EQ(settings::get(conn, settings::kVisionModelKey), "llava:7b");

    // The role is checked before the name, and nothing is written after a refusal.
    EXPECT_EQ(call("models_set_default", {{"role", " painter "}, {"model", "-x"}}),
              "rejected `PAINTER` is not a role this build knows. It is REASONING or VISION.");
    EXPECT_EQ(call("models_set_default", {{"role", "vision"}, {"model", " "}}),
              "rejected `` is not a model name. Ollama names look like `family:tag`.");
    // The value from the last accepted call is still there.
    EXPECT_EQ(settings::get(conn, settings::kVisionModelKey), "llava:7b");
}

// Member order is the reply's, so the overview is serialised here as the
// command's wrapper does it.
TEST_F(ModelCommands, OverviewMembersInOrder) {
    const nlohmann::ordered_json overview = commands::overview(open_transport(db.path()));
    std::string keys;
    for (const auto& [key, value] : overview.items()) keys += key + " ";
    EXPECT_EQ(keys,
              "endpoint loopback state stateDetail stateTechnical guidance canStartRuntime remedy "
              "installed suggested "
              "catalogueCaveat reasoningModel visionModel reasoningModelIsDefault "
              "visionModelIsDefault jobs checkedAt ");
    EXPECT_EQ(overview["endpoint"], server.endpoint());
    EXPECT_EQ(overview["loopback"], true);
    // READY depends on the reasoning model; the vision model checked below is not installed and
    // does not spoil the state.
    EXPECT_EQ(overview["state"].dump(), R"({"state":"READY","model":"qwen3:14b"})");
    EXPECT_EQ(overview["canStartRuntime"], false);
    // With a server that answers there is nothing to repair, so the remedy is null and the runtime
    // cannot be started again.
    EXPECT_EQ(overview["remedy"], nullptr);
    EXPECT_EQ(overview["installed"].dump(),
              R"([{"name":"qwen3:14b","sizeBytes":9,"parameterSize":"14B","quantization":"Q4_K_M",)"
              R"("isReasoningDefault":true,"isVisionDefault":false,"loaded":true},)"
              R"({"name":"llama3.1:8b","sizeBytes":5,"parameterSize":"8B","quantization":"Q4_0",)"
              R"("isReasoningDefault":false,"isVisionDefault":false,"loaded":false}])");
    EXPECT_EQ(overview["suggested"].size(), 6U);
    EXPECT_EQ(overview["catalogueCaveat"], catalogue::kCatalogueCaveat);
    EXPECT_EQ(overview["reasoningModel"], "qwen3:14b");
    EXPECT_EQ(overview["visionModel"], "qwen2.5vl:7b");
    EXPECT_TRUE(overview["jobs"].is_array());
}

TEST_F(ModelCommands, OverviewOfAServerThatDoesNotAnswer) {
    testing::RefusingPort refusing;
    store(settings::kEndpointKey, refusing.endpoint());
    const auto overview = answer_of("models_overview");
    // A server out of reach does not reject the command; the list of installed models is just
    // empty.
    EXPECT_EQ(overview["installed"], nlohmann::json::array());
    // Which state it reports depends on what runs on the machine (tests running
    // beside this one start fake "ollama" processes); the states themselves are
    // derived from injected facts in the setup tests.
    EXPECT_NE(overview["state"]["state"], "READY");
    EXPECT_TRUE(overview["remedy"].is_object());
}

// A model command waiting on the server must not hold up the commands that
// run on the event loop (boot_health, kyv_cancel_stream, ...): the overview
// waits on the pool while the others answer.
TEST_F(ModelCommands, AServerThatHangsHoldsUpNoOtherCommand) {
    // Shared between this test and the scripted replies, which wait on it until the test opens it.
    auto gate = std::make_shared<testing::Gate>();
    // Both paths are held, so the overview hangs whichever of them it asks for first.
    for (const char* path : {"/api/tags", "/api/ps"})
        server.script("GET", path, Reply::json(R"({"models":[]})").held_before_piece(0, gate));
    auto overview = harness.start("models_overview");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline is part of the condition, so after ten seconds the loop ends normally and the
    // ASSERT below gives the clearer message.
    harness.run_until(
        [&] {
            return server.request_count("GET", "/api/tags") +
                           server.request_count("GET", "/api/ps") >
                       0 ||
                   std::chrono::steady_clock::now() > deadline;
        },
        "the overview's request");
    ASSERT_GT(server.request_count("GET", "/api/tags") + server.request_count("GET", "/api/ps"), 0U)
        << "the overview never reached the server";
    // Only the beginning is compared, nine characters, because the list holds whatever jobs other
    // tests have made.
    EXPECT_EQ(call("models_jobs").substr(0, 9), "resolved ");
    EXPECT_EQ(call("kyv_cancel_stream", {{"streamId", "none"}}), "resolved false");
    // A wait of zero seconds only asks whether the result is there. It has to happen before the
    // gate opens, when the overview can still not have finished.
    EXPECT_NE(overview.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the other commands waited for the overview";
    gate->open();
    // With the gate open the overview must complete, which shows that the held replies were all
    // that kept it waiting.
    EXPECT_EQ(overview.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(ModelSettings, AnUnreadableDatabaseGivesTheDefaults) {
    testing::TempDir dir;
    // The parent folder does not exist, so the database cannot be opened. The function returns
    // settings all the same, with every flag marking its value as a default.
    const auto loaded = load_settings(dir / "no-such-folder" / "kyv.db");
    EXPECT_EQ(loaded.reasoning_model, "qwen3:14b");
    EXPECT_EQ(loaded.vision_model, "qwen2.5vl:7b");
    EXPECT_TRUE(loaded.is_default && loaded.endpoint_is_default &&
                loaded.reasoning_model_is_default && loaded.vision_model_is_default &&
                loaded.cognition_mode_is_default);
}

// The operations on a registry of their own, whose job threads are never
// started, so a job stays RUNNING for as long as the test wants.
class ModelOperations : public ::testing::Test {
  protected:
    FakeModelServer server;
    testing::SchemaDb db;
    // Needs db and server declared above it, since it reads the path and the endpoint while being
    // built. The last member would start the job's thread; this one drops the work it is handed.
    ModelsContext context{db.path(), transport::new_transport(server.endpoint()),
                          std::make_shared<jobs::JobRegistry>(),
                          [](std::string, std::function<void()>) {}};
};

TEST_F(ModelOperations, SixteenInstallsOfOneModelStartOneJob) {
    constexpr int kCallers = 16;
    // Holds every thread until all sixteen have arrived, so that the installs really compete
    // between the busy check and the creation of the job.
    std::latch go(kCallers);
    // Sized in advance, so each thread writes only its own element and no lock is needed.
    std::vector<Result<jobs::ModelJob>> replies(kCallers);
    {
        // The inner block matters: a jthread joins when destroyed, so all replies are written
        // before the loop below reads them.
        std::vector<std::jthread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                go.arrive_and_wait();
                replies[i] = start_install(context, "qwen3:14b");
            });
        }
    }
    int started = 0;
    for (const auto& reply : replies) {
        if (reply) {
            ++started;
        } else {
            // The losers always read "starting" in the brackets, because no job thread runs to
            // move the winner's status on.
            EXPECT_EQ(reply.error(),
                      "qwen3:14b already has an operation in progress (starting). Wait for it, or "
                      "stop it first.");
        }
    }
    EXPECT_EQ(started, 1);
    // The registry agrees with the replies: the refused callers left no entry behind.
    EXPECT_EQ(context.registry->snapshot().size(), 1U);
    // Another tag of the same family is another model.
    EXPECT_TRUE(start_install(context, "qwen3:8b"));
}

TEST_F(ModelOperations, ABusyModelIsRefusedInEachOperationsWords) {
    const auto busy = context.registry->create(jobs::ModelJobKind::Install, "busy:1b", "starting");
    // Changes the status from "starting", so the refusals below prove that they quote the current
    // one.
    context.registry->progress(busy.id, "pulling 0123", 1, 9);
    // Only the install adds the advice to wait or stop the job; test and removal end after the
    // status.
    EXPECT_EQ(start_install(context, "busy:1b").error(),
              "busy:1b already has an operation in progress (pulling 0123). Wait for it, or stop "
              "it first.");
    EXPECT_EQ(start_test(context, "busy:1b").error(),
              "busy:1b already has an operation in progress (pulling 0123).");
    EXPECT_EQ(remove(context, "busy:1b").error(),
              "busy:1b already has an operation in progress (pulling 0123).");
    // The busy check comes before any contact with the server, for the removal as well.
    EXPECT_EQ(server.connection_count(), 0U);
}

TEST_F(ModelOperations, CancelAsksARunningJobAndLeavesItRunning) {
    const auto job = context.registry->create(jobs::ModelJobKind::Install, "slow:1b", "starting");
    const auto asked = cancel(context, job.id);
    ASSERT_TRUE(asked) << asked.error();
    // Cancelling only raises the stop request. The phase changes when the job's own thread notices
    // it, and here there is no such thread.
    EXPECT_EQ(asked->phase, jobs::ModelJobPhase::Running);
    // The job returned by create shares its stop state with the registry's entry, so the request
    // made by id is visible through this copy.
    EXPECT_TRUE(job.stop.stop_requested());
}

TEST_F(ModelOperations, ABrokenRegistryCannotRecordTheJob) {
    context.registry->mark_broken();
    // A registry that cannot be used comes back as an error value with the same text for both
    // operations, not as an exception.
    EXPECT_EQ(remove(context, "qwen3:8b").error(), "the job could not be recorded");
    EXPECT_EQ(server.requests().size(), 1U);  // the server was asked all the same
    EXPECT_EQ(start_install(context, "qwen3:8b").error(), "the job could not be recorded");
}

}  // namespace
}  // namespace kyv::models::commands
