#include "agents/memory_rank.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <compare>

#include "text/text.hpp"

namespace kyv::agents::memory {
namespace {

constexpr std::array<std::string_view, 34> kStopWords = {
    "the",  "a",    "an",   "is",  "are",  "was", "were", "be",     "been", "to",   "of",   "and",
    "or",   "in",   "on",   "at",  "for",  "with", "that", "this",  "it",   "its",  "as",   "by",
    "from", "i",    "you",  "we",  "my",   "your", "our",  "should", "what", "how"};

constexpr double kMsPerDay = 86400000.0;

// Calls `on_token` with every maximal run of alphanumeric characters of
// `utf8` (already lower-cased, valid UTF-8).
template <class OnToken>
void for_each_token(std::string_view utf8, OnToken&& on_token) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t start = -1;
    for (int32_t i = 0; i < length;) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        const bool word_char = c >= 0 && text::is_alphanumeric(static_cast<char32_t>(c));
        if (word_char && start < 0) start = at;
        if (!word_char && start >= 0) {
            on_token(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
            start = -1;
        }
    }
    if (start >= 0) on_token(utf8.substr(static_cast<size_t>(start)));
}

bool is_stop_word(std::string_view word) {
    return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// Milliseconds from `created_at` to `now_ms`, 0 when negative; never overflows.
double age_ms(std::int64_t created_at, std::int64_t now_ms) {
    if (created_at >= now_ms) return 0.0;
    std::int64_t diff = 0;
    if (__builtin_sub_overflow(now_ms, created_at, &diff))
        return static_cast<double>(now_ms) - static_cast<double>(created_at);
    return static_cast<double>(diff);
}

}  // namespace

std::vector<std::string> query_words(std::string_view text) {
    std::vector<std::string> words;
    const std::string lowered = text::to_unicode_lower(text);
    for_each_token(lowered, [&](std::string_view token) {
        if (token.size() >= 3 && !is_stop_word(token)) words.emplace_back(token);
    });
    return words;
}

std::string_view stem(std::string_view word) {
    if (word.size() <= 4) return word;
    auto end = static_cast<int32_t>(word.size());
    U8_BACK_1(reinterpret_cast<const uint8_t*>(word.data()), 0, end);
    return word.substr(0, static_cast<size_t>(end));
}

namespace {

std::vector<std::string_view> stems_of(std::span<const std::string> words) {
    std::vector<std::string_view> stems;
    stems.reserve(words.size());
    for (const auto& word : words) stems.push_back(stem(word));
    return stems;
}

// `score` with the stems of the query words made once per listing.
std::optional<double> score_by_stems(const Memory& memory, std::span<const std::string_view> stems,
                                     std::int64_t now_ms) {
    double match = 1.0;
    if (!stems.empty()) {
        std::vector<bool> matched(stems.size(), false);
        std::size_t matched_count = 0;
        auto visit = [&](std::string_view token) {
            for (std::size_t i = 0; i < stems.size(); ++i) {
                if (!matched[i] && token.starts_with(stems[i])) {
                    matched[i] = true;
                    ++matched_count;
                }
            }
        };
        for_each_token(text::to_unicode_lower(memory.content), visit);
        if (matched_count < stems.size() && !memory.tags.empty()) {
            std::string joined;
            for (const auto& tag : memory.tags) {
                if (!joined.empty()) joined += ' ';
                joined += tag;
            }
            for_each_token(text::to_unicode_lower(joined), visit);
        }
        if (matched_count == 0) return std::nullopt;
        match = static_cast<double>(matched_count) / static_cast<double>(stems.size());
    }
    const double days = age_ms(memory.created_at, now_ms) / kMsPerDay;
    const double recency = 0.75 + 0.25 / (1.0 + days);
    return match * weight(memory.importance) * recency * (0.5 + 0.5 * memory.confidence);
}

}  // namespace

std::optional<double> score(const Memory& memory, std::span<const std::string> words,
                            std::int64_t now_ms) {
    return score_by_stems(memory, stems_of(words), now_ms);
}

std::vector<Memory> rank(std::vector<Memory> rows, const std::optional<std::string>& text,
                         std::uint64_t limit, std::int64_t now_ms) {
    const std::vector<std::string> words = text ? query_words(*text) : std::vector<std::string>{};
    const std::vector<std::string_view> stems = stems_of(words);

    struct Scored {
        double score;
        std::int64_t created_at;
        std::size_t row;
    };
    std::vector<Scored> scored;
    scored.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (auto s = score_by_stems(rows[i], stems, now_ms)) scored.push_back({*s, rows[i].created_at, i});
    }

    // Best score first, then newest, then row order: a total order, so a
    // partial sort keeps the listing's stable order. Scores are never NaN
    // (confidence comes from a REAL NOT NULL column); weak_order still gives
    // NaN a fixed place so the order stays total.
    auto before = [](const Scored& a, const Scored& b) {
        if (auto c = std::weak_order(a.score, b.score); c != 0) return c > 0;
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.row < b.row;
    };
    const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, scored.size()));
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                      before);

    std::vector<Memory> out;
    out.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) out.push_back(std::move(rows[scored[i].row]));
    return out;
}

}  // namespace kyv::agents::memory
