#include "reasoning/commands.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_model_server.hpp"

namespace kyv::reasoning::commands {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::RefusingPort;
using testing::Reply;

class ReasoningCommands : public ::testing::Test {
protected:
    ReasoningCommands() { server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}}); }

    ServerSettings stored() const { return {server.endpoint(), "qwen3:14b", 20s}; }

    std::string generate_and_capture(GenerateArgs args) {
        const auto result = reasoning_generate(stored(), std::move(args));
        EXPECT_TRUE(result) << result.error();
        return server.requests().back().body;
    }

    FakeModelServer server;
};

TEST_F(ReasoningCommands, GenerateSendsTheOptionsTheArgumentsAskFor) {
    server.script("POST", "/api/generate", Reply::json(R"({"response":"a"})"));
    EXPECT_EQ(generate_and_capture({.prompt = "Hi"}),
              R"({"model":"qwen3:14b","options":{"num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":false})");
    server.script("POST", "/api/generate", Reply::json(R"({"response":"a"})"));
    EXPECT_EQ(generate_and_capture({.prompt = "Hi", .max_tokens = 3000, .mode = "deep"}),
              R"({"model":"qwen3:14b","options":{"num_predict":6000,"temperature":0.699999988079071},"prompt":"Hi","stream":false,"think":true})");
    server.script("POST", "/api/generate", Reply::json(R"({"response":"a"})"));
    EXPECT_EQ(generate_and_capture({.prompt = "Hi", .mode = "auto"}),
              R"({"model":"qwen3:14b","options":{"num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":false,"think":false})");
    server.script("POST", "/api/generate", Reply::json(R"({"response":"a"})"));
    EXPECT_EQ(generate_and_capture({.prompt = "Hi", .model = "  \t"}),
              R"({"model":"qwen3:14b","options":{"num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":false})");
    server.script("POST", "/api/generate", Reply::json(R"({"response":"a"})"));
    EXPECT_EQ(generate_and_capture({.prompt = "Hi", .model = "llama3 "}),
              R"({"model":"llama3 ","options":{"num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":false})");
}

TEST_F(ReasoningCommands, GenerateRepliesWithTheResultInItsOrder) {
    server.set_generated_text("Hello there.");
    const auto result = reasoning_generate(stored(), {.prompt = "Hi"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(to_json(*result).dump(),
              R"({"text":"Hello there.","model":"qwen3:14b","promptTokens":12,"completionTokens":7,)"
              R"("loadSeconds":0.005,"generationSeconds":0.35,"tokensPerSecond":20.0})");
}

TEST_F(ReasoningCommands, UnknownModeRejectsBeforeAnyRequest) {
    const auto result = reasoning_generate(stored(), {.prompt = "Hi", .mode = "turbo"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "`turbo` is not a cognition mode this build knows. Choose one of: QUICK, NORMAL, DEEP, AUTO.");
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(ReasoningCommands, ModelsAndStatus) {
    server.script("GET", "/api/tags", Reply::json(R"({"models":[]})"));
    EXPECT_EQ(to_json(reasoning_models(stored()).value()).dump(), "[]");

    server.set_installed({{"llava:latest", 5, "7B", "Q4_0"}});
    EXPECT_EQ(to_json(reasoning_status(stored(), std::nullopt)).dump(),
              R"({"status":"MODEL_MISSING","model":"qwen3:14b","available":["llava:latest"]})");
    EXPECT_EQ(to_json(reasoning_status(stored(), "llava")).dump(),
              R"({"status":"READY","model":"llava","available":["llava:latest"]})");

    RefusingPort stopped;
    const ServerSettings gone{stopped.endpoint(), "qwen3:14b", 20s};
    EXPECT_EQ(to_json(reasoning_status(gone, std::nullopt)).dump(),
              fmt::format(R"({{"status":"UNAVAILABLE","reason":"Local reasoning engine unavailable: could not )"
                          R"(connect to 127.0.0.1:{}: Connection refused"}})",
                          stopped.port()));
    EXPECT_EQ(reasoning_models(gone).error(),
              fmt::format("Local reasoning engine unavailable: could not connect to 127.0.0.1:{}: Connection refused",
                          stopped.port()));
}

}  // namespace
}  // namespace kyv::reasoning::commands
