// Replies of outside services as the HTTP client reads them: the input is a
// peer's reply (status line, headers, body) cut into reads by its first byte
// (fuzz::reads_of), read from memory by the client's own reader
// (net::exchange_in_memory) after the request that gets it. A target that
// holds the reader to what it hands on reads the reply twice, whole and cut
// (fuzz::whole_and_cut), through reply_to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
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

// The body that the bytes of a reply hold, read apart from the client: by
// its Content-Length, its chunks, or to the end of the bytes; none for a HEAD
// request or a status that has none (1xx, 204, 304). `whole`: the bytes hold
// all of it; else they end before it does, and `bytes` is what came of it.
struct HeldBody {
    std::string bytes;
    bool whole = false;
};

namespace detail {

inline bool http_space(char c) {
    return c == ' ' || c == '\t';
}

inline std::string_view trimmed(std::string_view s) {
    while (!s.empty() && http_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && http_space(s.back())) s.remove_suffix(1);
    return s;
}

// A run of 1 to `most` digits of `base` as a number, or nothing.
inline std::optional<std::uint64_t> number_of(std::string_view digits, unsigned base,
                                              std::size_t most) {
    if (digits.empty() || digits.size() > most) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 99;
        if (d >= static_cast<int>(base)) return std::nullopt;
        n = n * base + static_cast<unsigned>(d);
    }
    return n;
}

// The chunks of the chunked body `bytes` begin, joined; nothing where a
// chunk's line or its end is not as written here.
inline std::optional<HeldBody> chunks_held(std::string_view bytes) {
    HeldBody held;
    for (;;) {
        const auto line_end = bytes.find("\r\n");
        if (line_end == std::string_view::npos) return held;  // the bytes end first
        const std::string_view line = bytes.substr(0, line_end);
        const auto size = number_of(line.substr(0, line.find(';')), 16, 15);
        if (!size) return std::nullopt;
        bytes.remove_prefix(line_end + 2);
        if (*size == 0) {
            // The trailer: fields, then a blank line.
            held.whole =
                bytes.starts_with("\r\n") || bytes.find("\r\n\r\n") != std::string_view::npos;
            return held;
        }
        const std::size_t took = std::min<std::size_t>(*size, bytes.size());
        held.bytes += bytes.substr(0, took);
        bytes.remove_prefix(took);
        if (took < *size || bytes.size() < 2) return held;
        if (!bytes.starts_with("\r\n")) return std::nullopt;
        bytes.remove_prefix(2);
    }
}

}  // namespace detail

// Nothing when this reading cannot tell: no head within `max_header_bytes`,
// a line of it that is no plain field, a framing other than one length or
// "chunked" alone, or a chunk it reads no further (the client refuses such
// replies, or reads them as a more lenient reader would).
inline std::optional<HeldBody> body_held(std::string_view raw, bool head_request,
                                         std::size_t max_header_bytes) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string_view::npos || head_end + 4 > max_header_bytes ||
        !raw.starts_with("HTTP/1.") || raw.size() < 13 || raw[8] != ' ')
        return std::nullopt;
    const auto status = detail::number_of(raw.substr(9, 3), 10, 3);
    if (!status) return std::nullopt;
    std::optional<std::uint64_t> length;
    bool chunked = false;
    bool encoded = false;
    std::string_view fields = raw.substr(0, head_end + 2);
    fields.remove_prefix(fields.find("\r\n") + 2);
    while (!fields.empty()) {
        const auto end = fields.find("\r\n");
        const std::string_view field = fields.substr(0, end);
        fields.remove_prefix(end + 2);
        const auto colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0 || detail::http_space(field[0]) ||
            detail::http_space(field[colon - 1]))
            return std::nullopt;
        const std::string_view name = field.substr(0, colon);
        const std::string_view value = detail::trimmed(field.substr(colon + 1));
        if (text::ascii_iequals(name, "Content-Length")) {
            const auto n = detail::number_of(value, 10, 18);
            if (!n || (length && *length != *n)) return std::nullopt;
            length = n;
        } else if (text::ascii_iequals(name, "Transfer-Encoding")) {
            if (encoded || !text::ascii_iequals(value, "chunked")) return std::nullopt;
            encoded = chunked = true;
        }
    }
    if (length && encoded) return std::nullopt;
    std::string_view body = raw.substr(head_end + 4);
    if (head_request || *status / 100 == 1 || *status == 204 || *status == 304)
        return HeldBody{{}, true};
    if (chunked) return detail::chunks_held(body);
    if (length) {
        const bool whole = body.size() >= *length;
        return HeldBody{std::string(body.substr(0, whole ? *length : body.size())), whole};
    }
    return HeldBody{std::string(body), true};
}

// What `reply` hands out, as text: its status and type, then as `flags`
// pick (their low two bits) its body whole (read_body), its lines
// (read_line), the bytes of its pieces (read_piece; where a piece ends
// depends on the reads), or a line and then the rest whole. What is handed
// out stays within `limits`: a line is valid UTF-8 without a line feed, and a
// body, after a line or not, no longer than its bound. And it is what `raw`,
// the reply's bytes, holds, as body_held reads them where it can tell: a body
// or a line handed out as whole is whole there, the same bytes, and a body
// handed out is within its bound there (one over it is refused).
inline std::string read_out(net::Response& reply, std::uint8_t flags, const net::Limits& limits,
                            std::string_view raw) {
    const auto held = body_held(raw, (flags & 4) != 0, limits.max_header_bytes);
    // How far the bytes handed out so far reach into the held body.
    std::size_t at = 0;
    // Checks that `line` is the held body's next line (its line feed, and a
    // carriage return before it, dropped; the last needs none if whole).
    const auto next_line = [&](std::string_view line) {
        if (!held) return;
        const std::string_view rest = std::string_view(held->bytes).substr(at);
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos && !held->whole) std::abort();
        std::string_view expected = rest.substr(0, nl);
        if (nl != std::string_view::npos && expected.ends_with('\r')) expected.remove_suffix(1);
        if (line != expected) std::abort();
        at += nl == std::string_view::npos ? rest.size() : nl + 1;
    };
    // Checks that `body`, handed out as the rest, is the rest of the held body.
    const auto rest_of_body = [&](std::string_view body) {
        if (held && (!held->whole || body != std::string_view(held->bytes).substr(at)))
            std::abort();
    };
    std::string seen = std::to_string(reply.status()) + " " +
                       shown(reply.header("Content-Type").value_or("-")) + "\n";
    const auto failed = [&](const std::string& error) { return seen + "error: " + error + "\n"; };
    switch (flags % 4) {
        case 0: {
            const auto body = reply.read_body();
            if (!body) return failed(body.error());
            if (body->size() > limits.max_body_bytes) std::abort();
            rest_of_body(*body);
            seen += "body " + shown(*body) + "\n";
            break;
        }
        case 1:
            for (int lines = 0; lines < 10'000; ++lines) {
                const auto line = reply.read_line();
                if (!line) return failed(line.error());
                if (!*line) {
                    rest_of_body({});
                    break;
                }
                if ((*line)->size() > limits.max_line_bytes ||
                    (*line)->find('\n') != std::string::npos || !text::is_valid_utf8(**line))
                    std::abort();
                next_line(**line);
                seen += "line " + shown(**line) + "\n";
            }
            break;
        case 2: {
            // Where one piece ends depends on the reads; the bytes do not.
            std::string pieces;
            for (int n = 0; n < 10'000; ++n) {
                const auto piece = reply.read_piece();
                if (!piece) return failed("pieces " + shown(pieces) + ": " + piece.error());
                if (piece->empty()) {
                    rest_of_body(pieces);
                    break;
                }
                if (piece->size() > net::kReadBufferBytes) std::abort();
                pieces += *piece;
                if (held && !std::string_view(held->bytes).starts_with(pieces)) std::abort();
            }
            seen += "pieces " + shown(pieces) + "\n";
            break;
        }
        default: {
            // A line first, then the rest whole, as a caller that reads a
            // status line before the document.
            const auto line = reply.read_line();
            if (!line) return failed(line.error());
            if (!*line) {
                rest_of_body({});
                break;
            }
            next_line(**line);
            seen += "line " + shown(**line) + "\n";
            const auto body = reply.read_body();
            if (!body) return failed(body.error());
            if (body->size() > limits.max_body_bytes) std::abort();
            rest_of_body(*body);
            seen += "body " + shown(*body) + "\n";
            break;
        }
    }
    return seen;
}

}  // namespace kyv::fuzz
