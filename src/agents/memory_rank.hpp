// The ranking of a memory listing: query words from a search text, the
// score of one memory against them, and the order and cut of a listing.
// Pure functions of their arguments and the given time; no database.
//
// A listing ranks rows as they are read: `Ranker::offer_row` scores a row from
// the few fields the score reads, borrowed from the row, and keeps only its
// place; the listing reads the kept rows whole afterwards, so most rows are
// never read whole at all.
//
// Score = match fraction x importance weight x (0.75 + 0.25 / (1 + age in
// days)) x (0.5 + 0.5 x confidence). A memory that matches no query word has
// no score and is left out; no query words at all match everything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/memory.hpp"

namespace kyv::agents::memory {

// The search text lower-cased (full Unicode), cut at every character that is
// neither alphabetic nor numeric, without pieces under 3 bytes and without
// stop words; order and repeats kept. No text gives no words.
std::vector<std::string> query_words(std::string_view text);

// The word less its last character when it is longer than 4 bytes, else the
// word itself.
std::string_view stem(std::string_view word);

// The score of `memory` against `words` at time `now_ms`; none when the
// memory matches none of the words.
std::optional<double> score(const Memory& memory, std::span<const std::string> words,
                            std::int64_t now_ms);

// The recency factor at `now_ms` of a memory made at `created_at`: 0.75 +
// 0.25 / (1 + age in days), 1 for a memory made after `now_ms`. Never higher
// for an older memory.
double recency(std::int64_t created_at, std::int64_t now_ms);

// The score at `now_ms` of a memory with these fields that matches every
// query word (with no words, its score). No score of it is higher, nor, when
// its confidence factor is negative, above 0: rounding keeps the order of
// products and the match fraction is at most 1.
double full_match_score(Importance importance, double confidence, std::int64_t created_at,
                        std::int64_t now_ms);

// The distinct tokens of a memory's search text (its content, then its stored
// tags decoded, each lower-cased and cut as the score cuts them), sorted and
// joined by single spaces: what the word index holds of a row
// (agents/memory_words.hpp). A query word matches the memory exactly when its
// stem begins one of them.
std::string search_words(std::string_view content, std::string_view stored_tags);

// What the score reads of a memory, borrowed from the row being read.
struct RowFields {
    std::string_view content;
    std::string_view stored_tags;  // the tags column as stored (memory::decode_list)
    Importance importance = Importance::Normal;
    double confidence = 0.0;
    std::int64_t created_at = 0;
};

// Where a row stands among a listing's rows: equal scores of equal age keep
// this order. A listing places its own rows first, then the shared ones by
// visibility word, each group by rowid (memory.cpp); `rank` places rows by
// their index.
struct Place {
    int group = 0;
    std::int64_t rowid = 0;
    friend auto operator<=>(const Place&, const Place&) = default;
};

// Scratch space the scoring reuses from row to row.
struct ScoreScratch {
    std::vector<char> matched;  // per query word
    std::string lowered;        // a text or token lower-cased
    std::string joined;         // the tags joined
};

// Ranks a listing as its rows arrive, keeping only the best `limit` so far:
// memory stays bounded by the limit however many rows are offered. Order:
// best score first, equal scores newest first, then by place. A row whose
// score with every word matched could not be kept is not searched for them.
class Ranker {
  public:
    Ranker(const std::optional<std::string>& text, std::uint64_t limit, std::int64_t now_ms);
    Ranker(const Ranker&) = delete;  // stems_ points into words_
    Ranker& operator=(const Ranker&) = delete;

    // Scores one row, placed after every row offered before; an unscored row
    // is dropped.
    void offer(Memory memory);
    // What became of a row offered to offer_row: passed over (not even a
    // full match could be kept, or the limit is 0), searched for the words
    // and none matched, scored (matched, or no words to match) but not kept,
    // or kept among the best so far.
    enum class Offered { Passed, NoMatch, Scored, Kept };
    // Scores one row from its fields and keeps its place when it ranks among
    // the best so far.
    Offered offer_row(const RowFields& row, Place place);
    // The kept memories, best first (rows given to `offer`).
    std::vector<Memory> take() &&;
    // The places of the kept rows, best first (rows given to `offer_row`).
    std::vector<Place> take_places() &&;
    // Whether a row whose score is at most `ceiling` could still be kept:
    // once no row left can, a listing need not offer them.
    bool may_keep(double ceiling) const;
    // The stems of the query words, in their order (none without a search).
    std::span<const std::string_view> stems() const { return stems_; }
    // After offer_row searched a row (it was not passed over): for each
    // query word, in their order, whether it matched (non-zero).
    std::span<const char> matched() const { return scratch_.matched; }
    std::size_t limit() const { return limit_; }
    // How many rows it keeps so far.
    std::size_t kept() const { return heap_.size(); }

  private:
    // Where a row ranks: best score first, then newest, then place.
    struct Rank {
        double score;
        std::int64_t created_at;
        Place place;
    };
    struct Entry {
        Rank rank;
        Memory memory;  // empty for a row given to offer_row
    };
    static bool before(const Rank& a, const Rank& b);
    static bool entry_before(const Entry& a, const Entry& b) { return before(a.rank, b.rank); }
    // Whether a row of this rank is kept, the worst kept one then dropped
    // when the ranker is full.
    bool admits(const Rank& rank) const;
    // The score a row must reach to be kept: the worst kept one when the
    // ranker is full, else minus infinity.
    double needed() const;
    void keep(Entry entry);

    std::vector<std::string> words_;
    std::vector<std::string_view> stems_;
    std::size_t limit_;
    std::int64_t now_ms_;
    std::int64_t offered_ = 0;  // rows given to `offer`
    ScoreScratch scratch_;
    std::vector<Entry> heap_;  // worst kept entry on top
};

// Ranks `rows` (in row order) against `text` and keeps the first `limit`.
std::vector<Memory> rank(std::vector<Memory> rows, const std::optional<std::string>& text,
                         std::uint64_t limit, std::int64_t now_ms);

}  // namespace kyv::agents::memory
