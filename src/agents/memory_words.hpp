// The word index of the agent memories (its tables and triggers are in
// db/schema.hpp): which rows a search text may match, read without the rows,
// and the code that writes the rows' words, which SQL cannot cut as the
// listing does.
//
// The triggers keep every row either indexed or in agent_memory_unindexed,
// whoever writes it; the code here only moves rows from the second to the
// first, reading each row's texts in the transaction that writes its words.
// So a listing that reads the rows the index names for its stems and every
// unindexed row reads every row its search can match, whatever wrote the
// table and whether or not the code below has run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::agents::memory {

// What the word index names for the query words of a search, given by their
// stems (a repeated word's stem repeated): the rows whose search text has a
// token beginning with a stem it lists (the index may name a few more) and
// every unindexed row, ascending, each with how many of the listed stems it
// may match at most (all of them for an unindexed row). A stem whose rows
// were more than the reading could afford is not listed: any row may match
// it, and `everywhere` counts it (with its repeats).
struct WordRows {
    std::vector<std::int64_t> rowids;
    std::vector<std::uint32_t> stems;
    std::uint32_t everywhere = 0;
};

// The rows for `stems`, reading at most about twice `entries` of the
// index's entries: the stems whose rows do not fit in what is left of
// `entries` are not listed, longer stems (fewer rows, as a rule) tried first. None when the index
// cannot tell (missing, unreadable), or when its unindexed rows alone are more than `entries`: the
// caller then reads the rows another way.
std::optional<WordRows> word_rows(db::Connection& conn, std::span<const std::string_view> stems,
                                  std::size_t entries);

// Indexes the unindexed rows (a few hundred per immediate transaction) after
// a write of the memory store that wrote the row `written_rowid`, when that
// rowid is a multiple of kIndexEvery. New rows take the rowids after the
// highest, so this comes every kIndexEvery rows, whoever wrote them, without
// a query on each write to count the marks: the index then costs a write a
// share of one transaction of the index, and a listing reads about that many
// unindexed rows at most. Nothing inside an open transaction.
Result<void> index_when_due(db::Connection& conn, std::int64_t written_rowid);
inline constexpr std::int64_t kIndexEvery = 16;

// What refresh_word_index did.
struct WordIndexRefresh {
    std::int64_t indexed = 0;  // rows whose words it wrote
    // Why the index was made anew, when it was.
    std::optional<std::string> remade_because;
};

// index_when_due inside the transaction that writes the row (the write
// commits once for both): the first few hundred unindexed rows, under a
// savepoint, so that a failure leaves them marked and the write whole. True
// when rows may be left for index_when_due once the transaction is over.
bool index_in_write(db::Connection& conn, std::int64_t written_rowid);

// The rows marked for indexing (unindexed), marks of rows that are gone
// included.
Result<std::int64_t> count_unindexed(db::Connection& conn);

// Indexes every unindexed row, a few hundred per immediate transaction, and
// drops the marks of rows that are gone; stops between two transactions
// once a stop is requested on `stop`. The rows whose words it wrote.
Result<std::int64_t> index_unindexed(db::Connection& conn, std::stop_token stop = {});

// Why the index, once every row is indexed, does not match the table; none
// when it does: the rows it accounts for must be the table's (a copy of the
// file made outside Kyv, a trigger dropped by hand), its own check (FTS5's
// integrity-check) must pass, and each indexed row's words must be those of
// its row now. It reads every indexed row; its own check holds the write
// lock while it reads the index. Fails only when the index cannot be read.
Result<std::optional<std::string>> word_index_mismatch(db::Connection& conn);

// Makes the index anew (every row marked) and indexes every row, as
// index_unindexed does: the rows indexed.
Result<std::int64_t> remake_word_index(db::Connection& conn, std::stop_token stop = {});

// index_unindexed, then word_index_mismatch; when the index does not match
// (a row of the index changed, and the memory would drop out of every
// search), remake_word_index.
Result<WordIndexRefresh> refresh_word_index(db::Connection& conn);

}  // namespace kyv::agents::memory
