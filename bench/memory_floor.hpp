// The floors of the memory benchmarks: what a plain C program over SQLite's
// C API (and ICU's C API for the characters outside ASCII) does to answer a
// memory listing, and to read the table once. None of Kyv's code.
//
// floor_listing: one scan of the table (straight through: fetching the rows
// through the two indexes' rowid sets costs more) keeping the rows the agent
// may see (its own and the shared ones, not superseded), reading the five
// columns the score needs and
// the two that place a row; the score (match fraction x importance weight x
// recency x confidence factor); the best `limit` kept in a small array
// (score, then newer, then place); then the chosen rows read in full by
// rowid. Its answer is the chosen ids, best first.
//
// plain_scan: every row of agent_memories once, the score's five columns read.
//
// listing_scan: the listing's own rows (the agent's and the shared ones, not
// superseded) straight through the table, the eight columns the listing reads
// of a row (the score's five and the three that place it) read and nothing
// done with them: what any listing that reads its rows pays at least.
#pragma once

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kyv::bench {

struct FloorRow {
    double score;
    std::int64_t created_at;
    int group;
    std::int64_t rowid;
};

// a before b in the listing's order.
inline bool floor_before(const FloorRow& a, const FloorRow& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    if (a.group != b.group) return a.group < b.group;
    return a.rowid < b.rowid;
}

// Lower-cases and cuts `text` into runs of letters and digits, calling
// `token(begin, size)` for each; `buf` is scratch space.
template <class F>
void floor_tokens(const char* text, int size, std::string& buf, F&& token) {
    buf.clear();
    const auto* s = reinterpret_cast<const std::uint8_t*>(text);
    for (int i = 0; i < size;) {
        UChar32 c = s[i];
        if (c < 0x80) {
            ++i;
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                buf.push_back(static_cast<char>(c));
                continue;
            }
        } else {
            U8_NEXT(s, i, size, c);
            if (c >= 0) c = u_tolower(c);
            if (c >= 0 && u_isalnum(c)) {
                char bytes[U8_MAX_LENGTH];
                int n = 0;
                U8_APPEND_UNSAFE(bytes, n, c);
                buf.append(bytes, static_cast<std::size_t>(n));
                continue;
            }
        }
        if (!buf.empty()) token(buf);
        buf.clear();
    }
    if (!buf.empty()) token(buf);
}

inline double floor_weight(const unsigned char* word) {
    const char* w = reinterpret_cast<const char*>(word);
    if (std::strcmp(w, "EPHEMERAL") == 0) return 0.1;
    if (std::strcmp(w, "LOW") == 0) return 0.4;
    if (std::strcmp(w, "HIGH") == 0) return 2.0;
    if (std::strcmp(w, "CRITICAL") == 0) return 4.0;
    return 1.0;
}

// The stems of the query words of `text`: lower-cased words of 3 bytes or
// more that are not stop words, each less its last character when longer
// than 4 bytes.
inline std::vector<std::string> floor_stems(const std::string& text) {
    static const char* const stop[] = {
        "the",  "a",  "an",  "is", "are", "was",  "were", "be",     "been", "to",  "of", "and",
        "or",   "in", "on",  "at", "for", "with", "that", "this",   "it",   "its", "as", "by",
        "from", "i",  "you", "we", "my",  "your", "our",  "should", "what", "how"};
    std::vector<std::string> stems;
    std::string buf;
    floor_tokens(text.data(), static_cast<int>(text.size()), buf, [&](const std::string& w) {
        if (w.size() < 3) return;
        for (const char* s : stop)
            if (w == s) return;
        std::string stem = w;
        if (stem.size() > 4) {
            int end = static_cast<int>(stem.size());
            U8_BACK_1(reinterpret_cast<const std::uint8_t*>(stem.data()), 0, end);
            stem.resize(static_cast<std::size_t>(end));
        }
        stems.push_back(stem);
    });
    return stems;
}

// The listing's rows straight through the table, the eight columns it reads.
inline constexpr const char* kFloorListingRows =
    "SELECT content, tags, importance, confidence, created_at, agent_id, visibility, rowid "
    "FROM agent_memories NOT INDEXED WHERE (agent_id = ?1 OR visibility IN "
    "('TEAM','PROJECT','GLOBAL')) AND superseded_by IS NULL";

// The chosen ids, best first; empty with `ok` false when a statement failed.
inline std::vector<std::string> floor_listing(sqlite3* db, const char* agent,
                                              const std::string* text, std::size_t limit,
                                              std::int64_t now_ms, bool& ok) {
    ok = false;
    const std::vector<std::string> stems = text ? floor_stems(*text) : std::vector<std::string>{};
    std::vector<char> matched(stems.size());
    sqlite3_stmt* scan = nullptr;
    if (sqlite3_prepare_v2(db, kFloorListingRows, -1, &scan, nullptr) != SQLITE_OK) return {};
    sqlite3_bind_text(scan, 1, agent, -1, SQLITE_STATIC);
    std::vector<FloorRow> best;  // sorted, at most `limit`
    std::string buf;
    while (sqlite3_step(scan) == SQLITE_ROW) {
        double match = 1.0;
        if (!stems.empty()) {
            std::fill(matched.begin(), matched.end(), 0);
            std::size_t count = 0;
            const auto visit = [&](const std::string& token) {
                for (std::size_t i = 0; i < stems.size(); ++i)
                    if (!matched[i] && token.compare(0, stems[i].size(), stems[i]) == 0) {
                        matched[i] = 1;
                        ++count;
                    }
            };
            floor_tokens(reinterpret_cast<const char*>(sqlite3_column_text(scan, 0)),
                         sqlite3_column_bytes(scan, 0), buf, visit);
            if (count < stems.size()) {
                const char* tags = reinterpret_cast<const char*>(sqlite3_column_text(scan, 1));
                if (tags[0] == '[') floor_tokens(tags, sqlite3_column_bytes(scan, 1), buf, visit);
            }
            if (count == 0) continue;
            match = static_cast<double>(count) / static_cast<double>(stems.size());
        }
        const std::int64_t created = sqlite3_column_int64(scan, 4);
        const double age = created >= now_ms ? 0.0 : static_cast<double>(now_ms - created);
        const double days = age / 86400000.0;
        const double score = match * floor_weight(sqlite3_column_text(scan, 2)) *
                             (0.75 + 0.25 / (1.0 + days)) *
                             (0.5 + 0.5 * sqlite3_column_double(scan, 3));
        const char* owner = reinterpret_cast<const char*>(sqlite3_column_text(scan, 5));
        const char* vis = reinterpret_cast<const char*>(sqlite3_column_text(scan, 6));
        const int group = std::strcmp(owner, agent) == 0     ? 0
                          : std::strcmp(vis, "GLOBAL") == 0  ? 1
                          : std::strcmp(vis, "PROJECT") == 0 ? 2
                                                             : 3;
        const FloorRow row{score, created, group, sqlite3_column_int64(scan, 7)};
        if (best.size() == limit && (limit == 0 || !floor_before(row, best.back()))) continue;
        auto at = best.end();
        while (at != best.begin() && floor_before(row, *(at - 1))) --at;
        best.insert(at, row);
        if (best.size() > limit) best.pop_back();
    }
    sqlite3_finalize(scan);

    sqlite3_stmt* full = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT memory_id, agent_id, class, content, importance, provenance, "
                           "visibility, confidence, tags, task_id, related_agent, pinned, "
                           "superseded_by, contradicts, created_at, updated_at, access_count, "
                           "last_accessed FROM agent_memories WHERE rowid = ?1",
                           -1, &full, nullptr) != SQLITE_OK)
        return {};
    std::vector<std::string> ids;
    for (const FloorRow& row : best) {
        sqlite3_bind_int64(full, 1, row.rowid);
        if (sqlite3_step(full) != SQLITE_ROW) break;
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(full, 0)));
        for (int col = 1; col < 18; ++col) (void)sqlite3_column_text(full, col);
        sqlite3_reset(full);
    }
    sqlite3_finalize(full);
    ok = ids.size() == best.size();
    return ids;
}

// Reads the score's five columns of every row; the rows read.
inline std::int64_t plain_scan(sqlite3* db) {
    sqlite3_stmt* scan = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT content, tags, importance, confidence, created_at FROM "
                           "agent_memories",
                           -1, &scan, nullptr) != SQLITE_OK)
        return -1;
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
        bytes += sqlite3_column_bytes(scan, 0) + sqlite3_column_bytes(scan, 1) +
                 sqlite3_column_bytes(scan, 2);
        bytes += static_cast<std::int64_t>(sqlite3_column_double(scan, 3)) +
                 sqlite3_column_int64(scan, 4);
        ++rows;
    }
    sqlite3_finalize(scan);
    return bytes == 0 ? -1 : rows;
}

// The rows listing_scan read; -1 when the statement failed.
inline std::int64_t listing_scan(sqlite3* db, const char* agent) {
    sqlite3_stmt* scan = nullptr;
    if (sqlite3_prepare_v2(db, kFloorListingRows, -1, &scan, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_text(scan, 1, agent, -1, SQLITE_STATIC);
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
        for (const int text : {0, 1, 2, 5, 6}) bytes += sqlite3_column_bytes(scan, text);
        bytes += static_cast<std::int64_t>(sqlite3_column_double(scan, 3)) +
                 sqlite3_column_int64(scan, 4) + sqlite3_column_int64(scan, 7);
        ++rows;
    }
    sqlite3_finalize(scan);
    return bytes == 0 ? -1 : rows;
}

}  // namespace kyv::bench
