// What the fuzz targets share: the input as text, its cut into fields and
// into a peer's reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

}  // namespace kyv::fuzz
