// What the fuzz targets share: the input as text, its cut into fields and
// into a peer's reads, and the check that reading it whole and cut agree.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A target whose set-up is costly (a database, an application) declares
// LLVMFuzzerInitialize and builds its state there, before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace kyv::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? std::string_view()
                     : std::string_view(reinterpret_cast<const char*>(data), size);
}

// The first byte (0 for an empty input), for a target that picks a mode.
inline std::uint8_t first_byte(std::string_view text) {
    return text.empty() ? 0 : static_cast<std::uint8_t>(text.front());
}

// `text` cut at its first `count - 1` NUL bytes into `count` fields (the last
// takes the rest; missing fields are empty). A seed writes its fields
// separated by NUL.
inline std::vector<std::string_view> fields(std::string_view text, std::size_t count) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const auto cut = text.find('\0');
        out.push_back(text.substr(0, cut));
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    }
    out.push_back(text);
    return out;
}

// `text` as a peer sends it, cut into reads at points the text itself picks
// by its first byte b: b = 0, the rest arrives in one read; else in reads of
// 1 to b bytes whose lengths follow from b, at most `most_reads` of them (the
// last takes the rest). No bytes: no reads.
inline std::vector<std::string> reads_of(std::string_view text, std::size_t most_reads = SIZE_MAX) {
    std::vector<std::string> reads;
    if (text.empty()) return reads;
    const unsigned most = static_cast<std::uint8_t>(text.front());
    text.remove_prefix(1);
    std::uint32_t state = most;
    while (!text.empty()) {
        std::size_t n = text.size();
        if (most != 0 && reads.size() + 1 < most_reads) {
            state = state * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (state >> 16) % most);
        }
        reads.emplace_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return reads;
}

// `bytes` in double quotes, every byte outside printable ASCII (and the quote
// and backslash) as \xHH: a piece of an outcome written as text.
inline std::string shown(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
            out += c;
        } else {
            constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out + "\"";
}

// The two ways a target that reads its input takes it: whole, in one read
// (none when no bytes follow the first), and cut as reads_of cuts it.
inline std::array<std::vector<std::string>, 2> whole_and_cut(std::string_view text,
                                                             std::size_t most_reads = SIZE_MAX) {
    std::vector<std::string> whole;
    if (text.size() > 1) whole.emplace_back(text.substr(1));
    return {std::move(whole), reads_of(text, most_reads)};
}

// Shows `whole` and `cut` around the first byte where they part, and aborts.
[[noreturn]] inline void differ(const std::string& whole, const std::string& cut) {
    const auto part = static_cast<std::size_t>(
        std::mismatch(whole.begin(), whole.end(), cut.begin(), cut.end()).first - whole.begin());
    const std::size_t from = part > 200 ? part - 200 : 0;
    const auto around = [&](const std::string& s) {
        return s.substr(std::min(from, s.size()), 600);
    };
    std::fprintf(stderr,
                 "read whole and read cut differ at byte %zu (of %zu and %zu)\n"
                 "whole, from byte %zu:\n%s\ncut, from byte %zu:\n%s\n",
                 part, whole.size(), cut.size(), from, around(whole).c_str(), from,
                 around(cut).c_str());
    std::abort();
}

// What reading the input whole gave must be what reading it cut gave: no byte
// lost, doubled or read otherwise for where the reads end.
inline void require_same(const std::string& whole, const std::string& cut) {
    if (whole != cut) differ(whole, cut);
}

// The same for a server's lines of what it wrote, but for the end: what it
// writes after the peer has ended its side may or may not leave before the
// server sees that end (a pong, a refusal racing the close), so one may be
// the other cut short after a whole line.
inline void require_same_but_end(const std::string& whole, const std::string& cut) {
    const bool whole_shorter = whole.size() < cut.size();
    const std::string& shorter = whole_shorter ? whole : cut;
    const std::string& longer = whole_shorter ? cut : whole;
    if (!longer.starts_with(shorter) ||
        (shorter.size() < longer.size() && !shorter.empty() && shorter.back() != '\n'))
        differ(whole, cut);
}

}  // namespace kyv::fuzz
