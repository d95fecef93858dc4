// Replies of outside services as the HTTP client reads them: the input is a
// peer's reply (status line, headers, body) cut into reads by its first byte
// (fuzz::reads_of), read from memory by the client's own reader
// (net::exchange_in_memory) after the request that gets it. A target that
// holds the reader to what it hands on reads the reply twice, whole and cut
// (fuzz::whole_and_cut), through reply_to.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "net/http_client.hpp"
#include "text/text.hpp"

namespace kyv::fuzz {

// The reply to `method` `path` on the model server's usual address, read
// with `limits`; the failure is the client's own (no reply, a head that is
// not HTTP, ...).
inline Result<net::Response, net::TransportError> reply_to(std::vector<std::string> reads,
                                                           std::string_view method,
                                                           std::string_view path,
                                                           const net::Limits& limits = {}) {
    net::Target target;
    target.host = "127.0.0.1";
    target.port = 11434;
    net::Request request;
    request.method = std::string(method);
    request.path = std::string(path);
    return net::exchange_in_memory(std::move(reads), target, request,
                                   net::Timeouts::all(std::chrono::seconds(30)), limits);
}

// The reply that `input` is, cut into reads by its first byte.
inline Result<net::Response, net::TransportError> reply_of(std::string_view input,
                                                           std::string_view method,
                                                           std::string_view path,
                                                           const net::Limits& limits = {}) {
    return reply_to(reads_of(input), method, path, limits);
}

// A reply that could not be read, as an outcome compared between two
// readings: only that it failed. Which text the failure has (not valid HTTP,
// closed before a reply came) may depend on how much of the head one read
// brought, as the HTTP parser judges a field only once it has what follows.
inline std::string no_reply(const net::TransportError&) {
    return "no reply";
}

// Limits far below the defaults, so that inputs reach them.
inline net::Limits small_limits() {
    net::Limits limits;
    limits.max_header_bytes = 1024;
    limits.max_body_bytes = 4096;
    limits.max_line_bytes = 256;
    return limits;
}

// What `reply` hands out, as text: its status and type, then as `flags`
// pick (their low two bits) its body whole (read_body), its lines
// (read_line), the bytes of its pieces (read_piece; where a piece ends
// depends on the reads), or a line and then the rest whole. What is handed
// out stays within `limits`: a line is valid UTF-8 without a line feed, and a
// body, after a line or not, no longer than its bound.
inline std::string read_out(net::Response& reply, std::uint8_t flags, const net::Limits& limits) {
    std::string seen = std::to_string(reply.status()) + " " +
                       shown(reply.header("Content-Type").value_or("-")) + "\n";
    const auto failed = [&](const std::string& error) { return seen + "error: " + error + "\n"; };
    switch (flags % 4) {
        case 0: {
            const auto body = reply.read_body();
            if (!body) return failed(body.error());
            if (body->size() > limits.max_body_bytes) std::abort();
            seen += "body " + shown(*body) + "\n";
            break;
        }
        case 1:
            for (int lines = 0; lines < 10'000; ++lines) {
                const auto line = reply.read_line();
                if (!line) return failed(line.error());
                if (!*line) break;
                if ((*line)->size() > limits.max_line_bytes ||
                    (*line)->find('\n') != std::string::npos || !text::is_valid_utf8(**line))
                    std::abort();
                seen += "line " + shown(**line) + "\n";
            }
            break;
        case 2: {
            // Where one piece ends depends on the reads; the bytes do not.
            std::string pieces;
            for (int n = 0; n < 10'000; ++n) {
                const auto piece = reply.read_piece();
                if (!piece) return failed("pieces " + shown(pieces) + ": " + piece.error());
                if (piece->empty()) break;
                if (piece->size() > net::kReadBufferBytes) std::abort();
                pieces += *piece;
            }
            seen += "pieces " + shown(pieces) + "\n";
            break;
        }
        default: {
            // A line first, then the rest whole, as a caller that reads a
            // status line before the document.
            const auto line = reply.read_line();
            if (!line) return failed(line.error());
            if (!*line) break;
            seen += "line " + shown(**line) + "\n";
            const auto body = reply.read_body();
            if (!body) return failed(body.error());
            if (body->size() > limits.max_body_bytes) std::abort();
            seen += "body " + shown(*body) + "\n";
            break;
        }
    }
    return seen;
}

}  // namespace kyv::fuzz
