// The reasoning command bodies against a real database holding the runtime
// settings and the fake model server.
#include "reasoning/commands.hpp"

#include <gtest/gtest.h>

#include "fixtures/command_harness.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/temp_db.hpp"
#include "reasoning/ollama.hpp"
#include "settings/store.hpp"

namespace kyv::reasoning::commands {
namespace {

using testing::FakeModelServer;
using testing::RefusingPort;
using testing::Reply;
using testing::SchemaDb;

// Each test gets a fresh server and database, joined only by the endpoint the constructor stores.
// The commands take just the database path, so they find the fake server by reading that setting,
// as they would a real runtime.
class ReasoningCommands : public ::testing::Test {
  protected:
    // The members are declared below but are built before this body runs, so both the server's
    // port and the database exist when the endpoint is stored.
    ReasoningCommands() {
        server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
        store(settings::kEndpointKey, server.endpoint());
    }

    // Opens its own connection for each write and lets it go on return, so a test can change a
    // setting between two commands. The ASSERT needs a function returning void, and on failure it
    // leaves only this helper, not the calling test.
    void store(std::string_view key, const std::string& value) {
        auto conn = settings::open(db.path()).value();
        ASSERT_TRUE(settings::set(conn, key, value, 1));
    }

    // Generates with these arguments and returns the body the server received.
    std::string sent_body(std::optional<std::string> model, std::optional<std::uint32_t> max_tokens,
                          std::optional<std::string> mode) {
        // A scripted reply answers one request, so it is set again for each call. Only the
        // response member is given, since these tests look at what was sent rather than at the
        // counters.
        server.script("POST", "/api/generate", Reply::json(R"({"response":"a"})"));
        const auto result = reasoning_generate(path(), "Hi", std::nullopt, std::move(model),
                                               max_tokens, std::move(mode));
        EXPECT_TRUE(result) << result.error();
        // The last request is the one just made, which lets one test call this helper many times
        // against the same server.
        return server.requests().back().body;
    }

    command::DbPath path() const { return {db.path()}; }

    FakeModelServer server;
    SchemaDb db;
};

// With no arguments the command sends 512 tokens and no think member. The odd temperature is the
// float 0.7F widened to double, and the members stand in alphabetical order, so a change of number
// type or JSON type would alter these bytes.
TEST_F(ReasoningCommands, GenerateSendsTheOptionsTheArgumentsAskFor) {
    EXPECT_EQ(
        sent_body({}, {}, {}),
        R"({"model":"qwen3:14b","options":{"num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":false})");
    // Deep mode doubles the budget, 3000 to 6000, and turns thinking on. The mode word is accepted
    // in lower case.
    EXPECT_EQ(
        sent_body({}, 3000, "deep"),
        R"({"model":"qwen3:14b","options":{"num_predict":6000,"temperature":0.699999988079071},"prompt":"Hi","stream":false,"think":true})");
    // Auto decides by the token budget: the default 512 is below its 1600 threshold, so thinking
    // is switched off explicitly rather than left out.
    EXPECT_EQ(
        sent_body({}, {}, "auto"),
        R"({"model":"qwen3:14b","options":{"num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":false,"think":false})");
    // A model argument of nothing but white space counts as absent and falls back to the default
    // model.
    EXPECT_EQ(
        sent_body("  \t", {}, {}),
        R"({"model":"qwen3:14b","options":{"num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":false})");
    // A model argument with any visible text goes out exactly as given, trailing blank included;
    // the blank check does not trim it.
    EXPECT_EQ(
        sent_body("llama3 ", {}, {}),
        R"({"model":"llama3 ","options":{"num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":false})");
    // The stored cognition mode is not consulted by the command.
    store(settings::kCognitionModeKey, "DEEP");
    EXPECT_EQ(
        sent_body({}, {}, {}),
        R"({"model":"qwen3:14b","options":{"num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":false})");
}

TEST_F(ReasoningCommands, GenerateRepliesWithTheResultInItsOrder) {
    server.set_generated_text("Hello there.");
    // An ordered_json keeps members in the order they were written, which is the order under test;
    // the plain json type would sort them. The rate follows from the server's counters: 7 tokens
    // in 0.35 seconds is 20 per second.
    const nlohmann::ordered_json reply =
        reasoning_generate(path(), "Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt)
            .value();
    EXPECT_EQ(
        reply.dump(),
        R"({"text":"Hello there.","model":"qwen3:14b","promptTokens":12,"completionTokens":7,)"
        R"("loadSeconds":0.005,"generationSeconds":0.35,"tokensPerSecond":20.0})");
}

TEST_F(ReasoningCommands, UnknownModeRejectsBeforeAnyRequest) {
    const auto result =
        reasoning_generate(path(), "Hi", std::nullopt, std::nullopt, std::nullopt, "turbo");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "`turbo` is not a cognition mode this build knows. Choose one of: QUICK, NORMAL, "
              "DEEP, AUTO.");
    // Counting connections rather than requests also catches a socket that was opened and then
    // left unused.
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(ReasoningCommands, ModelsAndStatus) {
    // This script covers only the first of the two calls below. The second falls back to the
    // installed list from the constructor, which also shows that the command asks the server anew
    // each time.
    server.script("GET", "/api/tags", Reply::json(R"({"models":[]})"));
    EXPECT_EQ(nlohmann::ordered_json(reasoning_models(path()).value()).dump(), "[]");
    EXPECT_EQ(
        nlohmann::ordered_json(reasoning_models(path()).value()).dump(),
        R"([{"name":"qwen3:14b","sizeBytes":9,"parameterSize":"14B","quantization":"Q4_K_M"}])");

    server.set_installed({{"llava:latest", 5, "7B", "Q4_0"}});
    EXPECT_EQ(nlohmann::ordered_json(reasoning_status(path(), std::nullopt)).dump(),
              R"({"status":"MODEL_MISSING","model":"qwen3:14b","available":["llava:latest"]})");
    // The model argument takes the place of the stored choice, and the reply repeats the name as
    // asked, not the tagged name that satisfied it.
    EXPECT_EQ(nlohmann::ordered_json(reasoning_status(path(), "llava")).dump(),
              R"({"status":"READY","model":"llava","available":["llava:latest"]})");

    RefusingPort stopped;
    // The commands read the endpoint on every call, so this write alone redirects the next ones to
    // a port where nothing listens.
    store(settings::kEndpointKey, stopped.endpoint());
    const std::string refused = fmt::format(
        "Local reasoning engine unavailable: could not connect to 127.0.0.1:{}: Connection refused",
        stopped.port());
    // Status reports a dead runtime as an ordinary value with a reason, while listing the models
    // fails with the same text as its error.
    EXPECT_EQ(nlohmann::ordered_json(reasoning_status(path(), std::nullopt)).dump(),
              R"({"status":"UNAVAILABLE","reason":")" + refused + R"("})");
    EXPECT_EQ(reasoning_models(path()).error(), refused);
}

// The settings store never writes such an endpoint; a database written by
// other means can hold one, and then no command may dial it.
TEST_F(ReasoningCommands, ANonLoopbackEndpointInTheDatabaseOpensNoSocket) {
    auto conn = db.connect();
    // An UPDATE is enough because the constructor has already created the row. The address carries
    // the live server's port, so a command that did dial it could reach the server and be counted.
    ASSERT_TRUE(conn.execute("UPDATE app_settings SET value = ?1 WHERE key = 'runtime.endpoint'",
                             {fmt::format("http://0.0.0.0:{}", server.port())}));
    const std::string refusal =
        "Local reasoning engine unavailable: the reasoning runtime must be local";
    EXPECT_EQ(
        reasoning_generate(path(), "Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt)
            .error(),
        refusal);
    EXPECT_EQ(reasoning_models(path()).error(), refusal);
    // Here the reason is the bare sentence, without the prefix that the other two commands put
    // before it.
    EXPECT_EQ(nlohmann::ordered_json(reasoning_status(path(), std::nullopt)).dump(),
              R"({"status":"UNAVAILABLE","reason":"the reasoning runtime must be local"})");
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(ReasoningCommands, BuildersReadTheStoredModels) {
    store(settings::kReasoningModelKey, "qwen3:8b");
    store(settings::kVisionModelKey, "llava:13b");
    EXPECT_EQ(ollama::reasoning_client(db.path()).model(), "qwen3:8b");
    EXPECT_EQ(ollama::vision_client(db.path()).model(), "llava:13b");
    // An explicit model wins over the stored one and keeps its leading blank.
    EXPECT_EQ(ollama::client_for(db.path(), " other").model(), " other");
    EXPECT_EQ(ollama::client_for(db.path(), std::nullopt).endpoint(), server.endpoint());
    EXPECT_EQ(ollama::client_for(db.path(), std::nullopt).timeout(), std::chrono::seconds(300));

    // A database that cannot be opened gives the defaults.
    const auto defaults = ollama::client_for(db.dir() / "missing" / "kyv.db", std::nullopt);
    EXPECT_EQ(defaults.endpoint(), "http://127.0.0.1:11434");
    EXPECT_EQ(defaults.model(), "qwen3:14b");
}

// The three commands as the front end calls them: through the dispatcher, as
// asynchronous tasks reading their arguments by camelCase name.
TEST_F(ReasoningCommands, ThroughTheDispatcher) {
    testing::CommandHarness harness;
    // The dispatched commands take the database path from this managed value, not from the
    // caller's arguments, so it has to be registered before the first call.
    ASSERT_TRUE(harness.handle().manage(command::DbPath{db.path()}));
    using nlohmann::json;
    server.set_generated_text("Hello.");
    EXPECT_EQ(
        testing::show(harness.call("reasoning_generate",
                                   json{{"prompt", "Hi"}, {"maxTokens", 3000}, {"mode", "deep"}})),
        R"(resolved {"text":"Hello.","model":"qwen3:14b","promptTokens":12,"completionTokens":7,)"
        R"("loadSeconds":0.005,"generationSeconds":0.35,"tokensPerSecond":20.0})");
    EXPECT_EQ(
        server.requests().back().body,
        R"({"model":"qwen3:14b","options":{"num_predict":6000,"temperature":0.699999988079071},"prompt":"Hi","stream":false,"think":true})");
    EXPECT_EQ(testing::show(
                  harness.call("reasoning_generate", json{{"prompt", "Hi"}, {"mode", "turbo"}})),
              "rejected `turbo` is not a cognition mode this build knows. Choose one of: QUICK, "
              "NORMAL, DEEP, AUTO.");
    // The missing prompt is reported although the system argument has the wrong type too. The call
    // is rejected while its arguments are read, before the command body runs.
    EXPECT_EQ(testing::show(harness.call("reasoning_generate", json{{"system", 1}})),
              "rejected invalid args `prompt` for command `reasoning_generate`: command "
              "reasoning_generate missing "
              "required key prompt");
    EXPECT_EQ(
        testing::show(harness.call("reasoning_models")),
        R"(resolved [{"name":"qwen3:14b","sizeBytes":9,"parameterSize":"14B","quantization":"Q4_K_M"}])");
    EXPECT_EQ(testing::show(harness.call("reasoning_status", json{{"model", "qwen3"}})),
              R"(resolved {"status":"READY","model":"qwen3","available":["qwen3:14b"]})");
    // The three requests are one generation, one model list and one status check; the two rejected
    // calls sent nothing.
    EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace kyv::reasoning::commands
