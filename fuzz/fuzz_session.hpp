// What the session targets share: a folder of their own for a server's
// files, and the reading of what a server wrote back on a connection (HTTP
// answers, then WebSocket frames after a 101), so a target can hold the
// server to what a peer may rely on.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_input.hpp"

namespace kyv::fuzz {

// How long a session target waits for the server to let a connection go
// before it counts that as a finding: far past libFuzzer's time-out, which
// reports a connection that hangs first, and past the time a sanitizer's
// report on a server's thread takes to symbolize (the wait would otherwise
// end the process in the middle of it).
inline constexpr std::chrono::seconds kLetGoDeadline{60};

// A private folder under the temporary folder, removed when the process
// ends normally.
inline std::filesystem::path private_folder() {
    static const std::filesystem::path folder = [] {
        std::string path = (std::filesystem::temp_directory_path() / "kyv-fuzz-XXXXXX").string();
        if (::mkdtemp(path.data()) == nullptr) std::abort();
        static std::string removed_at_exit;
        removed_at_exit = path;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed_at_exit, ignored);
        });
        return std::filesystem::path(path);
    }();
    return folder;
}

// One HTTP answer as written: its status and whether it ends the connection.
struct WrittenAnswer {
    int status = 0;
    bool close = false;
};

// What a server wrote on one connection: whole HTTP answers, each with a
// Content-Length (the server core always sends one), and after a 101 the
// bytes that follow. Aborts on bytes that are no such answer: a server never
// writes half an answer or two at once.
struct Written {
    std::vector<WrittenAnswer> answers;
    std::string after_upgrade;
};

inline Written read_written(std::string_view bytes, bool head_request_seen) {
    Written out;
    while (!bytes.empty()) {
        const auto end = bytes.find("\r\n\r\n");
        if (!bytes.starts_with("HTTP/1.") || end == std::string_view::npos) std::abort();
        const std::string_view head = bytes.substr(0, end + 4);
        WrittenAnswer answer;
        answer.status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
        answer.close = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
        bytes.remove_prefix(head.size());
        out.answers.push_back(answer);
        if (answer.status == 101) {
            out.after_upgrade = std::string(bytes);
            return out;
        }
        const auto length_at = head.find("\r\nContent-Length: ");
        if (length_at == std::string_view::npos) std::abort();
        const std::size_t length = std::strtoull(head.data() + length_at + 18, nullptr, 10);
        // The answer to a HEAD request announces a body it does not send.
        const bool bodiless = head_request_seen && (bytes.empty() || bytes.starts_with("HTTP/1."));
        if (!bodiless) {
            if (bytes.size() < length) std::abort();
            bytes.remove_prefix(length);
        }
    }
    return out;
}

// One WebSocket frame a server wrote (never masked).
struct ServerFrame {
    std::uint8_t opcode = 0;
    bool fin = false;
    std::string payload;
};

// The frames of `bytes`; aborts on a frame cut short or masked.
inline std::vector<ServerFrame> server_frames(std::string_view bytes) {
    std::vector<ServerFrame> frames;
    while (!bytes.empty()) {
        if (bytes.size() < 2 || (bytes[1] & 0x80) != 0) std::abort();
        ServerFrame frame;
        frame.fin = (bytes[0] & 0x80) != 0;
        frame.opcode = bytes[0] & 0x0F;
        std::uint64_t length = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
        std::size_t at = 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra != 0) {
            if (bytes.size() < at + extra) std::abort();
            length = 0;
            for (std::size_t i = 0; i < extra; ++i)
                length = (length << 8) | static_cast<std::uint8_t>(bytes[at + i]);
            at += extra;
        }
        if (bytes.size() - at < length) std::abort();
        frame.payload = std::string(bytes.substr(at, length));
        bytes.remove_prefix(at + length);
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The payloads of the client frames in `bytes` (what follows a request's
// head), unmasked and joined, up to the first frame cut short: what a
// server reads from them.
inline std::string client_payloads(std::string_view bytes) {
    std::string out;
    while (bytes.size() >= 2) {
        std::uint64_t length = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
        const bool masked = (bytes[1] & 0x80) != 0;
        std::size_t at = 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (bytes.size() < at + extra + (masked ? 4 : 0)) break;
        if (extra != 0) {
            length = 0;
            for (std::size_t i = 0; i < extra; ++i)
                length = (length << 8) | static_cast<std::uint8_t>(bytes[at + i]);
            at += extra;
        }
        const std::string_view mask = masked ? bytes.substr(at, 4) : std::string_view();
        at += mask.size();
        if (bytes.size() - at < length) break;
        for (std::size_t i = 0; i < length; ++i)
            out += static_cast<char>(bytes[at + i] ^ (masked ? mask[i % 4] : 0));
        bytes.remove_prefix(at + length);
    }
    return out;
}

// A client's WebSocket frame: `first` its first byte as written (FIN, RSV,
// opcode), a payload of `length` bytes, `source` over and over (or cut), in
// the shortest length form that holds it, or the next longer when `longer`
// (7-bit lengths in 16 bits, 16-bit ones in 64), masked when `masked`.
inline std::string client_frame(std::uint8_t first, std::uint64_t length, bool longer, bool masked,
                                std::string_view source) {
    constexpr std::string_view kMask = "\x37\xfa\x21\x3d";
    std::string frame(1, static_cast<char>(first));
    const int form = (length < 126 ? 0 : length < 65536 ? 1 : 2) + (longer ? 1 : 0);
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    const std::size_t extra = form == 0 ? 0 : form == 1 ? 2 : 8;
    frame += static_cast<char>(mask_bit | (form == 0 ? length : form == 1 ? 126 : 127));
    for (std::size_t i = extra; i > 0; --i)
        frame += static_cast<char>((length >> (8 * (i - 1))) & 0xFF);
    if (masked) frame += kMask;
    for (std::uint64_t i = 0; i < length; ++i) {
        const char c = source.empty() ? 'a' : source[i % source.size()];
        frame += static_cast<char>(c ^ (masked ? kMask[i % 4] : 0));
    }
    return frame;
}

// The lengths a frame marker picks among at the edges of the length forms
// and of the limits on a message (64 KiB, 1 MiB).
inline constexpr std::uint64_t kEdgeFrameLengths[] = {0,     125,   126,     127,    65535,
                                                      65536, 65537, 1048576, 1048577};

// `text` with each frame marker "@F" and the four bytes after it (b0 b1 b2
// b3) replaced by a client's frame (client_frame) whose payload is the
// bytes up to the next marker, over and over or cut: b0 is its first byte
// XOR 0x81 (FIN and the text opcode: 0 stands for a whole text message);
// b1's low two bits pick its length's class, from b2 (and b3): under 126,
// 126 to 65535, 65536 to 131071, or an edge (kEdgeFrameLengths, up to one
// past 1 MiB); b1 bit 2 writes the length in the longer form, bit 7
// leaves the frame unmasked. So a few bytes make a frame of any length, which
// libFuzzer, growing its inputs a few bytes at a time, would reach late.
// Frames stop being made once they add up to `most` bytes (the rest stays
// as written).
inline std::string with_frames(std::string_view text, std::size_t most) {
    constexpr std::string_view kMarker = "@F";
    std::string out(text.substr(0, text.find(kMarker)));
    std::size_t made = 0;
    for (auto at = text.find(kMarker); at != std::string_view::npos;) {
        const auto next = text.find(kMarker, at + kMarker.size());
        const std::string_view marked = text.substr(at, next - at);
        if (made >= most) {
            out += marked;
        } else {
            const auto byte = [&](std::size_t i) -> std::uint8_t {
                return kMarker.size() + i < marked.size()
                           ? static_cast<std::uint8_t>(marked[kMarker.size() + i])
                           : 0;
            };
            const std::uint32_t pair = (std::uint32_t{byte(2)} << 8) | byte(3);
            const std::uint64_t length =
                (byte(1) & 3) == 0   ? byte(2) % 126
                : (byte(1) & 3) == 1 ? 126 + pair % (65536 - 126)
                : (byte(1) & 3) == 2 ? 65536 + std::uint64_t{pair}
                                     : kEdgeFrameLengths[byte(2) % std::size(kEdgeFrameLengths)];
            const std::string_view source =
                marked.substr(std::min(marked.size(), kMarker.size() + 4));
            out += client_frame(byte(0) ^ 0x81, length, (byte(1) & 4) != 0, (byte(1) & 0x80) == 0,
                                source);
            made += length;
        }
        at = next;
    }
    return out;
}

// What a server wrote on one connection, as text a target compares between
// two readings of the same input: each answer's status and whether it
// closes, then each frame's kind and payload, where `payload` may hide what
// differs from one connection to the next (fresh tokens, times). Pings and
// pongs are left out: they go when a timer or the peer's ping says, before
// or after a message sent meanwhile.
template <class Payload>
std::string written_shown(const Written& written, Payload payload) {
    constexpr std::uint8_t kPing = 9, kPong = 10;
    std::string out;
    for (const auto& answer : written.answers)
        out += std::to_string(answer.status) + (answer.close ? " close\n" : "\n");
    for (const auto& frame : server_frames(written.after_upgrade))
        if (frame.opcode != kPing && frame.opcode != kPong)
            out += std::to_string(frame.opcode) + (frame.fin ? " " : " more ") +
                   shown(payload(frame.payload)) + "\n";
    return out;
}

}  // namespace kyv::fuzz
