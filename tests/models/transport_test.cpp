/*
 * Checks how the model transport turns a local server's HTTP replies into values, progress events
 * or error texts when it pulls, removes, lists and tries out models. The tests script a fake
 * server's replies or set its models, call an operation, and compare the result and, in places,
 * the request the server recorded. Pulls go through one helper that gathers the streamed events
 * and the ending into a single record. Other tests use endpoints that refuse connections, have no
 * usable port or are not loopback, where an operation has to fail before any reply.
 */
#include "models/transport.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fixtures/fake_model_server.hpp"

namespace kyv::models::transport {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::RefusingPort;
using testing::Reply;

// One pull: every event the sink got, and how it ended.
struct PullRun {
    std::vector<PullProgress> events;
    std::string outcome;  // "finished", "stopped" or the error text
};

// Runs one pull to its end and keeps what the sink was given. An event is stored before stop_on is
// asked, so the event that stops the pull is the last one in events. With an empty stop_on the
// sink lets the pull run out.
PullRun pull_with(const ModelTransport& transport, std::string_view model,
                  std::function<bool(const PullProgress&)> stop_on = {}) {
    PullRun run;
    const auto result = transport.pull(model, [&](const PullProgress& event) {
        run.events.push_back(event);
        // True tells the transport to stop. The first operand keeps an empty std::function from
        // being called, which would throw std::bad_function_call.
        return stop_on && stop_on(event);
    });
    if (!result) {
        run.outcome = result.error();
    } else {
        run.outcome = *result == PullOutcome::Finished ? "finished" : "stopped";
    }
    return run;
}

PullProgress step(std::string status, std::uint64_t completed = 0, std::uint64_t total = 0) {
    return PullProgress::progress(std::move(status), completed, total);
}

TEST(ModelTransport, PullReportsEveryStepThenFinishes) {
    FakeModelServer server;
    // The added slash must be stripped: kept, it would show in endpoint(), and joining the path to
    // it would give //api/pull.
    const auto transport = new_transport(server.endpoint() + "/");
    EXPECT_EQ(transport->endpoint(), server.endpoint());

    const PullRun run = pull_with(*transport, "qwen3:0.6b");
    EXPECT_EQ(run.outcome, "finished");
    // No reply is scripted, so the fake's own pull stream is read. A status that repeats is
    // reported again with its new counts, 400 and then 1000 of 1000, and the ending arrives as
    // done() rather than as a step.
    EXPECT_EQ(run.events,
              (std::vector<PullProgress>{
                  step("pulling manifest"), step("pulling 0123456789ab", 400, 1000),
                  step("pulling 0123456789ab", 1000, 1000), step("verifying sha256 digest"),
                  step("writing manifest"), PullProgress::done()}));
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/pull");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.body, R"({"model":"qwen3:0.6b","name":"qwen3:0.6b","stream":true})");
}

TEST(ModelTransport, PullStreamsEndAsTheirLinesSay) {
    // Success is recognised after trimming and in any case, and it ends the reading. Lines that
    // are not a JSON object or hold no usable status are skipped, but a line that is not UTF-8
    // breaks the stream. An error beats a status on the same line, even when it is blank, which
    // leaves an empty error text.
    struct Case {
        const char* name;
        Reply reply;
        std::vector<PullProgress> events;
        std::string outcome;  // "{url}" stands for the request's URL
    };
    // 10 + 300 + 2 = 312 bytes. The refusal quotes the first 200, that is the 10 bytes of the
    // opening and 190 of the x's, so the quoted JSON ends unclosed.
    const std::string long_line = R"({"error":")" + std::string(300, 'x') + R"("})";
    // A refusal quotes one line of the body, past any leading blanks, with bytes that are not
    // UTF-8 shown as U+FFFD. A body that is empty, blank or cut off leaves just the status. Events
    // reported before a failure stay in the list, as "pulling" does when the stream breaks.
    const Case cases[] = {
        {"SUCCESS in capitals after a status without counts",
         Reply::ndjson({R"({"status":"pulling manifest"})",
                        R"({"status":"pulling ab","completed":5,"total":9})",
                        R"({"status":"SUCCESS"})", R"({"status":"never read"})"}),
         {step("pulling manifest"), step("pulling ab", 5, 9), PullProgress::done()},
         "finished"},
        {"success with blanks around it",
         Reply::ndjson({R"({"status":" success "})"}),
         {PullProgress::done()},
         "finished"},
        {"Success in mixed case",
         Reply::ndjson({"{\"status\":\"Success\"}\r"}),
         {PullProgress::done()},
         "finished"},
        {"status trimmed; odd counts are 0",
         Reply::ndjson({R"({"status":"  pulling ab\t","completed":-4,"total":2.5})",
                        R"({"status":"success"})"}),
         {step("pulling ab"), PullProgress::done()},
         "finished"},
        {"lines to skip",
         Reply::ndjson({"", "   ", "not json", "[1,2]", R"({"status":" "})", R"({"status":7})",
                        R"({"digest":"ab"})", R"({"status":"success"})"}),
         {PullProgress::done()},
         "finished"},
        {"an error line",
         Reply::ndjson({R"({"status":"pulling"})", R"({"error":"  file does not exist\n"})"}),
         {step("pulling")},
         "file does not exist"},
        {"an error of blanks", Reply::ndjson({R"({"error":"   ","status":"success"})"}), {}, ""},
        {"ended before success",
         Reply::ndjson({R"({"status":"pulling"})"}),
         {step("pulling")},
         "The download stopped before the runtime said it had finished."},
        {"empty stream",
         Reply::chunks({}),
         {},
         "The download stopped before the runtime said it had finished."},
        {"broken stream",
         Reply::ndjson({R"({"status":"pulling"})"}).then_drop(),
         {step("pulling")},
         "The download stream broke: the connection closed before the reply's body ended ({url})"},
        {"a line that is not UTF-8",
         Reply::ndjson({"{\"status\":\"\xc3\"}"}),
         {},
         "The download stream broke: a line of the reply is not valid UTF-8 ({url})"},
        {"refused with a JSON line",
         Reply::json(R"({"error":"pull model manifest: 500"})", 500),
         {},
         R"(The runtime refused the download (HTTP 500): {"error":"pull model manifest: 500"})"},
        {"refused with a long first line",
         Reply::text("\n  " + long_line + "\r\nsecond line", 500),
         {},
         "The runtime refused the download (HTTP 500): " + long_line.substr(0, 200)},
        {"refused with bytes that are not UTF-8",
         Reply::text("bad \xff byte", 400),
         {},
         "The runtime refused the download (HTTP 400): bad \uFFFD byte"},
        {"refused with an empty body",
         Reply::text("", 500),
         {},
         "The runtime refused the download with HTTP 500."},
        {"refused with blanks",
         Reply::text(" \r\n\t", 404),
         {},
         "The runtime refused the download with HTTP 404."},
        {"refusal cut off",
         Reply::text("partial", 502).then_drop(),
         {},
         "The runtime refused the download with HTTP 502."},
    };
    FakeModelServer server;
    const std::string url = server.endpoint() + "/api/pull";
    // One transport serves all rows, so a broken or refused pull must not disturb the one after
    // it.
    const auto transport = new_transport(server.endpoint());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script("POST", "/api/pull", c.reply);
        const PullRun run = pull_with(*transport, "m");
        EXPECT_EQ(run.events, c.events);
        std::string expected = c.outcome;
        // The port is known only once the server runs, so the table holds a placeholder; 5 is the
        // length of {url}. Rows without it are compared as written.
        if (const auto at = expected.find("{url}"); at != std::string::npos)
            expected.replace(at, 5, url);
        EXPECT_EQ(run.outcome, expected);
    }
}

TEST(ModelTransport, PullStopsWhenTheSinkSaysSo) {
    FakeModelServer server;
    const auto transport = new_transport(server.endpoint());
    // Stopped on a progress event: the rest of the stream (here a stall that
    // would otherwise hold the pull) is never read.
    server.script("POST", "/api/pull",
                  Reply::ndjson({R"({"status":"a"})", R"({"status":"b"})"}).then_stall());
    // The stall comes right after "b", so the pull can end as "stopped" only if the transport
    // leaves the stream once the sink answers true, without waiting for another line.
    PullRun run = pull_with(*transport, "m", [](const PullProgress& e) { return e.status == "b"; });
    EXPECT_EQ(run.outcome, "stopped");
    EXPECT_EQ(run.events, (std::vector<PullProgress>{step("a"), step("b")}));

    // Stopped on the done event is still stopped.
    server.script("POST", "/api/pull", Reply::ndjson({R"({"status":"success"})"}));
    run = pull_with(*transport, "m",
                    [](const PullProgress& e) { return e.kind == PullProgress::Kind::Done; });
    EXPECT_EQ(run.outcome, "stopped");
    EXPECT_EQ(run.events, (std::vector<PullProgress>{PullProgress::done()}));
}

TEST(ModelTransport, PullLineLongerThanTheBoundBreaksTheStream) {
    FakeModelServer server;
    // 1 MiB of spaces repeated 1,048,576 times is a single line of up to 1 TiB. The bound of
    // 16,777,216 bytes equals 16 such chunks, so the transport has to give up just past the
    // sixteenth instead of buffering on.
    server.script("POST", "/api/pull",
                  Reply::chunks({std::string(1 << 20, ' ')}).repeated(1 << 20));
    const PullRun run = pull_with(*new_transport(server.endpoint()), "m");
    EXPECT_EQ(
        run.outcome,
        fmt::format("The download stream broke: a line of the reply is longer than 16777216 bytes "
                    "({}/api/pull)",
                    server.endpoint()));
    // No newline arrived, so no line was completed and the sink had nothing to be told.
    EXPECT_TRUE(run.events.empty());
}

TEST(ModelTransport, RemoveSucceedsOrQuotesTheRefusal) {
    FakeModelServer server;
    server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
    const auto transport = new_transport(server.endpoint());
    EXPECT_TRUE(transport->remove("qwen3:14b"));
    EXPECT_TRUE(server.installed().empty());
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "DELETE");
    EXPECT_EQ(sent.target, "/api/delete");
    EXPECT_EQ(sent.body, R"({"model":"qwen3:14b","name":"qwen3:14b"})");

    // The model is gone now: the server's own refusal is quoted.
    EXPECT_EQ(
        transport->remove("qwen3:14b").error(),
        R"(The runtime refused to remove qwen3:14b (HTTP 404): {"error":"model 'qwen3:14b' not found"})");

    // A null error stands for success. The empty 404 leaves just the status in brackets, the 500
    // quotes only its first line without the blanks, and 204 shows that success is not limited to
    // status 200.
    struct Case {
        Reply reply;
        const char* error;
    };
    const Case cases[] = {
        {Reply::text("", 404), "The runtime refused to remove ghost (HTTP 404)."},
        {Reply::text("  first line  \nsecond\n", 500),
         "The runtime refused to remove ghost (HTTP 500): first line"},
        {Reply::text("", 204), nullptr},
    };
    for (const auto& c : cases) {
        server.script("DELETE", "/api/delete", c.reply);
        const auto removed = transport->remove("ghost");
        if (c.error) {
            EXPECT_EQ(removed.error(), c.error);
        } else {
            EXPECT_TRUE(removed);
        }
    }
}

TEST(ModelTransport, ListsReadTheBodyWhateverTheStatus) {
    FakeModelServer server;
    server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}, {"llava:7b", 5, "7B", "Q4_0"}});
    server.set_loaded({"llava:7b"});
    const auto transport = new_transport(server.endpoint());

    const auto installed = transport->list_installed();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(
        nlohmann::ordered_json(*installed).dump(),
        R"([{"name":"qwen3:14b","sizeBytes":9,"parameterSize":"14B","quantization":"Q4_K_M"},)"
        R"({"name":"llava:7b","sizeBytes":5,"parameterSize":"7B","quantization":"Q4_0"}])");
    EXPECT_EQ(transport->list_loaded().value(), std::vector<std::string>{"llava:7b"});

    // The two lists treat a missing models array differently: list_installed makes it an error,
    // while list_loaded, in the table below, gives an empty list. Text that is not JSON is an
    // error for both, but only list_installed puts the engine prefix before it.
    server.script("GET", "/api/tags", Reply::json(R"({"error":"busy"})", 500));
    EXPECT_EQ(transport->list_installed().error(),
              "Local reasoning engine unavailable: the runtime returned no model list");
    server.script("GET", "/api/tags", Reply::text("<html>", 200));
    EXPECT_EQ(transport->list_installed().error(),
              "Local reasoning engine unavailable: the runtime did not answer with JSON");
    server.script("GET", "/api/tags", Reply::json(R"({"models":[]})", 500));
    EXPECT_EQ(transport->list_installed().value().size(), 0u);

    struct Case {
        const char* body;
        std::string names;  // joined by ",", or the error text
    };
    // name is looked at first, and model only if name is absent: {"name":"b","model":"x"} gives b,
    // while {"name":7,"model":"c"} is dropped because its name is there but is no string. The null
    // model and the bare "d" are dropped too, which leaves a,b,e. An empty list shows up as an
    // empty string.
    const Case cases[] = {
        {R"({"models":[{"model":"a"},{"name":"b","model":"x"},{"name":7,"model":"c"},{"model":null},"d",{"name":"e"}]})",
         "a,b,e"},
        {R"({"error":"busy"})", ""},
        {R"({"models":{}})", ""},
        {R"([])", ""},
        {"not json", "the runtime did not answer with JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.script("GET", "/api/ps", Reply::json(c.body, 500));
        const auto loaded = transport->list_loaded();
        EXPECT_EQ(loaded ? fmt::format("{}", fmt::join(*loaded, ",")) : loaded.error(), c.names);
    }
}

TEST(ModelTransport, FailuresBeforeAnyReply) {
    RefusingPort refusing;
    const auto transport = new_transport(refusing.endpoint());
    // One string is compared with the error of four operations, so they must all word a refused
    // connection alike.
    const std::string refused = fmt::format(
        "The model runtime did not answer: could not connect to 127.0.0.1:{}: Connection refused",
        refusing.port());
    EXPECT_EQ(transport->list_installed().error(), refused);
    EXPECT_EQ(transport->list_loaded().error(), refused);
    EXPECT_EQ(pull_with(*transport, "m").outcome, refused);
    EXPECT_EQ(transport->remove("m").error(), refused);

    // An unusable port does not make new_transport fail; the error appears once an operation needs
    // the client.
    const auto bad_port = new_transport("http://localhost:notaport");
    EXPECT_EQ(bad_port->remove("m").error(),
              "The HTTP client could not be built: the endpoint has no usable port after its host: "
              "`:notaport`");

    // A list whose body breaks off: the reader's text, URL included.
    FakeModelServer server;
    server.script("GET", "/api/ps", Reply::chunks({R"({"models":)"}).then_drop());
    EXPECT_EQ(
        new_transport(server.endpoint())->list_loaded().error(),
        "The model runtime did not answer: the connection closed before the reply's body ended (" +
            server.endpoint() + "/api/ps)");
}

TEST(ModelTransport, NonLoopbackEndpointRefusesEveryOperationWithoutAConnection) {
    FakeModelServer server;
    const std::string port = std::to_string(server.port());
    for (const std::string& endpoint :
         {"http://0.0.0.0:" + port, "http://127.1:" + port, "http://[::ffff:127.0.0.1]:" + port,
          std::string("http://example.com")}) {
        SCOPED_TRACE(endpoint);
        const auto transport = new_transport(endpoint);
        const std::string refusal(kMustBeLocal);
        EXPECT_EQ(transport->endpoint(), endpoint);
        EXPECT_EQ(transport->list_installed().error(), refusal);
        EXPECT_EQ(transport->list_loaded().error(), refusal);
        EXPECT_EQ(pull_with(*transport, "m").outcome, refusal);
        EXPECT_EQ(transport->remove("m").error(), refusal);
        EXPECT_EQ(transport->test_generate("m", "p", 48).error(), refusal);
    }
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_EQ(kMustBeLocal,
              "The model runtime must be on this machine. Kyv will not fetch a model from, or send "
              "a prompt to, an "
              "address that is not loopback.");
}

TEST(ModelTransport, TestGenerationSendsTheBudgetUnclamped) {
    FakeModelServer server;
    server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}});
    server.set_generated_text("I am running.");
    const auto transport = new_transport(server.endpoint(), 1ms);  // the test has its own time-out
    for (const std::uint32_t budget : {48u, 10000u}) {
        const auto result = transport->test_generate(
            "qwen3:14b", "Reply with one short sentence confirming you are running.", budget);
        ASSERT_TRUE(result) << result.error();
        // tokensPerSecond is derived from the other figures: 7 completion tokens over 0.35 s of
        // generation give 20.0. Counting the 0.005 s of loading as well would give about 19.7.
        EXPECT_EQ(
            nlohmann::ordered_json(*result).dump(),
            R"({"text":"I am running.","model":"qwen3:14b","promptTokens":12,"completionTokens":7,)"
            R"("loadSeconds":0.005,"generationSeconds":0.35,"tokensPerSecond":20.0})");
        // back() picks this round's request, since the server keeps the earlier ones.
        // 0.699999988079071 is the float nearest to 0.7 written out as a double; a value held as a
        // double throughout would be sent as 0.7.
        EXPECT_EQ(
            server.requests().back().body,
            fmt::format(
                R"({{"model":"qwen3:14b","options":{{"num_predict":{},"temperature":0.699999988079071}},)"
                R"("prompt":"Reply with one short sentence confirming you are running.","stream":false}})",
                budget));
    }
    // A model that is not installed is reported with the engine prefix seen on list_installed, not
    // with the "runtime refused" wording of pull and remove.
    EXPECT_EQ(
        transport->test_generate("ghost", "p", 48).error(),
        R"(Local reasoning engine unavailable: the runtime returned HTTP 404: model "ghost" not found, try pulling it first)");
}

}  // namespace
}  // namespace kyv::models::transport
