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
// bound.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "net/http_client.hpp"
#include "text/text.hpp"

namespace {

constexpr std::size_t kMostReads = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::uint8_t flags = fuzz::first_byte(input);
    net::Limits limits;
    limits.max_header_bytes = 1024;
    limits.max_body_bytes = 4096;
    limits.max_line_bytes = 256;
    net::Target target;
    target.scheme = net::Scheme::Https;
    target.host = "updates.example";
    target.port = 443;
    net::Request request;
    request.method = (flags & 4) != 0 ? "HEAD" : "GET";
    request.path = "/kyv/latest.json";
    auto reply =
        net::exchange_in_memory(fuzz::reads_of(input.substr(1), kMostReads), target, request,
                                net::Timeouts::all(std::chrono::seconds(30)), limits);
    if (!reply) return 0;
    (void)reply->status();
    (void)reply->header("Content-Type");
    switch (flags % 4) {
        case 0: {
            const auto body = reply->read_body();
            if (body && body->size() > limits.max_body_bytes) std::abort();
            break;
        }
        case 1:
            for (int lines = 0; lines < 10'000; ++lines) {
                const auto line = reply->read_line();
                if (!line || !*line) break;
                if ((*line)->size() > limits.max_line_bytes ||
                    (*line)->find('\n') != std::string::npos || !text::is_valid_utf8(**line))
                    std::abort();
            }
            break;
        case 2:
            for (int pieces = 0; pieces < 10'000; ++pieces) {
                const auto piece = reply->read_piece();
                if (!piece || piece->empty()) break;
                if (piece->size() > net::kReadBufferBytes) std::abort();
            }
            break;
        default: {
            // A line first, then the rest whole, as a caller that reads a
            // status line before the document.
            const auto line = reply->read_line();
            if (line && *line) (void)reply->read_body();
            break;
        }
    }
    return 0;
}
