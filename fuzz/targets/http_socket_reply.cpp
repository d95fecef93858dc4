// The HTTP client's reply reader over a plain TCP socket (net::exchange to a
// peer on 127.0.0.1, as the model clients reach a local server): its own
// reads of the socket, which the in-memory exchange (http_response) does not
// take. The input is a byte of flags, as http_response reads them, then the
// reply the peer sends once it has the request, cut by its next byte into
// at most kMostReads reads that the client meets one by one
// (fuzz::LoopbackPeer). What is handed out is held to the reply's bytes as
// http_response holds it. The reply is read twice, whole and cut: the status,
// the body, the lines and the bytes of the pieces are the same both times.
//
// Inputs of up to 16384 bytes: replies past the small limits.
// libFuzzer: -max_len=16384
#include <algorithm>
#include <cstdlib>

#include "fuzz_loopback.hpp"
#include "fuzz_reply.hpp"

namespace {

using namespace kyv;

constexpr std::size_t kMostReads = 16;

fuzz::LoopbackPeer& peer() {
    static fuzz::LoopbackPeer kPeer;
    return kPeer;
}

// What one reading of `reads` handed out, as text.
std::string socket_reply_read_from(const std::vector<std::string>& reads, std::uint8_t flags,
                                   std::string_view raw) {
    const net::Limits limits = fuzz::small_limits();
    const auto answer = [&](std::string_view request) -> std::optional<std::vector<std::string>> {
        if (request.find("\r\n\r\n") == std::string_view::npos) return std::nullopt;
        return reads;
    };
    return peer().serve(answer, [&](std::uint16_t port) {
        net::Target target;
        target.host = "127.0.0.1";
        target.port = port;
        net::Request request;
        request.method = (flags & 4) != 0 ? "HEAD" : "GET";
        request.path = "/api/tags";
        auto reply =
            net::exchange(target, request, net::Timeouts::all(std::chrono::seconds(5)), limits);
        if (!reply) return fuzz::no_reply(reply.error());
        return fuzz::read_out(*reply, flags, limits, raw);
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)peer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::uint8_t flags = fuzz::first_byte(input);
    // The reply's bytes, after the flags and the byte that cuts them.
    const std::string_view raw = input.substr(std::min<std::size_t>(2, input.size()));
    const auto [whole, cut] = fuzz::whole_and_cut(input.substr(1), kMostReads);
    fuzz::require_same(socket_reply_read_from(whole, flags, raw),
                       socket_reply_read_from(cut, flags, raw));
    return 0;
}
