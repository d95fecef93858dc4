#include "agents/memory_words.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "agents/memory_rank.hpp"
#include "db/schema.hpp"

namespace kyv::agents::memory {
namespace {

// The index cuts a token at 32 KiB; a stem longer than this is not looked up.
constexpr std::size_t kLongestIndexedStem = 1024;

// Rows indexed per transaction.
constexpr std::int64_t kIndexBatch = 256;

// The rows with a token in [?1, ?2), one per token and row, in token order.
constexpr std::string_view kRowsWithTokens =
    "SELECT doc FROM agent_memory_word_rows WHERE term >= ?1 AND term < ?2 LIMIT ?3";
constexpr std::string_view kCountUnindexed = "SELECT count(*) FROM agent_memory_unindexed";
constexpr std::string_view kUnindexedRows =
    "SELECT memory_rowid FROM agent_memory_unindexed ORDER BY memory_rowid LIMIT ?1";
// The next unindexed rows after ?1, with their texts as the listing's score
// reads them (a number as its text, NULL as nothing); m.rowid is NULL for a
// mark whose row is gone.
constexpr std::string_view kNextUnindexed =
    "SELECT u.memory_rowid, m.rowid, m.content, m.tags FROM agent_memory_unindexed u "
    "LEFT JOIN agent_memories m ON m.rowid = u.memory_rowid WHERE u.memory_rowid > ?1 "
    "ORDER BY u.memory_rowid LIMIT ?2";
// The row's words, in place of any the index held for its rowid.
constexpr std::string_view kPutWords =
    "INSERT OR REPLACE INTO agent_memory_words (rowid, words) VALUES (?1, ?2)";
constexpr std::string_view kTakeUnindexed =
    "DELETE FROM agent_memory_unindexed WHERE memory_rowid > ?1 AND memory_rowid <= ?2";
// The rows of the table against the rows the index accounts for.
constexpr std::string_view kCountsAgree =
    "SELECT (SELECT count(*) FROM agent_memories) = "
    "(SELECT count(*) FROM agent_memory_words_content) + "
    "(SELECT count(*) FROM agent_memory_unindexed)";
// The index's own check of its entries against the words it holds: fails
// (SQLITE_CORRUPT_VTAB) when they differ.
constexpr std::string_view kIndexCheck =
    "INSERT INTO agent_memory_words (agent_memory_words) VALUES ('integrity-check')";
// Each indexed row's words beside its row's texts (NULL when the row is gone).
constexpr std::string_view kIndexedWords =
    "SELECT w.words, m.rowid, m.content, m.tags FROM agent_memory_words w "
    "LEFT JOIN agent_memories m ON m.rowid = w.rowid";

// The first text after every text that begins with `stem` (its last byte
// raised; a stem is UTF-8, so that byte is below 0xFF).
std::string after_prefix(std::string_view stem) {
    std::string bound(stem);
    bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
    return bound;
}

// Up to `most` + 1 rowids of `stmt` (bound), in its order; none on any error.
std::optional<std::vector<std::int64_t>> read_rowids(db::Statement& stmt, std::size_t most) {
    std::vector<std::int64_t> rowids;
    for (;;) {
        const auto stepped = stmt.step();
        if (!stepped) return std::nullopt;
        if (!*stepped || rowids.size() > most) break;
        rowids.push_back(stmt.row().int64(0));
    }
    return rowids;
}

// What write_batch did: the last rowid it saw (none when there were no
// unindexed rows after the one given), and whether it saw a whole batch
// (more may follow).
struct Batch {
    std::optional<std::int64_t> last;
    bool full = false;
};

// Writes the words of the unindexed rows after `after`, a batch of them, in
// the transaction under way (which holds the write lock).
Result<Batch> write_batch(db::Connection& conn, std::int64_t after, std::int64_t& indexed) {
    struct Pending {
        std::int64_t rowid;
        std::optional<std::string> words;  // none: the row is gone
    };
    const auto pending = TRY(conn.query_all(
        kNextUnindexed, {after, kIndexBatch}, [](const db::Row& row) -> Result<Pending> {
            std::optional<std::string> words;
            if (!row.is_null(1)) words = search_words(row.text_view(2), row.text_view(3));
            return Pending{row.int64(0), std::move(words)};
        }));
    if (pending.empty()) return Batch{};
    for (const Pending& row : pending) {
        if (!row.words) continue;
        TRY(conn.execute(kPutWords, {row.rowid, *row.words}));
        ++indexed;
    }
    // The transaction holds the write lock: the marks in this range are the rows above.
    TRY(conn.execute(kTakeUnindexed, {after, pending.back().rowid}));
    return Batch{pending.back().rowid, static_cast<std::int64_t>(pending.size()) == kIndexBatch};
}

// One transaction of indexing: write_batch in an immediate transaction; the
// last rowid it saw.
Result<std::optional<std::int64_t>> index_batch(db::Connection& conn, std::int64_t after,
                                                std::int64_t& indexed) {
    auto tx = TRY(conn.transaction(db::TransactionKind::Immediate));
    const Batch batch = TRY(write_batch(conn, after, indexed));
    if (batch.last) TRY(tx.commit());
    return batch.last;
}

}  // namespace

Result<std::int64_t> count_unindexed(db::Connection& conn) {
    return conn.query_one(kCountUnindexed, [](const db::Row& row) { return row.int64(0); });
}

Result<std::int64_t> index_unindexed(db::Connection& conn, std::stop_token stop) {
    std::int64_t indexed = 0;
    std::int64_t after = INT64_MIN;
    while (!stop.stop_requested()) {
        const auto last = TRY(index_batch(conn, after, indexed));
        if (!last) break;
        after = *last;
    }
    return indexed;
}

Result<std::optional<std::string>> word_index_mismatch(db::Connection& conn) {
    if (!TRY(conn.query_one(kCountsAgree, {}, [](const db::Row& row) { return row.int64(0); })))
        return std::optional<std::string>("it accounts for another number of rows");
    if (auto checked = conn.execute(kIndexCheck); !checked) {
        if ((conn.last_error_code() & 0xff) != SQLITE_CORRUPT) return fail(checked.error());
        return std::optional<std::string>(fmt::format("its own check failed: {}", checked.error()));
    }
    auto rows = TRY(conn.prepare_cached(kIndexedWords));
    while (TRY(rows.step())) {
        const db::Row row = rows.row();
        if (row.is_null(1) || row.text_view(0) != search_words(row.text_view(2), row.text_view(3)))
            return std::optional<std::string>("it holds words its rows do not");
    }
    return std::optional<std::string>();
}

Result<std::int64_t> remake_word_index(db::Connection& conn, std::stop_token stop) {
    {
        auto tx = TRY(conn.transaction(db::TransactionKind::Immediate));
        TRY(db::schema::rebuild_memory_words(conn));
        TRY(tx.commit());
    }
    return index_unindexed(conn, std::move(stop));
}

std::optional<WordRows> word_rows(db::Connection& conn, std::span<const std::string_view> stems,
                                  std::size_t entries) {
    if (stems.empty()) return std::nullopt;
    // Longer stems first: they begin fewer tokens, so the entries are spent
    // on the stems that narrow a search most.
    std::vector<std::string_view> distinct(stems.begin(), stems.end());
    std::ranges::sort(distinct, [](std::string_view a, std::string_view b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    const auto [first, last] = std::ranges::unique(distinct);
    distinct.erase(first, last);
    const auto all = static_cast<std::uint32_t>(stems.size());
    const auto repeats = [&](std::string_view stem) {
        return static_cast<std::uint32_t>(std::ranges::count(stems, stem));
    };
    const auto limit_of = [](std::size_t most) {
        return static_cast<std::int64_t>(std::min<std::size_t>(most, INT64_MAX - 1)) + 1;
    };

    auto unindexed = conn.prepare_cached(kUnindexedRows);
    if (!unindexed || !unindexed->bind({limit_of(entries)})) return std::nullopt;
    const auto also = read_rowids(*unindexed, entries);
    if (!also || also->size() > entries) return std::nullopt;
    std::size_t left = entries - also->size();

    WordRows rows;
    // Each listed stem's rows, ascending, with the stem's repeats. The
    // entries read for stems not listed count too: once they are as many
    // as `entries`, no other stem is tried.
    std::vector<std::pair<std::vector<std::int64_t>, std::uint32_t>> listed;
    std::size_t spent = 0;
    for (const std::string_view stem : distinct) {
        if (stem.empty() || stem.size() > kLongestIndexedStem) return std::nullopt;
        if (spent >= entries) {
            rows.everywhere += repeats(stem);
            continue;
        }
        auto read = conn.prepare_cached(kRowsWithTokens);
        if (!read || !read->bind({stem, after_prefix(stem), limit_of(left)})) return std::nullopt;
        // A row holding several tokens that begin with the stem comes once for each.
        auto rowids = read_rowids(*read, left);
        if (!rowids) return std::nullopt;
        if (rowids->size() > left) {
            spent += rowids->size();
            rows.everywhere += repeats(stem);
            continue;
        }
        left -= rowids->size();
        if (!std::ranges::is_sorted(*rowids)) std::ranges::sort(*rowids);
        const auto [same, end] = std::ranges::unique(*rowids);
        rowids->erase(same, end);
        listed.emplace_back(std::move(*rowids), repeats(stem));
    }
    // An unindexed row may match every stem; the listed ones are the most it counts.
    const std::uint32_t most = all - rows.everywhere;
    listed.emplace_back(*also, most);

    // The stems each row may match: counted in place when the rowids are few
    // for their span (as a table's are), else by sorting them.
    std::int64_t low = INT64_MAX, high = INT64_MIN;
    std::size_t named = 0;
    for (const auto& [rowids, count] : listed) {
        if (rowids.empty()) continue;
        low = std::min(low, rowids.front());
        high = std::max(high, rowids.back());
        named += rowids.size();
    }
    if (named == 0) return rows;
    const auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    if (span < 4 * static_cast<std::uint64_t>(named) + 4096) {
        std::vector<std::uint32_t> counts(span + 1);
        for (const auto& [rowids, count] : listed)
            for (const std::int64_t rowid : rowids)
                counts[static_cast<std::uint64_t>(rowid - low)] += count;
        for (std::uint64_t at = 0; at <= span; ++at) {
            if (counts[at] == 0) continue;
            rows.rowids.push_back(low + static_cast<std::int64_t>(at));
            rows.stems.push_back(std::min(most, counts[at]));
        }
        return rows;
    }
    std::vector<std::pair<std::int64_t, std::uint32_t>> pairs;
    pairs.reserve(named);
    for (const auto& [rowids, count] : listed)
        for (const std::int64_t rowid : rowids) pairs.emplace_back(rowid, count);
    std::ranges::sort(pairs);
    for (const auto& [rowid, count] : pairs) {
        if (!rows.rowids.empty() && rows.rowids.back() == rowid) {
            rows.stems.back() = std::min(most, rows.stems.back() + count);
            continue;
        }
        rows.rowids.push_back(rowid);
        rows.stems.push_back(std::min(most, count));
    }
    return rows;
}

Result<void> index_when_due(db::Connection& conn, std::int64_t written_rowid) {
    if (written_rowid % kIndexEvery != 0 || conn.in_transaction()) return {};
    TRY(index_unindexed(conn));
    return {};
}

bool index_in_write(db::Connection& conn, std::int64_t written_rowid) {
    if (written_rowid % kIndexEvery != 0) return false;
    if (!conn.exec_batch("SAVEPOINT kyv_memory_words")) return true;
    std::int64_t indexed = 0;
    const auto batch = write_batch(conn, INT64_MIN, indexed);
    if (!batch) (void)conn.exec_batch("ROLLBACK TO kyv_memory_words");
    (void)conn.exec_batch("RELEASE kyv_memory_words");
    return !batch || batch->full;
}

Result<WordIndexRefresh> refresh_word_index(db::Connection& conn) {
    // Indexing first also drops the marks of rows that are gone.
    WordIndexRefresh refresh;
    refresh.indexed = TRY(index_unindexed(conn));
    refresh.remade_because = TRY(word_index_mismatch(conn));
    if (refresh.remade_because) refresh.indexed = TRY(remake_word_index(conn));
    return refresh;
}

}  // namespace kyv::agents::memory
