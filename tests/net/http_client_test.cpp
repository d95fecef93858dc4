#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixtures/cut_reads.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/sockets.hpp"

namespace kyv::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::RefusingPort;
using testing::Reply;

Target local(std::uint16_t port) {
    return Target{Scheme::Http, "127.0.0.1", port, {"127.0.0.1"}, {}};
}

// Replies that should arrive get a generous time-out; only the stall cases
// wait for the short one to run out.
const Timeouts kLong = Timeouts::all(20s);
const Timeouts kShort = Timeouts::all(300ms);
const Timeouts kShortRead{20s, 20s, 300ms};

// Reads every line until the end, or the first error as the last element.
std::vector<std::string> all_lines(Response& r) {
    std::vector<std::string> out;
    for (;;) {
        auto line = r.read_line();
        if (!line) {
            out.push_back("error: " + line.error());
            return out;
        }
        if (!*line) return out;
        out.push_back(**line);
    }
}

TEST(HttpClient, SendsTheRequestAndReadsTheWholeBody) {
    FakeModelServer server;
    server.script("POST", "/api/x", Reply::json(R"({"ok":true})", 201));
    Request request{"POST", "/api/x?q=1", {{"Content-Type", "application/json"}}, R"({"a":1})"};
    auto r = send(local(server.port()), request, kLong);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status(), 201);
    EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->read_body().value(), R"({"ok":true})");

    const auto got = server.requests().at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/api/x?q=1");
    EXPECT_EQ(got.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(got.header("content-length"), "7");
    EXPECT_EQ(got.body, R"({"a":1})");
    EXPECT_TRUE(got.raw.starts_with("POST /api/x?q=1 HTTP/1.1\r\n"));
}

TEST(HttpClient, ReadsLinesAcrossChunkBoundaries) {
    FakeModelServer server;
    server.script("GET", "/s",
                  Reply::chunks({"{\"a\":", "1}\r\n", "\n  \n{\"b\"", ":2}\n", "last"}));
    auto r = send(local(server.port()), {"GET", "/s"}, kLong);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(all_lines(*r),
              (std::vector<std::string>{R"({"a":1})", "", "  ", R"({"b":2})", "last"}));
}

TEST(HttpClient, LinesLongerThanTheReadBufferArriveWhole) {
    FakeModelServer server;
    const std::string big(3 * kReadBufferBytes + 5, 'x');
    server.script("GET", "/s", Reply::ndjson({big, "y"}));
    auto r = send(local(server.port()), {"GET", "/s"}, kLong);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(all_lines(*r), (std::vector<std::string>{big, "y"}));
}

// A read that ends inside a chunk's size line or inside the last chunk:
// the parser waits for the rest, and the next reads bring it (the end of an
// empty body's last chunk too, byte by byte).
TEST(HttpClient, AChunkLineSplitOverTwoReadsIsReadWhole) {
    FakeModelServer server;
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string second = "bcdefghijklmnop\n\r\n0\r\n\r\n";
    const std::vector<std::string> both{"a", "bcdefghijklmnop"};
    struct Case {
        std::string first;
        std::vector<std::string> rest;
        std::vector<std::string> lines;
    };
    for (const auto& [first, rest, lines] : std::vector<Case>{
             {"0\r\n", {"\r\n"}, {}},
             {"0\r\n\r", {"\n"}, {}},
             {"0\r\n", {"\r", "\n"}, {}},
             {"0", {"\r", "\n", "\r", "\n"}, {}},
             {"2\r\na\n\r\n1", {"0\r\n" + second}, both},
             {"2\r\na\n\r\n10\r", {"\n" + second}, both},
             {"2\r\na\n\r\n", {"10\r\n" + second}, both},
             {"2\r\na\n\r\n10\r\n" + second.substr(0, 20), {second.substr(20)}, both},
             {"2\r\na\n\r\n10\r\n" + second.substr(0, 21), {second.substr(21)}, both},
             {"2\r\na\n\r\n10\r\n" + second.substr(0, 22), {second.substr(22)}, both},
         }) {
        SCOPED_TRACE(first);
        Reply reply = Reply::raw(head + first);
        for (const auto& piece : rest) reply.pieces.push_back(piece);
        server.script("GET", "/s", std::move(reply).with_piece_delay(50ms));
        auto r = send(local(server.port()), {"GET", "/s"}, kLong);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(all_lines(*r), lines);
    }
}

// A chunked body that breaks or is cut short fails with the same text
// wherever a read ends in it: a broken line is found broken even when the
// stream ends right after it, and four bytes of an empty body's end are no
// end.
TEST(HttpClient, AChunkedBodyFailsAlikeWhereverAReadEnds) {
    const Target target{Scheme::Http, "127.0.0.1", 80, {"127.0.0.1"}, {}};
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const auto failed = [&](std::string_view text) {
        return fmt::format("error: {} ({})", text, url_of(target, "/s"));
    };
    const std::string bad_line = failed("could not read the reply's body: bad line ending");
    const std::string bad_chunk = failed("could not read the reply's body: bad chunk");
    const std::string cut_short = failed("the connection closed before the reply's body ended");
    struct Case {
        std::string body;
        std::string read;
    };
    const Case cases[] = {
        {"4\r\nabcd\r\n0\r\n\r\n", "abcd"},
        {"0\r\n\r\n", ""},
        {"4\r\x1b\n", bad_line},
        {"4\r\nabcd\r\n2\r\x1b", bad_line},
        {"4\r\nabcd0\r\nX", bad_chunk},
        {"0\r\n\r", cut_short},
        {"4\r\nabcd\r\n0\r\n\r", cut_short},
    };
    for (const auto& c : cases) {
        const std::string sent = head + c.body;
        for (std::size_t cut = head.size(); cut <= sent.size(); ++cut) {
            std::vector<std::string> reads{sent.substr(0, cut)};
            if (cut < sent.size()) reads.push_back(sent.substr(cut));
            auto reply = exchange_in_memory(std::move(reads), target, {"GET", "/s"}, kLong);
            ASSERT_TRUE(reply) << c.body;
            const auto body = reply->read_body();
            EXPECT_EQ(body ? *body : "error: " + body.error(), c.read)
                << ::testing::PrintToString(c.body) << " cut at " << cut;
        }
    }
}

// A reply's head is judged as a whole against its limit, alike however its
// bytes come: whole, byte by byte or line by line. One whose end comes
// within the limit is read, one past it is too large, one the stream cuts
// before its end is no reply.
TEST(HttpClient, AReplyHeadIsJudgedAlikeHoweverItsBytesCome) {
    const Target target{Scheme::Http, "127.0.0.1", 80, {"127.0.0.1"}, {}};
    Limits limits;
    limits.max_header_bytes = 1024;
    // A head of `size` bytes with its blank line, then a body.
    const auto reply = [](std::size_t size) {
        const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
        return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\nok";
    };
    const auto failed = [&](std::string_view text) {
        return fmt::format("{} ({})", text, url_of(target, "/h"));
    };
    struct Case {
        std::string what;
        std::string sent;
        std::string read;
    };
    const Case cases[] = {
        {"a head well within the limit", reply(900), "200 ok"},
        {"a head that ends at the limit", reply(1024), "200 ok"},
        {"a head a byte past the limit", reply(1025),
         failed("the reply's head is larger than 1024 bytes")},
        {"a head past the limit", reply(1060),
         failed("the reply's head is larger than 1024 bytes")},
        {"a head the stream cuts", reply(1000).substr(0, 990),
         failed("the connection closed before a reply came")},
    };
    for (const auto& c : cases) {
        auto ways = testing::cut_reads(c.sent);
        ways.emplace_back("whole", std::vector<std::string>{c.sent});
        for (const auto& [how, reads] : ways) {
            auto got = exchange_in_memory(reads, target, {"GET", "/h"}, kLong, limits);
            std::string read;
            if (!got) {
                read = got.error().text();
            } else {
                const auto body = got->read_body();
                read = fmt::format("{} {}", got->status(), body ? *body : body.error());
            }
            EXPECT_EQ(read, c.read) << c.what << ", " << how;
        }
    }
}

// What read_body hands out is bounded alike however the body's bytes come,
// with its length, chunked or until the end of the stream, and whether a line
// was read before it (the bytes read with that line count too): a body at the
// bound is read, one a byte past it is too large.
TEST(HttpClient, ABodyIsBoundedHoweverItsBytesCome) {
    const Target target{Scheme::Http, "127.0.0.1", 80, {"127.0.0.1"}, {}};
    Limits limits;
    limits.max_body_bytes = 4096;
    const std::string too_large =
        fmt::format("the reply's body is larger than 4096 bytes ({})", url_of(target, "/b"));
    // A reply whose body is "first\n" then `rest` bytes, sent as `framing` says.
    const auto reply = [](std::string_view framing, std::size_t rest) {
        const std::string body = "first\n" + std::string(rest, 'x');
        if (framing == "length")
            return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                               body);
        if (framing == "close") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
        std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 1000) {
            const std::string chunk = body.substr(at, 1000);
            chunked += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
        }
        return chunked + "0\r\n\r\n";
    };
    struct Case {
        std::size_t rest;
        bool line_first;
        std::string read;
    };
    const Case cases[] = {
        {4096, true, "4096 bytes"},  {4097, true, too_large},  {4200, true, too_large},
        {4090, false, "4096 bytes"}, {4091, false, too_large},
    };
    for (const std::string_view framing : {"length", "chunked", "close"}) {
        for (const auto& c : cases) {
            const std::string sent = reply(framing, c.rest);
            auto ways = testing::cut_reads(sent);
            ways.emplace_back("whole", std::vector<std::string>{sent});
            for (const auto& [how, reads] : ways) {
                auto got = exchange_in_memory(reads, target, {"GET", "/b"}, kLong, limits);
                ASSERT_TRUE(got) << got.error().text();
                if (c.line_first) {
                    ASSERT_EQ(got->read_line().value(), "first");
                }
                const auto body = got->read_body();
                EXPECT_EQ(body ? fmt::format("{} bytes", body->size()) : body.error(), c.read)
                    << framing << ", " << c.rest << (c.line_first ? " after a line, " : ", ")
                    << how;
            }
        }
    }
}

TEST(HttpClient, ReadBodyAfterLinesGivesTheRest) {
    FakeModelServer server;
    server.script("GET", "/s", Reply::chunks({"a\nb\nc", "d\ne"}));
    auto r = send(local(server.port()), {"GET", "/s"}, kLong);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->read_line().value(), "a");
    EXPECT_EQ(r->read_body().value(), "b\ncd\ne");
    EXPECT_EQ(r->read_line().value(), std::nullopt);
}

TEST(HttpClient, RedirectsAreNotFollowed) {
    FakeModelServer server;
    Reply moved = Reply::text("", 302);
    moved.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
    server.script("GET", "/a", moved);
    auto r = send(local(server.port()), {"GET", "/a"}, kLong);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status(), 302);
    EXPECT_EQ(r->header("location"), "http://127.0.0.1:1/elsewhere");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, FailuresNameTheCauseAndEndWithTheUrl) {
    FakeModelServer server;
    RefusingPort refusing;
    const std::string url = server.endpoint() + "/p";
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;  // "{url}" stands for the request's URL
    };
    const Case cases[] = {
        {"drop before head", Reply::drop(), "the connection closed before a reply came ({url})"},
        {"stall before head", Reply::stall(), "no reply within 300 ms ({url})"},
        {"slow head", Reply::json("{}").with_head_delay(2s), "no reply within 300 ms ({url})"},
        {"not HTTP", Reply::raw("SSH-2.0-nope\r\n\r\n"),
         "the reply is not valid HTTP: bad version ({url})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script("GET", "/p", c.reply);
        const bool waits_out = c.expected.starts_with("no reply");
        auto r = send(local(server.port()), {"GET", "/p"}, waits_out ? kShort : kLong);
        ASSERT_FALSE(r);
        std::string expected = c.expected;
        expected.replace(expected.find("{url}"), 5, url);
        EXPECT_EQ(r.error(), expected);
    }

    auto refused = send(local(refusing.port()), {"GET", "/p"}, kLong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("could not connect to 127.0.0.1:{}: Connection refused "
                                           "(http://127.0.0.1:{}/p)",
                                           refusing.port(), refusing.port()));
}

TEST(HttpClient, BodyFailuresNameTheCauseAndEndWithTheUrl) {
    FakeModelServer server;
    const std::string url = server.endpoint() + "/p";
    struct Case {
        const char* name;
        Reply reply;
        Limits limits;
        std::vector<std::string> lines;
    };
    Limits small_lines;
    small_lines.max_line_bytes = 8;
    const Case cases[] = {
        {"stall mid body",
         Reply::ndjson({"one"}).then_stall(),
         {},
         {"one", "error: the reply stalled: nothing arrived within 300 ms (" + url + ")"}},
        {"drop mid body",
         Reply::chunks({"one\n", "tw"}).then_drop(),
         {},
         {"one", "error: the connection closed before the reply's body ended (" + url + ")"}},
        {"line too long",
         Reply::ndjson({"12345678", "123456789"}),
         small_lines,
         {"12345678", "error: a line of the reply is longer than 8 bytes (" + url + ")"}},
        {"unterminated line too long",
         Reply::chunks({"1234", "56789"}),
         small_lines,
         {"error: a line of the reply is longer than 8 bytes (" + url + ")"}},
        {"not UTF-8",
         Reply::ndjson({"ok", "bad \xff"}),
         {},
         {"ok", "error: a line of the reply is not valid UTF-8 (" + url + ")"}},
        // A carriage return that arrives apart from its line feed does not
        // count against the bound; the bound is the same however lines split.
        {"CR at the bound apart from its LF",
         Reply::chunks({"12345678\r", "\n1234567", "8\r", "\n"}),
         small_lines,
         {"12345678", "12345678"}},
        {"bound plus one before CR LF",
         Reply::chunks({"123456789\r", "\n"}),
         small_lines,
         {"error: a line of the reply is longer than 8 bytes (" + url + ")"}},
        // A broken chunk read together with good ones before it.
        {"bad chunk",
         Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\none\nt\r\nzz\r\n"),
         {},
         {"one", "error: could not read the reply's body: bad chunk (" + url + ")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script("GET", "/p", c.reply);
        const bool stalls = c.reply.ending == Reply::Ending::Stall;
        auto r = send(local(server.port()), {"GET", "/p"}, stalls ? kShortRead : kLong, c.limits);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(all_lines(*r), c.lines);
    }

    Limits small_body;
    small_body.max_body_bytes = 10;
    server.script("GET", "/p", Reply::json("12345678901"));
    auto r = send(local(server.port()), {"GET", "/p"}, kLong, small_body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->read_body().error(), "the reply's body is larger than 10 bytes (" + url + ")");
}

// A server may answer a request before it has read it and close, which cuts
// the sending of a large body off: the reply that came is the answer. A
// close without one fails as the sending failed.
TEST(HttpClient, ASendCutOffByAReplyGetsThatReply) {
    const std::string busy =
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 6\r\n"
        "Connection: close\r\n\r\n\"busy\"";
    for (const bool replies : {true, false}) {
        SCOPED_TRACE(replies ? "a reply" : "no reply");
        const int listener = testing::bound_loopback_socket();
        ASSERT_GE(listener, 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        std::thread server([&] {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            char head[1024];
            (void)::recv(fd, head, sizeof head, 0);
            if (replies) (void)testing::write_all(fd, busy);
            ::close(fd);  // the rest unread: the close resets the connection
        });
        // More than the sockets between them hold while the server reads none of it.
        const Request request{"POST", "/p", {}, std::string(32 << 20, 'x')};
        auto r = send(local(testing::local_port(listener)), request, kLong);
        server.join();
        ::close(listener);
        if (replies) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->status(), 503);
            EXPECT_EQ(r->header("Retry-After"), "1");
            EXPECT_EQ(r->read_body(), "\"busy\"");
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with("could not send the request: ")) << r.error();
        }
    }
}

TEST(HttpClient, RefusesUnsendableRequestsWithoutConnecting) {
    FakeModelServer server;
    EXPECT_FALSE(send(local(server.port()), {"GET", "/a\r\nX-Evil: 1"}, kShort));
    EXPECT_FALSE(send(local(server.port()), {"GET", "/a b"}, kShort));
    EXPECT_FALSE(send(local(server.port()), {"GET", "noslash"}, kShort));
    EXPECT_FALSE(send(local(server.port()), {"BREW", "/"}, kShort));
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST(HttpClient, DialsOnlyThePinnedAddresses) {
    FakeModelServer server;
    // The Host header keeps the name; the connection goes to the pinned address.
    Target t{Scheme::Http, "localhost", server.port(), {"::1", "127.0.0.1"}, {}};
    auto r = send(t, {"GET", "/api/tags"}, kLong);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(server.requests().at(0).header("host"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(url_of(t, "/x"), "http://localhost:" + std::to_string(server.port()) + "/x");
}

}  // namespace
}  // namespace kyv::net
