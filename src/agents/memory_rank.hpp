// The ranking of a memory listing: query words from a search text, the
// score of one memory against them, and the order and cut of a listing.
// Pure functions of their arguments and the given time; no database.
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

// Scores `rows` against `text`, drops the unscored, orders best first (equal
// scores newest first, then in row order) and keeps the first `limit`.
std::vector<Memory> rank(std::vector<Memory> rows, const std::optional<std::string>& text,
                         std::uint64_t limit, std::int64_t now_ms);

}  // namespace kyv::agents::memory
