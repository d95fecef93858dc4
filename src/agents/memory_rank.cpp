#include "agents/memory_rank.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <compare>
#include <limits>

#include "text/text.hpp"

namespace kyv::agents::memory {
namespace {

constexpr std::array<std::string_view, 34> kStopWords = {
    "the",  "a",  "an",  "is", "are", "was",  "were", "be",     "been", "to",  "of", "and",
    "or",   "in", "on",  "at", "for", "with", "that", "this",   "it",   "its", "as", "by",
    "from", "i",  "you", "we", "my",  "your", "our",  "should", "what", "how"};

constexpr double kMsPerDay = 86400000.0;

// The ASCII letters and digits, as is_alphanumeric classes them.
constexpr auto kAsciiWordChar = [] {
    std::array<bool, 128> table{};
    for (int c = 0; c < 128; ++c)
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return table;
}();

// The bytes of word characters that lower-casing leaves as they are: a-z, 0-9.
constexpr auto kKeptWordByte = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return table;
}();

// Calls `on_token` with every maximal run of alphanumeric characters of
// `utf8` (already lower-cased, valid UTF-8) until it returns false. ASCII
// bytes are classed without decoding: the same answer is_alphanumeric gives.
template <class OnToken>
void for_each_token(std::string_view utf8, OnToken&& on_token) {
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t start = -1;
    for (int32_t i = 0; i < length;) {
        const int32_t at = i;
        bool word_char = false;
        if (s[i] < 0x80) {
            word_char = kAsciiWordChar[s[i++]];
        } else {
            UChar32 c;
            U8_NEXT(s, i, length, c);
            word_char = c >= 0 && text::is_alphanumeric(static_cast<char32_t>(c));
        }
        if (word_char && start < 0) start = at;
        if (!word_char && start >= 0) {
            if (!on_token(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(at - start))))
                return;
            start = -1;
        }
    }
    if (start >= 0) on_token(utf8.substr(static_cast<size_t>(start)));
}

// Calls `on_token` with every token of text::to_unicode_lower(`text`), as
// for_each_token cuts them, until it returns false. A text that lowers per
// character is lowered as it is read, one token at a time: a token already
// in lower case is passed as a view into `text`, any other is lowered into
// `buffer`. Other texts are lowered whole into `buffer` first.
template <class OnToken>
void for_each_lowered_token(std::string_view text, std::string& buffer, OnToken&& on_token) {
    if (!text::lowers_per_character(text)) {
        buffer = text::to_unicode_lower(text);
        for_each_token(buffer, on_token);
        return;
    }
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = -1;    // the current token's first byte in `text`
    bool lowered = false;  // the current token so far is in `buffer`
    const auto begin_token = [&](int32_t at) {
        if (start >= 0) return;
        start = at;
        lowered = false;
    };
    const auto move_to_buffer = [&](int32_t at) {
        if (lowered) return;
        buffer.assign(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
        lowered = true;
    };
    for (int32_t i = 0; i < length;) {
        const int32_t at = i;
        if (s[i] < 0x80) {
            const uint8_t byte = s[i++];
            if (kAsciiWordChar[byte]) {
                begin_token(at);
                const bool upper = byte >= 'A' && byte <= 'Z';
                if (!upper && !lowered) {
                    // The run of bytes lowering leaves as they are.
                    while (i < length && kKeptWordByte[s[i]]) ++i;
                    continue;
                }
                move_to_buffer(at);
                buffer.push_back(static_cast<char>(upper ? byte - 'A' + 'a' : byte));
                continue;
            }
        } else {
            UChar32 c;
            U8_NEXT(s, i, length, c);
            // An ill-formed piece lowers to U+FFFD, which is no word character.
            const char32_t lower = c < 0 ? 0xFFFD : text::lower_character(static_cast<char32_t>(c));
            if (c >= 0 && text::is_alphanumeric(lower)) {
                begin_token(at);
                if (lower != static_cast<char32_t>(c)) move_to_buffer(at);
                if (lowered) {
                    char bytes[U8_MAX_LENGTH];
                    int32_t size = 0;
                    U8_APPEND_UNSAFE(bytes, size, static_cast<UChar32>(lower));
                    buffer.append(bytes, static_cast<size_t>(size));
                }
                continue;
            }
        }
        if (start < 0) continue;
        const std::string_view token =
            lowered ? std::string_view(buffer)
                    : text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start));
        start = -1;
        if (!on_token(token)) return;
    }
    if (start >= 0)
        on_token(lowered ? std::string_view(buffer) : text.substr(static_cast<size_t>(start)));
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
        return true;
    });
    return words;
}

std::string_view stem(std::string_view word) {
    if (word.size() <= 4) return word;
    return text::cut_to_scalars(word, text::count_scalars(word) - 1);
}

std::string search_words(std::string_view content, std::string_view stored_tags) {
    std::vector<std::string> tokens;
    std::string buffer;
    const auto keep = [&](std::string_view token) {
        tokens.emplace_back(token);
        return true;
    };
    for_each_lowered_token(content, buffer, keep);
    std::string joined;
    for (const auto& tag : decode_list(stored_tags)) {
        if (!joined.empty()) joined += ' ';
        joined += tag;
    }
    for_each_lowered_token(joined, buffer, keep);
    std::ranges::sort(tokens);
    const auto [first, last] = std::ranges::unique(tokens);
    tokens.erase(first, last);
    std::string words;
    for (const auto& token : tokens) {
        if (!words.empty()) words += ' ';
        words += token;
    }
    return words;
}

namespace {

std::vector<std::string_view> stems_of(std::span<const std::string> words) {
    std::vector<std::string_view> stems;
    stems.reserve(words.size());
    for (const auto& word : words) stems.push_back(stem(word));
    return stems;
}

// The score of a memory from its fields, with the stems of the query words
// made once per listing; `tags()` gives its tag list, asked only when the
// content alone does not match every word. None, without a search (`searched`
// false), when even a full match would not reach `needed`.
template <class Tags>
std::optional<double> score_fields(std::string_view content, Tags&& tags, Importance importance,
                                   double confidence, std::int64_t created_at,
                                   std::span<const std::string_view> stems, std::int64_t now_ms,
                                   ScoreScratch& scratch,
                                   double needed = -std::numeric_limits<double>::infinity(),
                                   bool* searched = nullptr) {
    const double recent = recency(created_at, now_ms);
    double match = 1.0;
    if (!stems.empty()) {
        const double full = full_match_score(importance, confidence, created_at, now_ms);
        if (std::max(full, 0.0) < needed) return std::nullopt;
        if (searched != nullptr) *searched = true;
        auto& matched = scratch.matched;
        matched.assign(stems.size(), 0);
        std::size_t matched_count = 0;
        // The stems' first bytes: a token that starts with none of them
        // matches no stem (an empty stem matches every token).
        std::bitset<256> firsts;
        for (const std::string_view stem : stems) {
            if (stem.empty())
                firsts.set();
            else
                firsts.set(static_cast<uint8_t>(stem.front()));
        }
        // Ends the reading once every word is matched: more tokens change nothing.
        auto visit = [&](std::string_view token) {
            if (!token.empty() && !firsts.test(static_cast<uint8_t>(token.front()))) return true;
            for (std::size_t i = 0; i < stems.size(); ++i) {
                const std::string_view stem = stems[i];
                if (matched[i] == 0 && token.size() >= stem.size() &&
                    (stem.empty() || token.front() == stem.front()) && token.starts_with(stem)) {
                    matched[i] = 1;
                    ++matched_count;
                }
            }
            return matched_count < stems.size();
        };
        for_each_lowered_token(content, scratch.lowered, visit);
        if (matched_count < stems.size()) {
            const auto& list = tags();
            if (!list.empty()) {
                std::string& joined = scratch.joined;
                joined.clear();
                for (const auto& tag : list) {
                    if (!joined.empty()) joined += ' ';
                    joined += tag;
                }
                for_each_lowered_token(joined, scratch.lowered, visit);
            }
        }
        if (matched_count == 0) return std::nullopt;
        match = static_cast<double>(matched_count) / static_cast<double>(stems.size());
    }
    return match * weight(importance) * recent * (0.5 + 0.5 * confidence);
}

std::optional<double> score_by_stems(const Memory& memory, std::span<const std::string_view> stems,
                                     std::int64_t now_ms, ScoreScratch& scratch) {
    return score_fields(
        memory.content, [&]() -> const std::vector<std::string>& { return memory.tags; },
        memory.importance, memory.confidence, memory.created_at, stems, now_ms, scratch);
}

}  // namespace

double recency(std::int64_t created_at, std::int64_t now_ms) {
    const double days = age_ms(created_at, now_ms) / kMsPerDay;
    return 0.75 + 0.25 / (1.0 + days);
}

double full_match_score(Importance importance, double confidence, std::int64_t created_at,
                        std::int64_t now_ms) {
    return weight(importance) * recency(created_at, now_ms) * (0.5 + 0.5 * confidence);
}

std::optional<double> score(const Memory& memory, std::span<const std::string> words,
                            std::int64_t now_ms) {
    ScoreScratch scratch;
    return score_by_stems(memory, stems_of(words), now_ms, scratch);
}

Ranker::Ranker(const std::optional<std::string>& text, std::uint64_t limit, std::int64_t now_ms)
    : words_(text ? query_words(*text) : std::vector<std::string>{}),
      stems_(stems_of(words_)),
      limit_(static_cast<std::size_t>(
          std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()))),
      now_ms_(now_ms) {}

// Best score first, then newest, then place: a total order (no two rows share
// a place), so keeping the best `limit` gives what a stable sort of every row
// in place order would. Scores are never NaN (confidence comes from a REAL
// NOT NULL column); weak_order still gives NaN a fixed place so the order
// stays total.
bool Ranker::before(const Rank& a, const Rank& b) {
    if (auto c = std::weak_order(a.score, b.score); c != 0) return c > 0;
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.place < b.place;
}

double Ranker::needed() const {
    if (limit_ == 0) return std::numeric_limits<double>::infinity();
    if (heap_.size() < limit_) return -std::numeric_limits<double>::infinity();
    return heap_.front().rank.score;
}

bool Ranker::may_keep(double ceiling) const {
    return limit_ > 0 && !(ceiling < needed());
}

bool Ranker::admits(const Rank& rank) const {
    return limit_ > 0 && (heap_.size() < limit_ || before(rank, heap_.front().rank));
}

void Ranker::offer(Memory memory) {
    const Place place{0, offered_++};
    if (limit_ == 0) return;
    const auto s = score_by_stems(memory, stems_, now_ms_, scratch_);
    if (!s) return;
    const Rank rank{*s, memory.created_at, place};
    if (admits(rank)) keep(Entry{rank, std::move(memory)});
}

Ranker::Offered Ranker::offer_row(const RowFields& row, Place place) {
    if (limit_ == 0) return Offered::Passed;
    bool searched = false;
    const auto s = score_fields(
        row.content, [&] { return decode_list(row.stored_tags); }, row.importance, row.confidence,
        row.created_at, stems_, now_ms_, scratch_, needed(), &searched);
    if (!s) return searched ? Offered::NoMatch : Offered::Passed;
    const Rank rank{*s, row.created_at, place};
    if (!admits(rank)) return Offered::Scored;
    keep(Entry{rank, {}});
    return Offered::Kept;
}

void Ranker::keep(Entry entry) {
    if (heap_.size() == limit_) {
        std::pop_heap(heap_.begin(), heap_.end(), entry_before);
        heap_.pop_back();
    }
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), entry_before);
}

std::vector<Memory> Ranker::take() && {
    std::sort_heap(heap_.begin(), heap_.end(), entry_before);
    std::vector<Memory> out;
    out.reserve(heap_.size());
    for (auto& entry : heap_) out.push_back(std::move(entry.memory));
    return out;
}

std::vector<Place> Ranker::take_places() && {
    std::sort_heap(heap_.begin(), heap_.end(), entry_before);
    std::vector<Place> out;
    out.reserve(heap_.size());
    for (const auto& entry : heap_) out.push_back(entry.rank.place);
    return out;
}

std::vector<Memory> rank(std::vector<Memory> rows, const std::optional<std::string>& text,
                         std::uint64_t limit, std::int64_t now_ms) {
    Ranker ranker(text, limit, now_ms);
    for (auto& row : rows) ranker.offer(std::move(row));
    return std::move(ranker).take();
}

}  // namespace kyv::agents::memory
