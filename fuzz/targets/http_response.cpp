// The HTTP client's reply reader, which the update checker, the model
// clients, web search and the image engine read every outside reply with:
// the input is a byte of flags, then the reply (status line, headers, a
// length, chunked or closing body) cut by its next byte into at most
// kMostReads reads (each costs a turn of the client's I/O context, far more
// than parsing a byte), read from memory after a request
// (exchange_in_memory) under small limits, as a whole body (read_body), as
// lines (read_line) or as pieces (read_piece), as the flags pick; a HEAD
// request when they say so. What is handed out stays within the limits: a
// line is valid UTF-8 without a line feed, and a body no longer than its
// bound. The reply is read twice, whole and cut: the status, the body, the
// lines and the bytes of the pieces are the same both times.
//
// Inputs of up to 16384 bytes: replies past the small limits.
// libFuzzer: -max_len=16384
#include <cstdlib>

#include "fuzz_reply.hpp"

namespace {

using namespace kyv;

constexpr std::size_t kMostReads = 64;

// What one reading of `reads` handed out, as text.
std::string reply_read_from(std::vector<std::string> reads, std::uint8_t flags) {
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
    return fuzz::read_out(*reply, flags, limits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::uint8_t flags = fuzz::first_byte(input);
    auto [whole, cut] = fuzz::whole_and_cut(input.substr(1), kMostReads);
    fuzz::require_same(reply_read_from(std::move(whole), flags),
                       reply_read_from(std::move(cut), flags));
    return 0;
}
