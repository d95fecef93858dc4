/*
 * Drives the model runtime client over real sockets against a scripted fake server, and calls its
 * pure helpers directly where no exchange is needed. The request tests compare whole bodies byte
 * for byte, and the reply tests feed in JSON and compare the serialized result or the exact error
 * text. Most are tables run through one loop, with a trace naming the failing row. A scripted
 * reply serves one request, so loops that share a server script it again before each call. The
 * loopback tests rely on the server's connection count staying at zero.
 */
#include "reasoning/ollama.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_model_server.hpp"

namespace kyv::reasoning::ollama {
namespace {

using namespace std::chrono_literals;
using testing::FakeModel;
using testing::FakeModelServer;
using testing::RefusingPort;
using testing::Reply;

// Fills the struct directly instead of going through generate_options, so budgets above that
// builder's limit of 4096 can reach the body code. The temperature is left at the struct's own
// default.
GenerateOptions options_with(std::uint32_t max_tokens, CognitionMode mode,
                             std::optional<std::string> system = {}) {
    GenerateOptions o;
    o.prompt = "Hi";
    o.system = std::move(system);
    o.max_tokens = max_tokens;
    o.mode = mode;
    return o;
}

// The body the client sends for these options, captured by the fake server.
std::string sent_body(const GenerateOptions& options, std::string_view endpoint_suffix = "") {
    // A new server for each call means its request log holds this one exchange and nothing older.
    FakeModelServer server;
    server.script("POST", "/api/generate", Reply::json(R"({"response":"ok"})"));
    // The suffix is joined on as raw text, so a caller can add stray slashes and still have the
    // request target checked below.
    const auto client =
        new_client(server.endpoint() + std::string(endpoint_suffix), "qwen3:14b", 20s);
    const auto result = client.generate(options);
    EXPECT_TRUE(result) << result.error();
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // this check keeps the indexing below off an empty list.
    if (requests.empty()) return {};
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/generate");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    return requests[0].body;
}

// Normal leaves the think member out, Quick sends false, and Deep sends true with a doubled budget
// held to 8192. Auto sends false below 1600 tokens and omits the member from 1600 up.
TEST(GenerateRequest, BodyBytesFollowTheModeTable) {
    struct Case {
        std::uint32_t max_tokens;
        CognitionMode mode;
        const char* options_and_think;  // what follows "model"
    };
    // The rows sit on the edges of those rules. In Deep, 4096 doubles to exactly 8192, while 4097
    // would give 8194 and is cut back to 8192. In Auto, 1599 and 1600 fall on either side of the
    // threshold.
    const Case cases[] = {
        {512, CognitionMode::Normal,
         R"("num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":false})"},
        {512, CognitionMode::Quick,
         R"("num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":false,"think":false})"},
        {512, CognitionMode::Deep,
         R"("num_predict":1024,"temperature":0.699999988079071},"prompt":"Hi","stream":false,"think":true})"},
        {4096, CognitionMode::Deep,
         R"("num_predict":8192,"temperature":0.699999988079071},"prompt":"Hi","stream":false,"think":true})"},
        {4097, CognitionMode::Deep,
         R"("num_predict":8192,"temperature":0.699999988079071},"prompt":"Hi","stream":false,"think":true})"},
        {1599, CognitionMode::Auto,
         R"("num_predict":1599,"temperature":0.699999988079071},"prompt":"Hi","stream":false,"think":false})"},
        {1600, CognitionMode::Auto,
         R"("num_predict":1600,"temperature":0.699999988079071},"prompt":"Hi","stream":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.mode)) + " " + std::to_string(c.max_tokens));
        // The opening of the body is the same for every mode, so the table holds only the part
        // that varies.
        EXPECT_EQ(sent_body(options_with(c.max_tokens, c.mode)),
                  std::string(R"({"model":"qwen3:14b","options":{)") + c.options_and_think);
    }
    // Saturating doubling at the 32-bit maximum.
    EXPECT_EQ(
        generate_body("m", options_with(0xFFFFFFFFu, CognitionMode::Deep), Delivery::Streamed)
            .dump(),
        R"({"model":"m","options":{"num_predict":8192,"temperature":0.699999988079071},"prompt":"Hi","stream":true,"think":true})");
}

TEST(GenerateRequest, SystemTextAndEndpointSlashes) {
    // The helper also checks the request target, so this case proves both that the system text is
    // sent and that three trailing slashes do not end up in the path.
    EXPECT_EQ(
        sent_body(options_with(512, CognitionMode::Normal, "Be brief."), "///"),
        R"({"model":"qwen3:14b","options":{"num_predict":512,"temperature":0.699999988079071},)"
        R"("prompt":"Hi","stream":false,"system":"Be brief."})");
    // An empty system text is still a system text.
    EXPECT_EQ(
        sent_body(options_with(512, CognitionMode::Normal, "")),
        R"({"model":"qwen3:14b","options":{"num_predict":512,"temperature":0.699999988079071},)"
        R"("prompt":"Hi","stream":false,"system":""})");
    // The slashes are already gone from the endpoint the client reports, not merely dropped when a
    // request is made.
    EXPECT_EQ(new_client("http://127.0.0.1:11434///", "m", 20s).endpoint(),
              "http://127.0.0.1:11434");

    // An endpoint with a path of its own keeps it in front of the API path.
    FakeModelServer server;
    server.script("POST", "/ollama/api/generate", Reply::json(R"({"response":"ok"})"));
    EXPECT_TRUE(new_client(server.endpoint() + "/ollama/", "m", 20s)
                    .generate(options_with(1, CognitionMode::Normal)));
    (void)new_client(server.endpoint() + "?k=v", "m", 20s).list_models();
    // Only the trailing slash of the configured path was removed before the API path was added,
    // which leaves a single slash between the two.
    EXPECT_EQ(server.requests().at(0).target, "/ollama/api/generate");
    // The API path is appended to the endpoint as plain text, so after a query it becomes part of
    // that query. The leading slash is supplied because the endpoint has no path of its own.
    EXPECT_EQ(server.requests().at(1).target, "/?k=v/api/tags");
}

// The builder turns optional user input into complete options. A missing budget becomes 512, and a
// given one is held between 1 and 4096 without an error, so 0 becomes 1 and 5000 becomes 4096.
TEST(GenerateOptionsBuilder, ClampsTokensAndParsesTheMode) {
    struct Case {
        std::optional<std::uint32_t> max_tokens;
        std::uint32_t expected;
    };
    for (const auto& c : {Case{std::nullopt, 512}, Case{0, 1}, Case{1, 1}, Case{4095, 4095},
                          Case{4096, 4096}, Case{5000, 4096}, Case{100000, 4096}}) {
        const auto o =
            generate_options("p", std::nullopt, c.max_tokens, std::nullopt, std::nullopt);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->max_tokens, c.expected);
        // Compared with a float literal, because 0.7 as a double is a different value from the
        // stored float.
        EXPECT_EQ(o->temperature, 0.7F);
        EXPECT_EQ(o->mode, CognitionMode::Normal);
        EXPECT_FALSE(o->system);
    }

    struct ModeCase {
        std::optional<std::string> word;
        std::optional<std::string> fallback;
        std::string expected;  // mode word or error text
    };
    // The word is trimmed and matched without regard to case. A blank word counts as none and
    // hands over to the fallback. An unknown word is an error that quotes it trimmed but in its
    // own case, whereas an unknown fallback quietly gives NORMAL.
    const ModeCase modes[] = {
        {" deep ", {}, "DEEP"},
        {"Deep", {}, "DEEP"},
        {"quick", "DEEP", "QUICK"},
        {"DEEPER",
         {},
         "`DEEPER` is not a cognition mode this build knows. Choose one of: QUICK, NORMAL, DEEP, "
         "AUTO."},
        {"  turbo\t",
         {},
         "`turbo` is not a cognition mode this build knows. Choose one of: QUICK, NORMAL, DEEP, "
         "AUTO."},
        {"  ", "auto", "AUTO"},
        {{}, "auto", "AUTO"},
        {"", "nonsense", "NORMAL"},
        {{}, " auto", "NORMAL"},  // the fallback is not trimmed
        {{}, {}, "NORMAL"},
    };
    for (const auto& c : modes) {
        SCOPED_TRACE(c.word.value_or("<none>") + " / " + c.fallback.value_or("<none>"));
        const auto mode = parse_mode(c.word, c.fallback);
        // Folds the two possible results into one string, so success and failure rows share the
        // same expected column.
        EXPECT_EQ(mode ? std::string(to_string(*mode)) : mode.error(), c.expected);
    }
}

// Durations arrive in nanoseconds and leave in seconds, and the rate is completion tokens over
// generation seconds: 40 tokens in 2000000000 ns is 20 per second. The text keeps its surrounding
// blanks.
TEST(GenerateReply, ReadsTextModelAndCounters) {
    struct Case {
        const char* reply;
        const char* result;
    };
    // The reply's model name is used when it is a string, otherwise the client's own. Missing,
    // negative and fractional counters read as 0, and a zero duration gives a rate of 0 instead of
    // a division. The last row is 2^32 + 1, of which the low 32 bits leave 1.
    const Case cases[] = {
        {R"({"response":" hi ","eval_count":40,"eval_duration":2000000000,"prompt_eval_count":7,"load_duration":500000000})",
         R"({"text":" hi ","model":"qwen3:14b","promptTokens":7,"completionTokens":40,"loadSeconds":0.5,"generationSeconds":2.0,"tokensPerSecond":20.0})"},
        {R"({"model":"qwen3:14b-q8","response":"x","eval_count":40,"eval_duration":0})",
         R"({"text":"x","model":"qwen3:14b-q8","promptTokens":0,"completionTokens":40,"loadSeconds":0.0,"generationSeconds":0.0,"tokensPerSecond":0.0})"},
        {R"({"model":7,"response":"x","eval_count":-3,"eval_duration":2.5,"load_duration":-1})",
         R"({"text":"x","model":"qwen3:14b","promptTokens":0,"completionTokens":0,"loadSeconds":0.0,"generationSeconds":0.0,"tokensPerSecond":0.0})"},
        {R"({"response":"x","prompt_eval_count":4294967297})",
         R"({"text":"x","model":"qwen3:14b","promptTokens":1,"completionTokens":0,"loadSeconds":0.0,"generationSeconds":0.0,"tokensPerSecond":0.0})"},
    };
    FakeModelServer server;
    const auto client = new_client(server.endpoint(), "qwen3:14b", 20s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        server.script("POST", "/api/generate", Reply::json(c.reply));
        const auto result = client.generate(options_with(512, CognitionMode::Normal));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(nlohmann::ordered_json(*result).dump(), c.result);
    }
}

// Each row breaks the exchange at a different stage: connecting, the status, the body's format,
// the text itself, or the connection while waiting. The shared prefix stays the same, and what
// follows it tells the stages apart.
TEST(ReasoningErrors, EachFailureHasItsText) {
    FakeModelServer server;
    RefusingPort refusing;
    const std::string url = server.endpoint() + "/api/generate";
    // Longer than the 120 characters an error text may keep, so the row that uses it shows the
    // cut.
    const std::string long_error(200, 'e');
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: the refusing port
        std::string expected;
    };
    // Failures once the body has begun name the URL in parentheses, while those before the head do
    // not. An error member from the server is cleaned first: its URL and the colon left dangling
    // go, and a blank one adds nothing after the status code.
    const Case cases[] = {
        {"refused connection", std::nullopt,
         fmt::format("Local reasoning engine unavailable: could not connect to 127.0.0.1:{}: "
                     "Connection refused",
                     refusing.port())},
        {"404 with an error member",
         Reply::json(R"({"error":"model \"qwen3:14b\" not found, try pulling it first"})", 404),
         R"(Local reasoning engine unavailable: the runtime returned HTTP 404: model "qwen3:14b" not found, try pulling it first)"},
        {"404 with a long error", Reply::json(R"({"error":")" + long_error + R"("})", 404),
         "Local reasoning engine unavailable: the runtime returned HTTP 404: " +
             long_error.substr(0, 120)},
        {"404 error with a URL", Reply::json(R"({"error":"upstream failed: (http://x/y) "})", 404),
         "Local reasoning engine unavailable: the runtime returned HTTP 404: upstream failed"},
        {"404 error of colons", Reply::json(R"({"error":" : "})", 404),
         "Local reasoning engine unavailable: the runtime returned HTTP 404: :"},
        {"404 blank error", Reply::json(R"({"error":"  "})", 404),
         "Local reasoning engine unavailable: the runtime returned HTTP 404"},
        {"500 not JSON", Reply::text("Internal failure", 500),
         "Local reasoning engine unavailable: the runtime returned HTTP 500"},
        {"200 not JSON", Reply::text("hello", 200),
         "Local reasoning engine unavailable: the runtime did not answer with JSON"},
        {"200 JSON without response", Reply::json(R"({"done":true})"),
         "Local reasoning engine unavailable: the runtime returned no text"},
        {"200 blank response", Reply::json(R"({"response":" \n\t"})"),
         "Local reasoning engine unavailable: the runtime returned no text"},
        {"stall before the head", Reply::stall(),
         "Local reasoning engine unavailable: no reply within 2500 ms"},
        {"stall in the body", Reply::chunks({R"({"resp)"}).then_stall(),
         "Local reasoning engine unavailable: the reply stalled: nothing arrived within 2500 ms (" +
             url + ")"},
        {"dropped before the head", Reply::drop(),
         "Local reasoning engine unavailable: the connection closed before a reply came"},
        {"dropped in the body", Reply::chunks({R"({"resp)"}).then_drop(),
         "Local reasoning engine unavailable: the connection closed before the reply's body ended "
         "(" +
             url + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row without a reply must leave nothing scripted, since its request goes to the
        // refusing port and would never use it up.
        if (c.reply) server.script("POST", "/api/generate", *c.reply);
        const auto endpoint = c.reply ? server.endpoint() : refusing.endpoint();
        // Only the stalls wait for the short time-out to run out.
        const bool stalls = c.reply && c.reply->ending == Reply::Ending::Stall;
        // The short limit has to match the 2500 ms written in the expected texts. The other rows
        // get 20 seconds so that a slow machine cannot turn them into time-outs.
        const auto result = new_client(endpoint, "qwen3:14b", stalls ? 2500ms : 20s)
                                .generate(options_with(512, CognitionMode::Normal));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }

    // The host passes the loopback rule, so the failure comes from the port, and the message
    // quotes the faulty part with its colon.
    const auto bad_port = new_client("http://localhost:notaport", "m", 20s)
                              .generate(options_with(1, CognitionMode::Normal));
    EXPECT_EQ(bad_port.error(),
              "Local reasoning engine unavailable: the endpoint has no usable port after its host: "
              "`:notaport`");
}

TEST(ReasoningErrors, CleaningOfErrorTexts) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The cut runs from the parenthesis that opens an http URL to the last closing one, so the
    // second row loses its "refused" text as well. Blanks and colons are then trimmed from the
    // ends, but a text of colons alone is kept. Other schemes, and a closing parenthesis that
    // comes before the URL, leave the text unchanged.
    const Case cases[] = {
        {"error sending request (http://127.0.0.1:11434/api/tags): boom",
         "error sending request: boom"},
        {"for url (http://h/x): refused (os error 111)", "for url"},
        {"could not connect: refused (http://h/x) ", "could not connect: refused"},
        {" : timed out :: ", "timed out"},
        {" :: ", "::"},
        {"\t", ""},
        {"no url (ftp://x)", "no url (ftp://x)"},
        {") before (http://x", ") before (http://x"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_server_error(c.in), c.out) << c.in;
    const std::string accented(130, 'x');
    // The limit counts characters, not bytes: the accented letter takes two bytes in UTF-8 but
    // uses one of the 120 places, leaving 119 for the rest.
    EXPECT_EQ(clean_server_error("\u00e9" + accented), "\u00e9" + accented.substr(0, 119));
    // A second argument replaces the default limit; 130 characters fit within 160 and come back
    // whole.
    EXPECT_EQ(clean_server_error(accented, 160), accented);

    // A failed exchange shows its cause, never its URL.
    const net::TransportError refused{.detail = " could not connect: refused :",
                                      .url = "http://127.0.0.1:9/api/tags"};
    // The detail goes through the same kind of cleaning, losing its outer blanks and trailing
    // colon, and the separate url field does not appear in the result.
    EXPECT_EQ(transport_cause(refused), "could not connect: refused");
    EXPECT_EQ(transport_cause({.detail = "\u00e9" + accented}), "\u00e9" + accented.substr(0, 119));
}

// Endpoints that some resolvers or kernels would route to this machine, yet
// that fail the loopback rule: none of them may reach the listening server.
TEST(LoopbackGate, RefusedEndpointsOpenNoSocket) {
    FakeModelServer server;
    // With the model installed, a client that got through would list it and report READY, so a gap
    // in the rule shows up as a wrong answer as well as a connection.
    server.set_installed({{"qwen3:14b", 1, "14B", "Q4"}});
    const std::string port = std::to_string(server.port());
    for (const std::string& endpoint :
         {"http://0.0.0.0:" + port, "http://[::ffff:127.0.0.1]:" + port, "http://127.1:" + port,
          "http://127.0.0.01:" + port, "http://localhost.:" + port,
          "http://127.0.0.1:" + port + "@0.0.0.0:" + port, "http://2130706433:" + port,
          "ftp://127.0.0.1:" + port, "127.0.0.1:" + port}) {
        SCOPED_TRACE(endpoint);
        // Building a client from such an endpoint succeeds; the refusal comes from each call made
        // on it.
        const auto client = new_client(endpoint, "qwen3:14b", 20s);
        EXPECT_EQ(client.generate(options_with(8, CognitionMode::Normal)).error(),
                  "Local reasoning engine unavailable: the reasoning runtime must be local");
        EXPECT_EQ(client.list_models().error(),
                  "Local reasoning engine unavailable: the reasoning runtime must be local");
        // Status gives the bare reason, without the prefix the two errors above carry.
        EXPECT_EQ(nlohmann::ordered_json(client.status()).dump(),
                  R"({"status":"UNAVAILABLE","reason":"the reasoning runtime must be local"})");
    }
    // Checked once after the loop, so it covers all three calls on every endpoint.
    EXPECT_EQ(server.connection_count(), 0u);
}

// A configured name is READY when an installed name equals it or continues it with a colon and a
// tag. The reply lists everything installed in either case, so a user can see what there is to
// choose from.
TEST(Status, TagRuleAndReasons) {
    FakeModelServer server;
    server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"},
                          {"llava:latest", 5, "7B", "Q4_0"},
                          {"qwen3x", 1, "", ""}});
    struct Case {
        const char* model;
        const char* json;
    };
    // Matching respects case, and a partial tag is not enough: qwen3:1 does not match qwen3:14b.
    // Likewise qwen matches nothing, because the next character in the installed names is a digit
    // and not a colon.
    const Case cases[] = {
        {"qwen3:14b",
         R"({"status":"READY","model":"qwen3:14b","available":["qwen3:14b","llava:latest","qwen3x"]})"},
        {"qwen3",
         R"({"status":"READY","model":"qwen3","available":["qwen3:14b","llava:latest","qwen3x"]})"},
        {"llava",
         R"({"status":"READY","model":"llava","available":["qwen3:14b","llava:latest","qwen3x"]})"},
        {"Qwen3:14b",
         R"({"status":"MODEL_MISSING","model":"Qwen3:14b","available":["qwen3:14b","llava:latest","qwen3x"]})"},
        {"qwen3:1",
         R"({"status":"MODEL_MISSING","model":"qwen3:1","available":["qwen3:14b","llava:latest","qwen3x"]})"},
        {"qwen",
         R"({"status":"MODEL_MISSING","model":"qwen","available":["qwen3:14b","llava:latest","qwen3x"]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            nlohmann::ordered_json(new_client(server.endpoint(), c.model, 20s).status()).dump(),
            c.json)
            << c.model;
    }
    EXPECT_EQ(server.requests().at(0).target, "/api/tags");

    RefusingPort refusing;
    // Unlike the loopback refusal, a failed connection puts the full error text, prefix included,
    // into the reason. The doubled braces are how fmt writes a literal one.
    EXPECT_EQ(
        nlohmann::ordered_json(new_client(refusing.endpoint(), "qwen3", 20s).status()).dump(),
        fmt::format(
            R"({{"status":"UNAVAILABLE","reason":"Local reasoning engine unavailable: could not )"
            R"(connect to 127.0.0.1:{}: Connection refused"}})",
            refusing.port()));
}

// The installed name comes first and the configured one second, and the order matters:
// qwen3:latest fills qwen3, but qwen3 does not fill qwen3:latest. A configured name that already
// has a tag can still be extended by a further colon.
TEST(Status, TagRuleTable) {
    EXPECT_TRUE(name_fills("qwen3:latest", "qwen3"));
    EXPECT_TRUE(name_fills("qwen3", "qwen3"));
    EXPECT_FALSE(name_fills("qwen3x", "qwen3"));
    EXPECT_FALSE(name_fills("qwen3:14b", "qwen3:14"));
    EXPECT_TRUE(name_fills("qwen3:14b:x", "qwen3:14b"));
    EXPECT_FALSE(name_fills("qwen3", "qwen3:latest"));
    EXPECT_FALSE(name_fills("", "qwen3"));
}

// The body decides the outcome, not the HTTP status: a models array is accepted even with status
// 500. A JSON reply without such an array and a reply that is not JSON fail with different texts.
TEST(ListModels, ReadsEntriesInTheServersOrder) {
    FakeModelServer server;
    const auto client = new_client(server.endpoint(), "m", 20s);
    struct Case {
        Reply reply;
        const char* expected;  // JSON of the list, or the error text
    };
    // In the first reply the entry without a name and the bare string are skipped, while the rest
    // keep their order. A missing or negative size becomes 0, and an absent or empty detail
    // becomes null, so one poor entry does not spoil the list.
    const Case cases[] = {
        {Reply::json(
             R"({"models":[{"size":3},{"name":"a","details":{"parameter_size":""}},)"
             R"({"name":"b","size":12,"details":{"parameter_size":"7B","quantization_level":"Q4_0"}},)"
             R"({"name":"c","size":-1,"details":[]},"x"]})"),
         R"([{"name":"a","sizeBytes":0,"parameterSize":null,"quantization":null},)"
         R"({"name":"b","sizeBytes":12,"parameterSize":"7B","quantization":"Q4_0"},)"
         R"({"name":"c","sizeBytes":0,"parameterSize":null,"quantization":null}])"},
        {Reply::json(R"({"models":[]})", 500), "[]"},
        {Reply::json(R"({"error":"nope"})", 500),
         "Local reasoning engine unavailable: the runtime returned no model list"},
        {Reply::json(R"({"models":{}})"),
         "Local reasoning engine unavailable: the runtime returned no model list"},
        {Reply::text("404 page not found", 404),
         "Local reasoning engine unavailable: the runtime did not answer with JSON"},
    };
    for (const auto& c : cases) {
        server.script("GET", "/api/tags", c.reply);
        const auto models = client.list_models();
        // The list and the error text share one expected column, so a row that should fail cannot
        // pass with an empty list.
        EXPECT_EQ(models ? nlohmann::ordered_json(*models).dump() : models.error(), c.expected);
    }
}

// One matching entry anywhere in the list is enough, so qwen3 is found behind an unrelated first
// name, and an empty list matches nothing.
TEST(IsInstalled, UsesTheTagRule) {
    EXPECT_TRUE(is_installed({"llama3.1:8b", "qwen3:8b"}, "qwen3"));
    EXPECT_TRUE(is_installed({"qwen3:14b"}, "qwen3:14b"));
    EXPECT_FALSE(is_installed({"qwen3:8b"}, "qwen3:14b"));
    EXPECT_FALSE(is_installed({"qwen3b"}, "qwen3"));
    EXPECT_FALSE(is_installed({}, "qwen3"));
}

TEST(IsInstalled, AConfiguredNameIsFilledByItselfOrByItWithATag) {
    struct Case {
        std::vector<std::string> installed;
        const char* model;
        // The trailing underscore keeps this expected result apart from the list of names above
        // it.
        bool installed_;
    };
    // A longer tag does not fill a shorter one: 7b-q8 is no match for a configured 7b, though it
    // does fill the name without a tag. The row with two entries shows that a near miss does not
    // end the search.
    const Case cases[] = {
        {{"qwen3:14b"}, "qwen3", true},
        {{"qwen3"}, "qwen3:14b", false},
        {{"qwen2.5vl:7b-q8"}, "qwen2.5vl:7b", false},
        {{"qwen2.5vl:7b-q8"}, "qwen2.5vl", true},
        {{"Qwen3:14b"}, "qwen3", false},
        {{"qwen3x:1b", "qwen3:14b"}, "qwen3", true},
        {{"qwen3x"}, "qwen3", false},
        {{}, "qwen3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_installed(c.installed, c.model), c.installed_) << c.model;
}

}  // namespace
}  // namespace kyv::reasoning::ollama
