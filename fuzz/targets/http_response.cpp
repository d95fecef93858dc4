// The HTTP client's reply reader, which the update checker, the model
// clients, web search and the image engine read every outside reply with:
// the input is a byte of flags, then the reply (status line, headers, a
// length, chunked or closing body) cut by its next byte into at most
// kMostReads reads (each costs a turn of the client's I/O context, far more
// than parsing a byte), read from memory after a request
// (exchange_in_memory) under small limits, as a whole body (read_body), as
// lines (read_line) or as pieces (read_piece), as the flags pick; a HEAD
// request when they say so; with flag 8 the reply's run markers are
// replaced by their runs (fuzz::with_runs), so that a short input holds a
// body past the bound. What is handed out stays within the limits: a
// line is valid UTF-8 without a line feed, and a body no longer than its
// bound. It is what the reply's bytes hold, read apart from the client
// (fuzz::body_held: its length, chunks or end): a body over its bound there is
// refused, never handed out cut. The reply is read twice, whole and cut: the
// status, the body, the lines and the bytes of the pieces are the same both
// times.
//
// Its mutations (LLVMFuzzerCustomMutator) put a head of each framing before
// the body, its length restated, or a run marker in the body.
//
// Inputs of up to 16384 bytes: replies past the small limits.
// libFuzzer: -max_len=16384
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "fuzz_mutate.hpp"
#include "fuzz_reply.hpp"

namespace {

using namespace kyv;

constexpr std::size_t kMostReads = 64;
// The most bytes its runs make a reply: four times the body's bound.
constexpr std::size_t kMostSent = 16384;

// What one reading of `reads` handed out, as text.
std::string reply_read_from(std::vector<std::string> reads, std::uint8_t flags,
                            std::string_view raw) {
    const net::Limits limits = fuzz::small_limits();
    net::Target target;
    target.scheme = net::Scheme::Https;
    target.host = "updates.example";
    target.port = 443;
    net::Request request;
    request.method = (flags & 4) != 0 ? "HEAD" : "GET";
    request.path = "/kyv/latest.json";
    auto reply = net::exchange_in_memory(std::move(reads), target, request,
                                         net::Timeouts::all(std::chrono::seconds(30)), limits);
    if (!reply) return fuzz::no_reply(reply.error());
    return fuzz::read_out(*reply, flags, limits, raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::uint8_t flags = fuzz::first_byte(input);
    // The reply's bytes, after the flags and the byte that cuts them.
    const std::string sent = (flags & 8) != 0 ? fuzz::with_runs(input.substr(1), kMostSent)
                                              : std::string(input.substr(1));
    const std::string_view raw =
        std::string_view(sent).substr(std::min<std::size_t>(1, sent.size()));
    auto [whole, cut] = fuzz::whole_and_cut(sent, kMostReads);
    fuzz::require_same(reply_read_from(std::move(whole), flags, raw),
                       reply_read_from(std::move(cut), flags, raw));
    return 0;
}

// Half the time libFuzzer's own mutation; else the reply's head replaced by
// one of each framing (a length, chunked, to the end) with the body's length
// (after its runs) restated, or a run marker put in the body.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned seed) {
    fuzz::Random random(seed);
    const auto choice = fuzz::below(random, 4);
    if (choice < 2 || size < 2) return LLVMFuzzerMutate(data, size, max_size);
    std::string input(fuzz::text_of(data, size));
    std::string reply = input.substr(2);
    const auto head_end = reply.find("\r\n\r\n");
    std::string body = head_end == std::string::npos ? reply : reply.substr(head_end + 4);
    if (choice == 2) {
        const std::size_t length =
            ((input[0] & 8) != 0 ? fuzz::with_runs(body, kMostSent) : body).size();
        switch (fuzz::below(random, 3)) {
            case 0:
                reply =
                    fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", length, body);
                break;
            case 1:
                reply = fmt::format(
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                    length, body);
                break;
            default:
                reply = "HTTP/1.1 200 OK\r\n\r\n" + body;
                break;
        }
    } else {
        // After at least one byte of the body, the run's.
        const std::size_t at =
            body.empty() ? reply.size()
                         : reply.size() - body.size() + 1 + fuzz::below(random, body.size());
        input[0] = static_cast<char>(input[0] | 8);
        reply.insert(at, fuzz::run_marker(random));
    }
    return fuzz::put_mutated(input.substr(0, 2) + reply, data, size, max_size);
}
