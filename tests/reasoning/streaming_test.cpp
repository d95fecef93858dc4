#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "fixtures/fake_model_server.hpp"
#include "fixtures/wait.hpp"
#include "reasoning/ollama.hpp"

namespace kyv::reasoning::ollama {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::RefusingPort;
using testing::Reply;

GenerateOptions options(CognitionMode mode = CognitionMode::Normal,
                        std::uint32_t max_tokens = 512) {
    GenerateOptions o;
    o.prompt = "Hi";
    o.max_tokens = max_tokens;
    o.mode = mode;
    return o;
}

// One streamed generation: what the sink got and how it ended (the result as
// JSON, or the error text).
struct StreamRun {
    std::vector<StreamChunk> chunks;
    std::string outcome;
    int cancel_checks = 0;
};

StreamRun stream(const ReasoningClient& client,
                 std::function<bool(const StreamRun&)> cancel_when = {},
                 const GenerateOptions& o = options()) {
    StreamRun run;
    const auto result = client.generate_streaming(
        o, [&](StreamChunk c) { run.chunks.push_back(std::move(c)); },
        [&] {
            ++run.cancel_checks;
            return cancel_when && cancel_when(run);
        });
    run.outcome = result ? nlohmann::ordered_json(*result).dump() : result.error();
    return run;
}

StreamRun stream_reply(Reply reply, std::chrono::milliseconds timeout = 20s) {
    FakeModelServer server;
    server.script("POST", "/api/generate", std::move(reply));
    return stream(new_client(server.endpoint(), "qwen3:14b", timeout));
}

StreamChunk piece(std::string text) {
    return StreamChunk::response(std::move(text));
}

// A stream with every kind of line: thinking lines (the mark goes out once),
// blank and white-space lines, CR LF, multi-byte characters raw and escaped, a
// response of one blank, an error member passed over, the done line with its
// last piece and counters, and a line after done that is never read.
const std::string kStream =
    "{\"model\":\"qwen3:14b\",\"thinking\":\"Let me\",\"response\":\"\",\"done\":false}\n"
    "\n"
    "{\"model\":\"qwen3:14b\",\"thinking\":\"think\u2026\",\"response\":\"\",\"done\":false}\r\n"
    "  \t \n"
    "{\"model\":\"qwen3:14b\",\"thinking\":\" \",\"response\":\"Gr\u00fc\u00dfe\",\"done\":false}\n"
    "{\"model\":\"qwen3:14b\",\"response\":\" \",\"done\":false}\n"
    "{\"model\":\"qwen3:14b\",\"response\":\"\\u00e9t\\u00e9 \U0001F30D\",\"done\":false}\n"
    "{\"model\":\"qwen3:14b\",\"error\":\"a passing remark\"}\n"
    "{\"model\":\"qwen3:14b\",\"response\":\"!\",\"done\":true,\"done_reason\":\"stop\",\"prompt_"
    "eval_count\":12,"
    "\"eval_count\":5,\"load_duration\":250000000,\"eval_duration\":500000000}\n"
    "{\"model\":\"qwen3:14b\",\"response\":\"after the end\",\"done\":false}\n";

const std::vector<StreamChunk> kChunks = {StreamChunk::thinking(), piece("Gr\u00fc\u00dfe"),
                                          piece(" "), piece("\u00e9t\u00e9 \U0001F30D"),
                                          piece("!")};
const std::string kResult =
    "{\"text\":\"Gr\u00fc\u00dfe \u00e9t\u00e9 "
    "\U0001F30D!\",\"model\":\"qwen3:14b\",\"promptTokens\":12,"
    "\"completionTokens\":5,\"loadSeconds\":0.25,\"generationSeconds\":0.5,\"tokensPerSecond\":10."
    "0}";

// The whole reply on the wire (head, one HTTP chunk, the last chunk), cut
// into pieces of these sizes; each piece is one write, a moment after the
// previous one, so the client's reads see the cuts.
Reply wire_cut(const std::vector<std::size_t>& sizes) {
    const std::string wire = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: "
        "chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
        kStream.size(), kStream);
    Reply reply = Reply::raw("");
    reply.pieces.clear();
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
        if (at >= wire.size()) break;
        reply.pieces.push_back(wire.substr(at, size));
        at += size;
    }
    if (at < wire.size()) reply.pieces.push_back(wire.substr(at));
    return std::move(reply).with_piece_delay(1ms);
}

TEST(StreamedGeneration, OneMarkOnePiecePerLineAndTheFinalCounters) {
    const StreamRun run = stream_reply(Reply::chunks({kStream}));
    EXPECT_EQ(run.chunks, kChunks);
    EXPECT_EQ(run.outcome, kResult);
}

TEST(StreamedGeneration, SameSinkCallsWhereverTheNetworkCutsTheReply) {
    FakeModelServer server;
    const auto client = new_client(server.endpoint(), "qwen3:14b", 20s);
    const std::size_t wire_size = wire_cut({}).pieces.at(0).size();
    auto check = [&](const std::string& how, Reply reply) {
        SCOPED_TRACE(how);
        server.script("POST", "/api/generate", std::move(reply));
        const StreamRun run = stream(client);
        EXPECT_EQ(run.chunks, kChunks);
        EXPECT_EQ(run.outcome, kResult);
    };

    check("one byte per read", wire_cut(std::vector<std::size_t>(wire_size, 1)));
    for (std::size_t cut = 1; cut < wire_size; ++cut)
        check(fmt::format("cut at {}", cut), wire_cut({cut}));
    std::mt19937 random(20261213);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::size_t> sizes;
        for (std::size_t total = 0; total < wire_size;)
            total += sizes.emplace_back(1 + random() % 97);
        check(fmt::format("random chunking {}", round), wire_cut(sizes));
    }
    // The body framed by Content-Length instead of chunks, cut in random places.
    for (int round = 0; round < 10; ++round) {
        Reply reply = Reply::chunks({});
        reply.chunked = false;
        for (std::size_t at = 0; at < kStream.size();) {
            const std::size_t size = 1 + random() % 61;
            reply.pieces.push_back(kStream.substr(at, size));
            at += size;
        }
        check(fmt::format("content-length round {}", round),
              std::move(reply).with_piece_delay(1ms));
    }
}

TEST(StreamedGeneration, ThinkingMarkGoesOutOnceBeforeTheFirstPiece) {
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) lines.push_back(R"({"thinking":"hmm","response":""})");
    lines.push_back(R"({"thinking":"","response":"A"})");
    lines.push_back(R"({"thinking":"more","response":"B","done":true})");
    const StreamRun run = stream_reply(Reply::ndjson(lines));
    EXPECT_EQ(run.chunks,
              (std::vector<StreamChunk>{StreamChunk::thinking(), piece("A"), piece("B")}));

    // No thinking at all: no mark; an empty thinking value is none.
    const StreamRun plain =
        stream_reply(Reply::ndjson({R"({"thinking":"","response":"A","done":true})"}));
    EXPECT_EQ(plain.chunks, (std::vector<StreamChunk>{piece("A")}));
}

// A line counts by the members its parsed value keeps: the last of a name
// given twice, the line's own members only (not those of a value nested in
// it), "response" and "thinking" when they are strings, "done" when it is true.
TEST(StreamedGeneration, ALineCountsByTheMembersItsValueKeeps) {
    struct Case {
        std::string line;
        std::vector<StreamChunk> chunks;
        bool done;
    };
    const std::vector<Case> cases = {
        {R"({"response":"a","response":"b"})", {piece("b")}, false},
        {R"({"response":"a","response":7})", {}, false},
        {R"({"response":["a"],"response":"b","thinking":{"x":1}})", {piece("b")}, false},
        {R"({"nested":{"response":"a","done":true,"thinking":"t"}})", {}, false},
        {R"({"list":[{"response":"a"}],"response":"b"})", {piece("b")}, false},
        {R"(["response","a"])", {}, false},
        {R"("response")", {}, false},
        {R"({"thinking":"t","thinking":""})", {}, false},
        {R"({"thinking":1,"thinking":"t","response":"c"})",
         {StreamChunk::thinking(), piece("c")},
         false},
        {R"({"done":"true","response":"d"})", {piece("d")}, false},
        {R"({"done":true,"done":false})", {}, false},
        {R"({"done":true,"done":null})", {}, false},
        {R"({"done":false,"done":true,"response":"e"})", {piece("e")}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<StreamChunk> chunks;
        const ChunkSink sink = [&](StreamChunk chunk) { chunks.push_back(std::move(chunk)); };
        StreamAssembly assembly(sink);
        const auto done = assembly.take(c.line);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(*done, c.done);
        EXPECT_EQ(chunks, c.chunks);
    }
    std::vector<StreamChunk> chunks;
    const ChunkSink sink = [&](StreamChunk chunk) { chunks.push_back(std::move(chunk)); };
    for (const std::string line : {R"({"response":"a")", R"({"response":"a"} x)", "nul"}) {
        StreamAssembly assembly(sink);
        EXPECT_FALSE(assembly.take(line)) << line;
    }
    EXPECT_TRUE(chunks.empty());
}

TEST(StreamedGeneration, EndingsAndFailuresGiveTheirTexts) {
    RefusingPort refusing;
    struct Case {
        const char* name;
        Reply reply;
        std::vector<StreamChunk> chunks;
        std::string outcome;  // "{url}" stands for the request's URL
    };
    const std::string ok =
        R"({"text":"x","model":"qwen3:14b","promptTokens":0,"completionTokens":0,"loadSeconds":0.0,)"
        R"("generationSeconds":0.0,"tokensPerSecond":0.0})";
    const Case cases[] = {
        {"last line without a line feed",
         Reply::chunks({"\n", R"({"response":"x","done":true})"}),
         {piece("x")},
         ok},
        {"no final message",
         Reply::ndjson({R"({"response":"x"})", R"({"response":"y","done":"true"})"}),
         {piece("x"), piece("y")},
         "Local reasoning engine unavailable: the stream ended without a final message"},
        {"empty body",
         Reply::chunks({}),
         {},
         "Local reasoning engine unavailable: the stream ended without a final message"},
        {"done after white space only",
         Reply::ndjson({R"({"response":" "})", R"({"response":"\n\t","done":true})"}),
         {piece(" "), piece("\n\t")},
         "Local reasoning engine unavailable: the runtime returned no text"},
        {"done without any text",
         Reply::ndjson({R"({"thinking":"a","done":true})"}),
         {StreamChunk::thinking()},
         "Local reasoning engine unavailable: the runtime returned no text"},
        {"a line that is not JSON",
         Reply::ndjson({R"({"response":"x"})", "data: {}"}),
         {piece("x")},
         "Local reasoning engine unavailable: the runtime did not answer with JSON"},
        {"JSON that is not an object is passed over",
         Reply::ndjson({"[1]", "7", R"({"response":"x","done":true})"}),
         {piece("x")},
         ok},
        {"a line that is not UTF-8",
         Reply::ndjson({R"({"response":"x"})", "{\"response\":\"\xff\"}"}),
         {piece("x")},
         "Local reasoning engine unavailable: a line of the reply is not valid UTF-8 ({url})"},
        {"dropped mid-stream",
         Reply::ndjson({R"({"response":"x"})"}).then_drop(),
         {piece("x")},
         "Local reasoning engine unavailable: the connection closed before the reply's body ended "
         "({url})"},
        {"stalled mid-stream",
         Reply::ndjson({R"({"response":"x"})"}).then_stall(),
         {piece("x")},
         "Local reasoning engine unavailable: the reply stalled: nothing arrived within 2500 ms "
         "({url})"},
        {"404 with an error",
         Reply::json(R"({"error":"model \"qwen3:14b\" not found"})", 404),
         {},
         R"(Local reasoning engine unavailable: the runtime returned HTTP 404: model "qwen3:14b" not found)"},
        {"500 not JSON",
         Reply::text("oops", 500),
         {},
         "Local reasoning engine unavailable: the runtime returned HTTP 500"},
        {"refusal cut off",
         Reply::text("oops", 500).then_drop(),
         {},
         "Local reasoning engine unavailable: the connection closed before the reply's body ended "
         "({url})"},
    };
    FakeModelServer server;
    const std::string url = server.endpoint() + "/api/generate";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script("POST", "/api/generate", c.reply);
        const bool stalls = c.reply.ending == Reply::Ending::Stall;
        const StreamRun run =
            stream(new_client(server.endpoint(), "qwen3:14b", stalls ? 2500ms : 20s));
        EXPECT_EQ(run.chunks, c.chunks);
        std::string expected = c.outcome;
        if (const auto at = expected.find("{url}"); at != std::string::npos)
            expected.replace(at, 5, url);
        EXPECT_EQ(run.outcome, expected);
    }

    const StreamRun refused = stream(new_client(refusing.endpoint(), "m", 20s));
    EXPECT_EQ(refused.outcome,
              fmt::format("Local reasoning engine unavailable: could not connect to 127.0.0.1:{}: "
                          "Connection refused",
                          refusing.port()));
}

TEST(StreamedGeneration, CancelStopsBeforeTheRequestOrTheNextLine) {
    FakeModelServer server;
    const auto client = new_client(server.endpoint(), "qwen3:14b", 20s);

    const StreamRun before = stream(client, [](const StreamRun&) { return true; });
    EXPECT_EQ(before.outcome, "cancelled");
    EXPECT_EQ(before.cancel_checks, 1);
    EXPECT_EQ(server.connection_count(), 0u);

    // Three pieces, then a fourth line the client must not wait for: were it
    // read, the stall would end the call with a time-out instead.
    server.script(
        "POST", "/api/generate",
        Reply::ndjson({R"({"response":"1"})", R"({"response":"2"})", R"({"response":"3"})"})
            .then_stall());
    const StreamRun after =
        stream(client, [](const StreamRun& run) { return run.chunks.size() == 3; });
    EXPECT_EQ(after.outcome, "cancelled");
    EXPECT_EQ(after.chunks, (std::vector<StreamChunk>{piece("1"), piece("2"), piece("3")}));
}

// A cancel while the client waits on the server ends the call at once, with
// the connection closed: whether the server has stalled after a piece, has
// not sent its head, or drips a line that never ends. The client's own
// time-out (two minutes) is far beyond the test's deadline, and a drip never
// lets it expire.
TEST(StreamedGeneration, CancelInterruptsAWaitForTheServer) {
    struct Case {
        std::string name;
        Reply reply;
        // True once the call waits where the case means it to.
        std::function<bool(const FakeModelServer&, const StreamRun&)> waiting;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"stalled after a piece", Reply::ndjson({R"({"response":"1"})"}).then_stall(),
         [](const FakeModelServer&, const StreamRun& run) { return !run.chunks.empty(); }});
    cases.push_back(
        {"no head", Reply::stall(), [](const FakeModelServer& server, const StreamRun&) {
             return server.request_count("POST", "/api/generate") == 1;
         }});
    cases.push_back({"a line that drips",
                     Reply::chunks({"{"}).with_piece_delay(5ms).repeated(1'000'000),
                     [](const FakeModelServer& server, const StreamRun&) {
                         return server.bytes_sent() > 300;
                     }});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> cancel{false};
        std::mutex seen_mutex;
        StreamRun seen;  // what the call had when it last asked the cancel check
        std::future<StreamRun> call;
        // Declared after the call: going first, it releases a call that
        // ignored the cancel, so a failure shows here instead of hanging.
        FakeModelServer server;
        server.script("POST", "/api/generate", std::move(c.reply));
        call = std::async(std::launch::async, [&, endpoint = server.endpoint()] {
            return stream(new_client(endpoint, "qwen3:14b", 120s), [&](const StreamRun& run) {
                std::lock_guard lock(seen_mutex);
                seen.chunks = run.chunks;
                return cancel.load();
            });
        });
        kyv::testing::wait_until(
            [&] {
                std::lock_guard lock(seen_mutex);
                return c.waiting(server, seen);
            },
            "the call to get there");
        cancel = true;
        ASSERT_EQ(call.wait_for(20s), std::future_status::ready)
            << "the cancel did not end the call";
        EXPECT_EQ(call.get().outcome, "cancelled");
    }
}

TEST(StreamedGeneration, RequestIsThePlainOneWithStreamOn) {
    struct Case {
        CognitionMode mode;
        std::uint32_t max_tokens;
        const char* body;
    };
    const Case cases[] = {
        {CognitionMode::Normal, 512,
         R"({"model":"qwen3:14b","options":{"num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":true})"},
        {CognitionMode::Deep, 3000,
         R"({"model":"qwen3:14b","options":{"num_predict":6000,"temperature":0.699999988079071},"prompt":"Hi","stream":true,"think":true})"},
        {CognitionMode::Auto, 512,
         R"({"model":"qwen3:14b","options":{"num_predict":512,"temperature":0.699999988079071},"prompt":"Hi","stream":true,"think":false})"},
    };
    for (const auto& c : cases) {
        FakeModelServer server;
        server.set_installed({{"qwen3:14b", 1, "14B", "Q4"}});
        server.set_generated_text("Hello there");
        const StreamRun run = stream(new_client(server.endpoint() + "//", "qwen3:14b", 20s), {},
                                     options(c.mode, c.max_tokens));
        EXPECT_EQ(run.chunks, (std::vector<StreamChunk>{piece("Hello"), piece(" there")}));
        const auto sent = server.requests().at(0);
        EXPECT_EQ(sent.target, "/api/generate");
        EXPECT_EQ(sent.body, c.body);
    }
}

TEST(StreamedGeneration, NonLoopbackEndpointIsRefusedBeforeAnything) {
    FakeModelServer server;
    const std::string port = std::to_string(server.port());
    for (const std::string& endpoint :
         {"http://0.0.0.0:" + port, "http://127.1:" + port, "http://[::ffff:127.0.0.1]:" + port}) {
        const StreamRun run =
            stream(new_client(endpoint, "qwen3:14b", 20s), [](const StreamRun&) { return true; });
        EXPECT_EQ(run.outcome,
                  "Local reasoning engine unavailable: the reasoning runtime must be local");
        EXPECT_EQ(run.cancel_checks, 0);
    }
    EXPECT_EQ(server.connection_count(), 0u);
}

// A line may be 16 MiB long; one byte more fails the read with the reader's
// text, and a line that never ends is not read beyond the bound.
TEST(StreamedGeneration, LinesAreBoundedAt16MiB) {
    constexpr std::size_t kBound = 16 * 1024 * 1024;
    // A done line padded with blanks to exactly `size` bytes.
    auto line_of = [](std::size_t size) {
        std::string line = R"({"response":"x","done":true})";
        line.resize(size, ' ');
        return line;
    };
    FakeModelServer server;
    const std::string url = server.endpoint() + "/api/generate";
    const auto client = new_client(server.endpoint(), "qwen3:14b", 20s);

    // Exactly at the bound, its CR LF split across two writes.
    Reply at_bound = Reply::chunks({line_of(kBound) + "\r", "\n"});
    server.script("POST", "/api/generate", std::move(at_bound));
    const StreamRun accepted = stream(client);
    EXPECT_EQ(accepted.chunks, std::vector<StreamChunk>{piece("x")}) << accepted.outcome;

    server.script("POST", "/api/generate", Reply::chunks({line_of(kBound + 1) + "\n"}));
    EXPECT_EQ(
        stream(client).outcome,
        "Local reasoning engine unavailable: a line of the reply is longer than 16777216 bytes (" +
            url + ")");

    // An endless line: the client stops after the bound, so the server can
    // write little more than the bound and what the sockets buffer.
    FakeModelServer endless_server;
    endless_server.script("POST", "/api/generate",
                          Reply::chunks({std::string(1 << 20, 'a')}).repeated(1 << 20));
    const StreamRun endless = stream(new_client(endless_server.endpoint(), "qwen3:14b", 20s));
    EXPECT_EQ(endless.outcome,
              "Local reasoning engine unavailable: a line of the reply is longer than 16777216 "
              "bytes (" +
                  endless_server.endpoint() + "/api/generate)");
    EXPECT_TRUE(endless.chunks.empty());
    EXPECT_LT(endless_server.bytes_sent(), 4 * kBound);
}

}  // namespace
}  // namespace kyv::reasoning::ollama
