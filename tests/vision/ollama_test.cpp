/*
 * Drives the vision client over real HTTP against an in-process fake server, or against a port
 * that refuses connections. The describe tests check the request as the server received it and
 * then how the reply is turned into a description or an error text. The listing tests compare the
 * whole status as JSON. Most cases get a server of their own, so scripted replies and request
 * counts do not carry over from one case to the next.
 */
#include "vision/ollama.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_model_server.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv::vision::ollama {
namespace {

using namespace std::chrono_literals;
using reasoning::ollama::new_client;
using testing::FakeModel;
using testing::FakeModelServer;
using testing::RefusingPort;
using testing::Reply;
using testing::TempDir;

// A string_view cannot be joined to a literal with +, so the tables wrap it in std::string first.
constexpr std::string_view kMust = "Local vision engine unavailable: ";

// Keys keep the order in which they were added, so the comparison covers key order as well as
// values.
std::string status_json(const reasoning::RuntimeStatus& status) {
    return nlohmann::ordered_json(status).dump();
}

// A capture file whose bytes cover every Base64 padding case and non-text bytes.
std::string capture_bytes() {
    // 37 is odd, so i * 37 modulo 256 takes each byte value once in every 256 steps; the 1000
    // bytes contain them all.
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>((i * 37) & 0xFF));
    // The length is given because the literal starts with a zero byte; without it the string would
    // end there and add nothing.
    bytes += std::string("\x00\xFF\x89PNG", 6);
    return bytes;  // 1006 bytes: 1006 % 3 == 1, two "=" of padding
}

// The quotes and the line break in the prompt must be escaped in the JSON body and come back
// unchanged when the server's copy is parsed.
VisionRequest request_for(const std::filesystem::path& path) {
    return {.image_path = path, .prompt = "Read \"this\"\nplease", .num_predict = 700};
}

TEST(DescribeImage, SendsTheModelPromptImageAndOptionsAndReadsTheReply) {
    FakeModelServer server;
    server.set_installed({{"qwen2.5vl:7b"}});
    server.set_generated_text("  TEXT: \"Save\"\n");
    TempDir dir;
    const std::string bytes = capture_bytes();
    testing::write_file(dir / "c.png", bytes);

    // The endpoint ends in a slash on purpose: the request must still go to "/api/generate",
    // without a doubled slash.
    const auto described = describe_image(new_client(server.endpoint() + "/", "qwen2.5vl:7b", 20s),
                                          request_for(dir / "c.png"));
    ASSERT_TRUE(described) << described.error();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/generate");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    const auto body = nlohmann::json::parse(requests[0].body);
    // Exactly model, prompt, stream, options and images; a further key would fail here.
    EXPECT_EQ(body.size(), 5u) << requests[0].body;
    EXPECT_EQ(body["model"], "qwen2.5vl:7b");
    EXPECT_EQ(body["prompt"], "Read \"this\"\nplease");
    EXPECT_EQ(body["stream"], false);
    // This JSON type sorts its keys, so the dumped text is alphabetical whatever order the client
    // wrote them in.
    EXPECT_EQ(body["options"].dump(), R"({"num_ctx":8192,"num_predict":700,"temperature":0.1})");
    ASSERT_EQ(body["images"].size(), 1u);
    // Decoding the image and comparing bytes proves that the file arrives whole, zero bytes
    // included.
    const auto image = testing::decode_base64(body["images"][0].get<std::string>());
    ASSERT_TRUE(image) << "illegal Base64 at " << image.error();
    EXPECT_EQ(*image, bytes);

    // The fake's reply: text as generated, its model and counters.
    EXPECT_EQ(described->text, "  TEXT: \"Save\"\n");
    EXPECT_EQ(described->model, "qwen2.5vl:7b");
    EXPECT_EQ(described->prompt_tokens, 12u);
    EXPECT_EQ(described->eval_tokens, 7u);
    EXPECT_DOUBLE_EQ(described->load_seconds, 0.005);
    EXPECT_DOUBLE_EQ(described->eval_seconds, 0.35);
}

TEST(DescribeImage, ReadsOnlyWellFormedCounters) {
    struct Case {
        const char* reply;
        const char* text;
        const char* model;
        std::uint32_t prompt_tokens;
        std::uint32_t eval_tokens;
        double load_seconds;
    };
    // A field of the wrong kind is treated as absent: the model 7 gives the client's own name, and
    // -3, 2.5 and -1 give 0. An empty model name is still a string and is kept. 4294967298 is 2^32
    // + 2, so 2 remains, and a load_duration of 2000000000 nanoseconds becomes 2 seconds.
    const Case cases[] = {
        // Neither counters nor model: zeros and the client's model.
        {R"({"response":" hi "})", " hi ", "mine", 0, 0, 0},
        {R"({"response":"a","model":7,"prompt_eval_count":-3,"eval_count":2.5,"load_duration":-1})",
         "a", "mine", 0, 0, 0},
        // A counter beyond 32 bits keeps its low 32 bits.
        {R"({"response":"a","model":"","prompt_eval_count":4294967298,"eval_count":5,"load_duration":2000000000})",
         "a", "", 2, 5, 2},
    };
    TempDir dir;
    testing::write_file(dir / "c.png", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeModelServer server;
        server.script("POST", "/api/generate", Reply::json(c.reply));
        const auto d =
            describe_image(new_client(server.endpoint(), "mine", 20s), request_for(dir / "c.png"));
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->text, c.text);
        EXPECT_EQ(d->model, c.model);
        EXPECT_EQ(d->prompt_tokens, c.prompt_tokens);
        EXPECT_EQ(d->eval_tokens, c.eval_tokens);
        EXPECT_DOUBLE_EQ(d->load_seconds, c.load_seconds);
        // None of the replies carries an evaluation time, so it stays 0 even where eval_count is
        // 5.
        EXPECT_DOUBLE_EQ(d->eval_seconds, 0);
    }
}

TEST(DescribeImage, EachFailureHasItsText) {
    TempDir dir;
    testing::write_file(dir / "c.png", "png bytes");
    testing::write_file(dir / "empty.png", "");
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: the request must never be sent
        const char* file;
        std::string error;
    };
    // Unreadable and empty files are found before anything is sent. An HTTP error is reported by
    // its status alone, without the server's message. The blank reply includes U+3000, a wide
    // space outside ASCII, which must count as white space too; its escapes sit in a raw string
    // and are decoded by the JSON parser.
    const std::vector<Case> cases = {
        {"capture missing",
         {},
         "missing.png",
         std::string(kMust) + "cannot read the capture: No such file or directory"},
        {"capture empty", {}, "empty.png", std::string(kMust) + "the capture is empty"},
        {"server error", Reply::json(R"({"error":"out of memory"})", 500), "c.png",
         std::string(kMust) + "the runtime returned HTTP 500"},
        {"unknown model", Reply::json(R"({"error":"model not found"})", 404), "c.png",
         std::string(kMust) + "the runtime returned HTTP 404"},
        {"not JSON", Reply::text("<html>ok</html>", 200), "c.png",
         std::string(kMust) + "the runtime did not answer with JSON"},
        {"blank response", Reply::json(R"({"response":" \n\t\u3000"})"), "c.png",
         std::string(kMust) + "the runtime returned no words"},
        {"response not text", Reply::json(R"({"response":["a"]})"), "c.png",
         std::string(kMust) + "the runtime returned no words"},
        {"reply not an object", Reply::json(R"(["response"])"), "c.png",
         std::string(kMust) + "the runtime returned no words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        if (c.reply) server.script("POST", "/api/generate", *c.reply);
        const auto d =
            describe_image(new_client(server.endpoint(), "m", 20s), request_for(dir / c.file));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.error);
        // A count of 0 proves that the file was checked before the request, and a count of 1 that
        // a failed request was not repeated.
        EXPECT_EQ(server.request_count("POST", "/api/generate"), c.reply ? 1u : 0u);
    }
}

// The last endpoint names the loopback host but has no scheme, and it is refused with the same
// text as the remote ones.
TEST(DescribeImage, RefusesANonLoopbackEndpointBeforeTouchingTheFile) {
    // The file does not exist: reading it first would give the read text.
    for (const char* endpoint : {"http://192.168.1.5:11434", "http://example.com", "127.0.0.1"}) {
        SCOPED_TRACE(endpoint);
        const auto d =
            describe_image(new_client(endpoint, "m", 20s), request_for("/nonexistent/capture.png"));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), "Local vision engine unavailable: the vision runtime must be local");
    }
}

TEST(DescribeImage, TransportFailuresCarryThePrefix) {
    TempDir dir;
    testing::write_file(dir / "c.png", "png");
    RefusingPort refusing;
    const auto refused =
        describe_image(new_client(refusing.endpoint(), "m", 20s), request_for(dir / "c.png"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(kMust)) << refused.error();
    // The text after the prefix comes from the transport, so the test asks only that there is
    // some.
    EXPECT_NE(refused.error(), std::string(kMust)) << "the cause must follow the prefix";

    // Every single wait is short, but the whole reply takes longer than the
    // time-out: the total bound ends it.
    FakeModelServer server;
    // Eight pieces sent 250 ms apart need at least 1750 ms. Each wait is below the 700 ms
    // time-out, so a limit on single reads would never end this request.
    server.script(
        "POST", "/api/generate",
        Reply::chunks({R"({"response":)", R"("slow")", "", "", "", "", "", "}"}, "application/json")
            .with_piece_delay(250ms));
    const auto slow =
        describe_image(new_client(server.endpoint(), "m", 700ms), request_for(dir / "c.png"));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with(kMust)) << slow.error();
}

// A bare "llava" is not satisfied by an installed "llava:latest". An error status or a reply that
// is not JSON counts as an empty list and gives MODEL_MISSING, not UNAVAILABLE, because the server
// did answer.
TEST(VisionModels, MatchesTheModelNameByteForByte) {
    struct Case {
        const char* name;
        std::optional<Reply> tags;  // none: the fake's own list
        std::string model;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"tagged name does not fill a bare one",
         {},
         "llava",
         R"({"status":"MODEL_MISSING","model":"llava","available":["qwen2.5vl:7b","llava:latest"]})"},
        {"exact name",
         {},
         "qwen2.5vl:7b",
         R"({"status":"READY","model":"qwen2.5vl:7b","available":["qwen2.5vl:7b","llava:latest"]})"},
        {"404 without models", Reply::json(R"({"error":"not found"})", 404), "llava",
         R"({"status":"MODEL_MISSING","model":"llava","available":[]})"},
        {"not JSON", Reply::text("models: llava", 200), "llava",
         R"({"status":"MODEL_MISSING","model":"llava","available":[]})"},
        {"entries without a string name are skipped",
         Reply::json(R"({"models":[{"name":1},{"model":"x"},"llava",{"name":"llava"}]})"), "llava",
         R"({"status":"READY","model":"llava","available":["llava"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        // This list answers the cases that script no reply of their own.
        server.set_installed({{"qwen2.5vl:7b"}, {"llava:latest"}});
        if (c.tags) server.script("GET", "/api/tags", *c.tags);
        EXPECT_EQ(status_json(list_models(new_client(server.endpoint(), c.model, 20s))), c.status);
    }
}

// The refusal of a remote endpoint stands here without the usual prefix, unlike in describe_image,
// while a failed connection does carry it.
TEST(VisionModels, UnavailableReasons) {
    const auto lan = list_models(new_client("http://192.168.1.5:11434", "m", 20s));
    EXPECT_EQ(status_json(lan),
              R"({"status":"UNAVAILABLE","reason":"the vision runtime must be local"})");

    RefusingPort refusing;
    const auto refused = list_models(new_client(refusing.endpoint(), "m", 20s));
    ASSERT_EQ(refused.kind, reasoning::RuntimeStatus::Kind::Unavailable);
    EXPECT_TRUE(refused.reason.starts_with(kMust)) << refused.reason;
}

// A missing or blank argument falls back to the model in the runtime settings. Any other is taken
// as it is, so " llava " keeps its blanks, while the endpoint loses its trailing slash.
TEST(VisionClientFor, TakesTheArgumentUnlessBlankAndThe300SecondTimeOut) {
    settings::RuntimeSummary runtime = settings::runtime_defaults();
    runtime.endpoint = "http://127.0.0.1:9/";
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {std::nullopt, "qwen2.5vl:7b"},
        {" \t", "qwen2.5vl:7b"},
        {" llava ", " llava "},
    };
    for (const auto& [argument, model] : cases) {
        const Client client = client_for(runtime, argument);
        EXPECT_EQ(client.record().model(), model);
        EXPECT_EQ(client.record().endpoint(), "http://127.0.0.1:9");
        EXPECT_EQ(client.record().timeout(), 300s);
    }
}

}  // namespace
}  // namespace kyv::vision::ollama
