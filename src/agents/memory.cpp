#include "agents/memory.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "agents/memory_rank.hpp"
#include "agents/memory_words.hpp"
#include "agents/store.hpp"
#include "command/arg_shape.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "json/write.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"

namespace kyv::agents {
namespace {

template <class Enum, std::size_t N>
using WordTable = std::array<std::pair<Enum, std::string_view>, N>;

constexpr WordTable<MemoryClass, 6> kClassWords = {{
    {MemoryClass::Episodic, "EPISODIC"},
    {MemoryClass::Semantic, "SEMANTIC"},
    {MemoryClass::Procedural, "PROCEDURAL"},
    {MemoryClass::Task, "TASK"},
    {MemoryClass::Relationship, "RELATIONSHIP"},
    {MemoryClass::Identity, "IDENTITY"},
}};
constexpr WordTable<Importance, 5> kImportanceWords = {{
    {Importance::Ephemeral, "EPHEMERAL"},
    {Importance::Low, "LOW"},
    {Importance::Normal, "NORMAL"},
    {Importance::High, "HIGH"},
    {Importance::Critical, "CRITICAL"},
}};
constexpr WordTable<Provenance, 6> kProvenanceWords = {{
    {Provenance::UserStatement, "USER_STATEMENT"},
    {Provenance::AgentObservation, "AGENT_OBSERVATION"},
    {Provenance::OtherAgent, "OTHER_AGENT"},
    {Provenance::ToolResult, "TOOL_RESULT"},
    {Provenance::TaskResult, "TASK_RESULT"},
    {Provenance::SystemFact, "SYSTEM_FACT"},
}};
constexpr WordTable<Provenance, 6> kProvenanceJsonWords = {{
    {Provenance::UserStatement, "USERSTATEMENT"},
    {Provenance::AgentObservation, "AGENTOBSERVATION"},
    {Provenance::OtherAgent, "OTHERAGENT"},
    {Provenance::ToolResult, "TOOLRESULT"},
    {Provenance::TaskResult, "TASKRESULT"},
    {Provenance::SystemFact, "SYSTEMFACT"},
}};
constexpr WordTable<Visibility, 4> kVisibilityWords = {{
    {Visibility::Private, "PRIVATE"},
    {Visibility::Team, "TEAM"},
    {Visibility::Project, "PROJECT"},
    {Visibility::Global, "GLOBAL"},
}};

template <class Enum, std::size_t N>
std::string_view word_of(const WordTable<Enum, N>& table, Enum value) {
    for (const auto& [v, word] : table)
        if (v == value) return word;
    return table[0].second;
}

template <class Enum, std::size_t N>
std::optional<Enum> parse_word(const WordTable<Enum, N>& table, std::string_view word) {
    for (const auto& [v, w] : table)
        if (w == word) return v;
    return std::nullopt;
}

}  // namespace

std::string_view to_string(MemoryClass value) {
    return word_of(kClassWords, value);
}
std::string_view to_string(Importance value) {
    return word_of(kImportanceWords, value);
}
std::string_view to_string(Provenance value) {
    return word_of(kProvenanceWords, value);
}
std::string_view to_string(Visibility value) {
    return word_of(kVisibilityWords, value);
}
std::string_view json_word(Provenance value) {
    return word_of(kProvenanceJsonWords, value);
}

std::optional<MemoryClass> parse_memory_class(std::string_view word) {
    return parse_word(kClassWords, word);
}
std::optional<Importance> parse_importance(std::string_view word) {
    return parse_word(kImportanceWords, word);
}
const command::ArgShape& memory_class_words() {
    static const command::ArgShape shape =
        command::word_shape("MemoryClass", kClassWords, [](const auto& e) { return e.second; });
    return shape;
}
const command::ArgShape& importance_words() {
    static const command::ArgShape shape =
        command::word_shape("Importance", kImportanceWords, [](const auto& e) { return e.second; });
    return shape;
}
std::optional<Provenance> parse_provenance(std::string_view word) {
    return parse_word(kProvenanceWords, word);
}
std::optional<Visibility> parse_visibility(std::string_view word) {
    return parse_word(kVisibilityWords, word);
}

double weight(Importance value) {
    switch (value) {
        case Importance::Ephemeral:
            return 0.1;
        case Importance::Low:
            return 0.4;
        case Importance::Normal:
            return 1.0;
        case Importance::High:
            return 2.0;
        case Importance::Critical:
            return 4.0;
    }
    return 1.0;
}

MemoryQuery MemoryQuery::for_agent(std::string agent_id) {
    MemoryQuery query;
    query.agent_id = std::move(agent_id);
    return query;
}

void to_json(nlohmann::ordered_json& j, const Memory& m) {
    j = nlohmann::ordered_json::object();
    j["id"] = m.id;
    j["agentId"] = m.agent_id;
    j["class"] = to_string(m.memory_class);
    j["content"] = m.content;
    j["importance"] = to_string(m.importance);
    j["provenance"] = json_word(m.provenance);
    j["visibility"] = to_string(m.visibility);
    j["confidence"] = m.confidence;
    j["tags"] = m.tags;
    j["taskId"] = json::or_null(m.task_id);
    j["relatedAgent"] = json::or_null(m.related_agent);
    j["pinned"] = m.pinned;
    j["supersededBy"] = json::or_null(m.superseded_by);
    j["contradicts"] = m.contradicts;
    j["createdAt"] = m.created_at;
    j["updatedAt"] = m.updated_at;
    j["accessCount"] = m.access_count;
    j["lastAccessed"] = m.last_accessed;
}

}  // namespace kyv::agents

// ---- the store ----

namespace kyv::agents::memory {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, provenance, "
    "visibility, confidence, tags, task_id, related_agent, pinned, superseded_by, contradicts, "
    "created_at, updated_at, access_count, last_accessed) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,0,NULL,'[]',?12,?13,0,0)";

constexpr std::string_view kSetPinned =
    "UPDATE agent_memories SET pinned = ?2, updated_at = ?3 WHERE memory_id = ?1";

constexpr std::string_view kDelete = "DELETE FROM agent_memories WHERE memory_id = ?1";

constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM agent_memories WHERE agent_id = ?1 AND superseded_by IS NULL";

// The rows `query` selects, with what the score and the place of a row need
// (a row is read whole, kReadWhole, only when the ranking keeps it), after
// `from`, which names the table and how it is read, and `only`, a first
// condition or nothing. ?1 is the agent, ?2 the class.
std::string rows_sql(const MemoryQuery& query, std::string_view from, std::string_view only) {
    std::string sql =
        "SELECT content, tags, importance, confidence, created_at, agent_id, visibility, rowid "
        "FROM agent_memories";
    sql += from;
    sql += " WHERE ";
    sql += only;
    sql += "(agent_id = ?1 OR visibility IN ('TEAM','PROJECT','GLOBAL'))";
    if (!query.include_superseded) sql += " AND superseded_by IS NULL";
    if (query.memory_class) sql += " AND class = ?2";
    return sql;
}

// The scan: the table straight through.
std::string scan_sql(const MemoryQuery& query) {
    return rows_sql(query, " NOT INDEXED", "");
}

// One row of the walk, when the query selects it; ?3 is its rowid.
std::string fetch_sql(const MemoryQuery& query) {
    return rows_sql(query, "", "rowid = ?3 AND ");
}

// The walk: every memory whose score ceiling is at most ?1, highest ceiling
// first and, among equal ceilings, newest first (so that a row's recency
// bounds every row after it of its ceiling), with what makes the score of a
// full match (columns 1 to 3) and its rowid, read from the index alone
// (idx_mem_rank covers them). The ceiling is column 0.
const std::string& walk_sql() {
    static const std::string sql = [] {
        const std::string ceiling(db::schema::kMemoryScoreCeiling);
        return "SELECT " + ceiling +
               ", importance, confidence, created_at, rowid "
               "FROM agent_memories INDEXED BY idx_mem_rank WHERE " +
               ceiling + " <= ?1 ORDER BY " + ceiling + " DESC, created_at DESC";
    }();
    return sql;
}

// The highest score ceiling below ?1, from the same index.
const std::string& lower_ceiling_sql() {
    static const std::string sql = [] {
        const std::string ceiling(db::schema::kMemoryScoreCeiling);
        return "SELECT " + ceiling + " FROM agent_memories INDEXED BY idx_mem_rank WHERE " +
               ceiling + " < ?1 ORDER BY " + ceiling + " DESC LIMIT 1";
    }();
    return sql;
}

// How many rows the walk may fetch before it gives way to the scan: a
// sixteenth of the table (its highest rowid, which costs one descent), and
// at least a few dozen, which cost little on any table. A fetch reads a page
// for one row where the scan reads one for a dozen or so, so a walk that
// stays within the budget costs less than the scan, and a listing that needs
// more (a search that few rows match) pays about half a scan more than the
// scan alone.
constexpr std::int64_t kWalkShare = 16;
constexpr std::int64_t kWalkFloor = 64;

// The table's highest rowid, which costs one descent: about its rows.
Result<std::int64_t> table_size(db::Connection& conn) {
    return conn.query_one("SELECT ifnull(max(rowid), 0) FROM agent_memories", {},
                          [](const db::Row& row) { return row.int64(0); });
}

std::int64_t walk_budget(std::int64_t rows) {
    return std::max(rows / kWalkShare, kWalkFloor);
}

// What the score reads of the scan's current row, borrowed from it.
RowFields scan_fields(const db::Row& row) {
    return RowFields{
        .content = row.text_view(0),
        .stored_tags = row.text_view(1),
        .importance = parse_importance(row.text_view(2)).value_or(Importance::Normal),
        .confidence = row.real(3),
        .created_at = row.int64(4),
    };
}

// Where a scanned row stands, which breaks ties of score and age: the
// agent's own rows first, then the shared ones of other agents, GLOBAL,
// PROJECT and TEAM, each group by rowid. This is the order in which the
// listing always offered its rows (one index for the agent, then one for the
// visibility words in sorted order), so rankings stay as they were.
Place place_of(const db::Row& row, std::string_view agent_id) {
    const std::int64_t rowid = row.int64(7);
    if (row.text_view(5) == agent_id) return {0, rowid};
    const std::string_view visibility = row.text_view(6);
    const int group = visibility == "GLOBAL" ? 1 : visibility == "PROJECT" ? 2 : 3;
    return {group, rowid};
}

// Binds the agent and the class of `query` (?1, ?2) and, for a fetch, the
// rowid (?3).
Result<void> bind_rows(db::Statement& stmt, const MemoryQuery& query,
                       std::optional<std::int64_t> rowid) {
    std::optional<std::string_view> class_word;
    if (query.memory_class) class_word = to_string(*query.memory_class);
    if (rowid) return stmt.bind({query.agent_id, class_word, *rowid});
    if (class_word) return stmt.bind({query.agent_id, *class_word});
    return stmt.bind({query.agent_id});
}

// A hair of room on a bound computed in another order than the score it
// bounds: rounding can then only make a listing read a row more, never one less.
constexpr double kRoom = 1 + 1e-9;

// One listing being read: its ranker and what the word index told of it.
struct Search {
    Ranker* ranker;
    // What the word index named for its words once asked (the rows of the
    // stems it listed, and how many stems it did not list); none before.
    std::optional<WordRows> only;
    // The rows fetched for it alone and offered to it (ask_index), ascending.
    std::vector<std::int64_t> given;
    std::uint32_t most_stems = 0;  // the most listed stems a named row not given may match
    std::size_t asked = 0;         // the index entries the last ask could read; 0: none yet
    bool done = false;             // offered every row it can score
    std::int64_t wasted = 0;       // rows the walk fetched for it and it kept none of
    std::int64_t walked = 0;       // index entries the walk read since its last ask
    // Of the rows the walk fetched and searched for its words, how many, and
    // how many of them each query word matched (a sample of how many rows
    // each word is in).
    std::int64_t sampled = 0;
    std::vector<std::int64_t> hits = std::vector<std::int64_t>(ranker->stems().size());

    // The index listed every stem: a row it does not name matches no word.
    bool exact() const { return only && only->everywhere == 0; }
    // Whether the index may still narrow it.
    bool may_ask() const { return !done && !exact() && !ranker->stems().empty(); }

    void name(WordRows rows) {
        only = std::move(rows);
        find_most();
    }
    void find_most() {
        most_stems = 0;
        for (std::size_t i = 0; i < only->rowids.size(); ++i)
            if (!was_given(only->rowids[i])) most_stems = std::max(most_stems, only->stems[i]);
    }
    bool was_given(std::int64_t rowid) const { return std::ranges::binary_search(given, rowid); }
    // The share of its query words the row at `rowid` can match at most:
    // the stems the index did not list and those it names the row for; 1
    // before the index told, 0 for a row given to it.
    double share(std::int64_t rowid) const {
        if (!only) return 1.0;
        if (was_given(rowid)) return 0.0;
        std::uint32_t stems = only->everywhere;
        const auto at = std::ranges::lower_bound(only->rowids, rowid);
        if (at != only->rowids.end() && *at == rowid)
            stems += only->stems[static_cast<std::size_t>(at - only->rowids.begin())];
        return static_cast<double>(stems) / static_cast<double>(ranker->stems().size());
    }
    // The most share any row not yet offered can match.
    double top_share() const {
        if (!only) return 1.0;
        return static_cast<double>(only->everywhere + most_stems) /
               static_cast<double>(ranker->stems().size());
    }
    bool admits(std::int64_t rowid) const { return !done && share(rowid) > 0; }
    bool may_keep(double bound) const { return !done && ranker->may_keep(bound); }
    // Whether it could keep some row whose full match is at most `ceiling`.
    bool may_keep_below(double ceiling) const { return may_keep(ceiling * top_share() * kRoom); }
    // The most the row at `rowid`, whose full-match score is `full` (at
    // least 0), can score for it; none when it could not keep that.
    std::optional<double> bound(std::int64_t rowid, double full) const {
        if (done) return std::nullopt;
        const double most_share = share(rowid);
        if (most_share <= 0) return std::nullopt;
        const double most = full * most_share * kRoom;
        if (!ranker->may_keep(most)) return std::nullopt;
        return most;
    }
};

// Offers the current row of a scan or a fetch to every listing that admits
// it; a fetch (`fetched`) counts for each whether it was kept.
void offer_to(std::span<Search* const> searches, const db::Row& row, std::string_view agent_id,
              bool fetched = false) {
    const RowFields fields = scan_fields(row);
    const Place place = place_of(row, agent_id);
    for (Search* search : searches) {
        if (!search->admits(place.rowid)) continue;
        const Ranker::Offered offered = search->ranker->offer_row(fields, place);
        if (!fetched) continue;
        search->wasted += offered != Ranker::Offered::Kept;
        if (offered == Ranker::Offered::Passed || search->exact()) continue;
        ++search->sampled;
        const auto matched = search->ranker->matched();
        for (std::size_t i = 0; i < matched.size(); ++i) search->hits[i] += matched[i] != 0;
    }
}

// Fetches the named rows of `search`'s `only` that `query` selects and
// `pick` picks (by their stems), but those in `offered` (ascending) and those
// given to it already, and offers each to it: they are then given.
template <class Pick>
Result<void> offer_named(db::Connection& conn, const MemoryQuery& query, Search& search,
                         std::span<const std::int64_t> offered, Pick pick) {
    auto fetch = TRY(conn.prepare_cached(fetch_sql(query)));
    Search* const alone[] = {&search};
    std::vector<std::int64_t> given;
    for (std::size_t i = 0; i < search.only->rowids.size(); ++i) {
        const std::int64_t rowid = search.only->rowids[i];
        if (!pick(search.only->stems[i]) || search.was_given(rowid)) continue;
        if (!std::ranges::binary_search(offered, rowid)) {
            TRY(bind_rows(fetch, query, rowid));
            if (TRY(fetch.step())) offer_to(alone, fetch.row(), query.agent_id);
        }
        given.push_back(rowid);
    }
    std::vector<std::int64_t> all;
    std::ranges::merge(search.given, given, std::back_inserter(all));
    search.given = std::move(all);
    search.find_most();
    return {};
}

// Fetches the rows of `search`'s `only` (exact) that `query` selects, but
// those in `offered` (ascending), and offers each to it: it is then done.
Result<void> offer_the_rest(db::Connection& conn, const MemoryQuery& query, Search& search,
                            std::span<const std::int64_t> offered) {
    TRY(offer_named(conn, query, search, offered, [](std::uint32_t) { return true; }));
    search.done = true;
    return {};
}

// The costs a listing weighs, in reads of one of the score-ceiling index's
// entries: fetching a row by its rowid and searching it costs about this
// many; reading one of the word index's entries about this much.
constexpr double kFetchOverRead = 10;
constexpr double kWordEntryOverRead = 0.25;

// The most rows a search whose index answer names `named` should fetch
// outright rather than walk the score-ceiling index for them: a walk that
// admits only those rows fetches about `limit` of them but reads about
// `limit` x `size` / `named` entries first, so below the square root of
// `limit` x `size` / kFetchOverRead the rows cost less; and at least a few
// dozen, which cost little on any table.
std::int64_t fetch_outright(const Ranker& ranker, std::int64_t size) {
    const double limit = static_cast<double>(std::min<std::size_t>(ranker.limit(), 1 << 20));
    const double meet =
        std::sqrt(limit * static_cast<double>(std::max<std::int64_t>(size, 0)) / kFetchOverRead);
    return std::max(kWalkFloor, static_cast<std::int64_t>(meet));
}

// The index entries a search's first ask reads at most: when its words are
// in no more rows than this, it fetches just those and needs no walk. For
// one word, about as many as the rows a walk would read to find `limit` rows
// holding it (the square root of `limit` x `size`): a word in more rows the
// walk serves, since every row it is in matches the whole search. For
// several words, up to half a table's rows: a walk would fetch many rows
// that match some of them only, where the index's count of the words a row
// holds bounds its score.
std::size_t first_ask(const Ranker& ranker, std::int64_t size = 0) {
    const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(ranker.limit(), 1 << 20));
    const auto stems = ranker.stems();
    const bool several =
        std::ranges::any_of(stems, [&](std::string_view stem) { return stem != stems.front(); });
    const auto rows = static_cast<double>(std::max<std::int64_t>(size, 0));
    const auto one = static_cast<std::int64_t>(std::sqrt(static_cast<double>(limit) * rows));
    return static_cast<std::size_t>(
        std::max({kWalkFloor, 4 * limit, several ? static_cast<std::int64_t>(rows / 2) : one}));
}

// Each ask of a search may read at least this many times the entries of
// the one before: what all its asks read is then about what the last one read.
constexpr std::size_t kAskGrowth = 4;
// A search estimates how many rows its words are in once the walk has
// searched this many rows for them.
constexpr std::int64_t kFirstSampled = 32;

// Asks the word index for the rows `search`'s words are in, reading at
// most `entries` of its entries; from then on it is offered no row the
// index rules out. The named rows that may match the most words, while they
// are few, it fetches outright (but those in `offered`, unsorted, which it
// had already): every other row then may match fewer, which ends a walk
// sooner; when they are all the rows it can score, it is done.
Result<void> ask_index(db::Connection& conn, const MemoryQuery& query, Search& search,
                       std::int64_t size, std::size_t entries, std::vector<std::int64_t> offered) {
    if (!search.may_ask()) return {};
    search.asked = entries;
    search.wasted = 0;
    search.walked = 0;
    auto rows = word_rows(conn, search.ranker->stems(), entries);
    if (!rows) return {};
    search.name(std::move(*rows));
    // The named rows by the stems they may match, most first, while they are few.
    std::vector<std::int64_t> with(search.most_stems + 1);
    for (std::size_t i = 0; i < search.only->rowids.size(); ++i)
        if (!search.was_given(search.only->rowids[i])) ++with[search.only->stems[i]];
    const std::int64_t few = fetch_outright(*search.ranker, size);
    std::uint32_t from = search.most_stems + 1;
    for (std::int64_t taken = 0; from > 1 && taken + with[from - 1] <= few; --from)
        taken += with[from - 1];
    std::ranges::sort(offered);
    if (from == 1 && search.exact()) return offer_the_rest(conn, query, search, offered);
    if (from > search.most_stems) return {};
    return offer_named(conn, query, search, offered,
                       [from](std::uint32_t stems) { return stems >= from; });
}

// How many of the word index's entries hold `search`'s words, as the rows
// the walk searched for them tell (each distinct word counted once); none
// before it has searched enough of them.
std::optional<double> sampled_entries(const Search& search, std::int64_t size) {
    if (search.sampled < kFirstSampled) return std::nullopt;
    const auto stems = search.ranker->stems();
    double entries = 0;
    for (std::size_t i = 0; i < stems.size(); ++i) {
        if (std::find(stems.begin(), stems.begin() + static_cast<std::ptrdiff_t>(i), stems[i]) !=
            stems.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        entries += static_cast<double>(search.hits[i] + 1) /
                   static_cast<double>(search.sampled + 2) * static_cast<double>(size);
    }
    return entries;
}

// What `search`'s next ask is expected to read: more than the last ask,
// and about what its words' rows hold when the walk told.
double next_read(const Search& search, std::int64_t size) {
    const double growth = search.asked == 0 ? static_cast<double>(first_ask(*search.ranker))
                                            : static_cast<double>(search.asked) * kAskGrowth;
    return std::max(growth, sampled_entries(search, size).value_or(0.0));
}

// The entries `search`'s next ask may read: twice what it is expected to.
std::size_t next_ask(const Search& search, std::int64_t size) {
    const double entries = 2 * next_read(search, size);
    return entries >= static_cast<double>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(entries);
}

// During a walk: whether the rows `search` fetched and kept none of, and the
// index entries the walk read meanwhile, cost as much as its next ask of the
// word index is expected to: asking it then wastes at most about what the
// better choice would have cost.
bool worth_asking(const Search& search, std::int64_t size) {
    return search.may_ask() && static_cast<double>(search.wasted) * kFetchOverRead +
                                       static_cast<double>(search.walked) >=
                                   next_read(search, size) * kWordEntryOverRead;
}

// Offers `searches` every row that `query` selects and one of them could
// keep, reading the index before the rows: the walk goes through the index
// best ceiling first and holds each row whose bound (its full-match score,
// times the most share of a listing's query words the word index says it can
// match) one of the listings could still keep; it fetches the held rows best
// first whenever they beat every row the index has left for the listings
// that could still keep one, and a listing without words from its best held
// rows as soon as they could fill it; it ends when no listing could keep a
// row left. Fetched in that order, a row is read only when its bound beats
// what the listings keep at that moment, but for the first rows of a
// listing without words. A search that fetches rows it does not keep asks
// the word index again, reading more of it each time (worth_asking), and
// when the walk has fetched its budget, for every word, once, before it
// goes on. False when it gave way, the rowids it offered in `fetched`: the
// index is missing or cannot be read (the scan then meets any fault of the
// file itself), or the rows to fetch outgrew the walk's budget twice or a
// listing the word index cannot narrow.
Result<bool> walk_rows(db::Connection& conn, const MemoryQuery& query,
                       std::span<Search* const> searches, std::int64_t now_ms, std::int64_t size,
                       std::vector<std::int64_t>& fetched) {
    auto walk = conn.prepare_cached(walk_sql());
    if (!walk || !walk->bind({std::numeric_limits<double>::infinity()})) return false;
    auto fetch = TRY(conn.prepare_cached(fetch_sql(query)));
    std::int64_t budget = walk_budget(size);
    bool extended = false;
    // Whether some listing could keep a row left in the index, whose full
    // match is at most `ceiling`.
    const auto any_may_keep_below = [&](double ceiling) {
        return std::ranges::any_of(searches,
                                   [&](const Search* s) { return s->may_keep_below(ceiling); });
    };
    // The most the row at `rowid` can score for a listing that could keep
    // it; none when none could.
    const auto best_bound = [&](std::int64_t rowid, double full) {
        std::optional<double> best;
        for (const Search* s : searches) {
            const auto bound = s->bound(rowid, full);
            if (bound && (!best || *bound > *best)) best = bound;
        }
        return best;
    };
    // The budget is spent: every listing the word index can narrow asks it
    // for all its words, and the walk goes on once with a new budget; false
    // when it cannot.
    const auto extend = [&]() -> Result<bool> {
        if (extended) return false;
        extended = true;
        for (Search* search : searches)
            TRY(ask_index(conn, query, *search, size, SIZE_MAX, fetched));
        if (!std::ranges::all_of(searches, [](const Search* s) { return s->done || s->exact(); }))
            return false;
        budget = walk_budget(size);
        return true;
    };
    // Each listing whose fetches and walk cost what its next ask would asks.
    const auto ask_where_worth = [&]() -> Result<void> {
        for (Search* search : searches) {
            if (worth_asking(*search, size))
                TRY(ask_index(conn, query, *search, size, next_ask(*search, size), fetched));
        }
        return {};
    };
    struct Held {
        double bound;  // the most it can score for a listing
        double full_match;
        std::int64_t rowid;
        bool operator<(const Held& other) const { return bound < other.bound; }
    };
    std::priority_queue<Held> held;
    // Fetches the best held row and offers it; false when the budget ran out.
    const auto fetch_best_held = [&]() -> Result<bool> {
        const Held row = held.top();
        held.pop();
        // The index may have narrowed a listing since.
        if (!best_bound(row.rowid, row.full_match)) return true;
        if (budget-- == 0 && !TRY(extend())) return false;
        if (!best_bound(row.rowid, row.full_match)) return true;
        TRY(bind_rows(fetch, query, row.rowid));
        if (TRY(fetch.step())) offer_to(searches, fetch.row(), query.agent_id, true);
        fetched.push_back(row.rowid);
        TRY(ask_where_worth());
        return true;
    };
    // Fetches the held rows that beat every row left in the index (whose full
    // match is at most `ceiling`) for the listings that could still keep one
    // of those, best first; false when the budget ran out.
    const auto fetch_down_to = [&](double ceiling) -> Result<bool> {
        double top_share = 0;
        for (const Search* s : searches) {
            if (s->may_keep_below(ceiling)) top_share = std::max(top_share, s->top_share());
        }
        const double beaten = top_share > 0 ? ceiling * top_share : ceiling;
        while (!held.empty() && held.top().bound >= beaten) {
            if (std::ranges::none_of(
                    searches, [&](const Search* s) { return s->may_keep(held.top().bound); })) {
                held = {};  // nor any held below it
                break;
            }
            if (!TRY(fetch_best_held())) return false;
        }
        return true;
    };
    // A listing without words scores a row by what the index holds of it, so
    // a held row's bound is its score when the query selects the row. Until
    // such a listing is full it can pass over no row, and the walk no
    // ceiling: as soon as as many rows are held as it lacks, the best of them
    // are fetched, so that its worst kept score soon rules out the old rows
    // of a ceiling and the ceilings below it. False when the budget ran out.
    const auto fill_wordless = [&]() -> Result<bool> {
        for (const Search* s : searches) {
            if (s->done || !s->ranker->stems().empty()) continue;
            const Ranker& r = *s->ranker;
            while (r.kept() < r.limit() && held.size() >= r.limit() - r.kept()) {
                if (!TRY(fetch_best_held())) return false;
            }
        }
        return true;
    };
    // The ceiling of the rows being walked and the next lower one in the
    // index (none when there is none): the most the rows after them can
    // score for a full match. Read once for each ceiling the walk meets.
    std::optional<double> group;
    std::optional<double> lower;
    auto below = conn.prepare_cached(lower_ceiling_sql());
    if (!below) return false;
    for (;;) {
        // A statement kept from before the index went away fails only here.
        const Result<bool> stepped = walk->step();
        if (!stepped) return false;
        if (!*stepped) break;
        const db::Row entry = walk->row();
        for (Search* search : searches) search->walked += search->may_ask();
        TRY(ask_where_worth());
        const double ceiling = entry.real(0);
        if (ceiling != group) {
            group = ceiling;
            if (!below->bind({ceiling})) return false;
            const Result<bool> found = below->step();
            if (!found) return false;
            lower = *found ? std::optional(below->row().real(0)) : std::nullopt;
        }
        // This row and the older ones of its ceiling score at most its full
        // match at their ceiling, the rows of lower ceilings at most theirs.
        // The room covers SQLite's rounding of the ceiling too.
        const std::int64_t created_at = entry.int64(3);
        const double alike = std::max(ceiling, 0.0) * recency(created_at, now_ms);
        const double left = std::max(alike, std::max(lower.value_or(0.0), 0.0));
        if (!TRY(fetch_down_to(left))) return false;
        if (!any_may_keep_below(left)) break;
        if (!any_may_keep_below(alike)) {
            // None of the rest of this ceiling could be kept: on to the next.
            if (!walk->bind({*lower})) return false;
            continue;
        }
        // A negative full match belongs to a row whose every score is below 0.
        const double full = std::max(
            full_match_score(parse_importance(entry.text_view(1)).value_or(Importance::Normal),
                             entry.real(2), created_at, now_ms),
            0.0);
        const std::int64_t rowid = entry.int64(4);
        if (const auto bound = best_bound(rowid, full)) held.push({*bound, full, rowid});
        if (!TRY(fill_wordless())) return false;
    }
    return fetch_down_to(-std::numeric_limits<double>::infinity());
}

// A kept row in full: the 18 columns read_row reads.
constexpr std::string_view kReadWhole =
    "SELECT memory_id, agent_id, class, content, importance, provenance, visibility, "
    "confidence, tags, task_id, related_agent, pinned, superseded_by, contradicts, "
    "created_at, updated_at, access_count, last_accessed FROM agent_memories WHERE rowid = ?1";

// The first row `query` selects that read_row cannot read whole, through
// idx_mem_damaged; through the table when that index is missing.
std::string damaged_sql(const MemoryQuery& query, std::string_view from) {
    const std::string only = std::string(db::schema::kMemoryDamaged) + " AND ";
    return rows_sql(query, from, only) + " ORDER BY rowid LIMIT 1";
}

// The list when `stored` is a JSON array of strings of printable ASCII
// without escapes or spaces, as most lists are stored; none for any other
// text, which the JSON parser reads.
std::optional<std::vector<std::string>> plain_list(std::string_view stored) {
    if (stored.size() < 2 || stored.front() != '[' || stored.back() != ']') return std::nullopt;
    std::string_view rest = stored.substr(1, stored.size() - 2);
    std::vector<std::string> items;
    if (rest.empty()) return items;
    for (;;) {
        if (!rest.starts_with('"')) return std::nullopt;
        rest.remove_prefix(1);
        std::size_t end = 0;
        for (; end < rest.size() && rest[end] != '"'; ++end) {
            const auto c = static_cast<unsigned char>(rest[end]);
            if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
        }
        if (end == rest.size()) return std::nullopt;
        items.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (rest.empty()) return items;
        if (!rest.starts_with(',')) return std::nullopt;
        rest.remove_prefix(1);
    }
}

}  // namespace

// Tags and contradicts share the agents' string-list encoding.
std::vector<std::string> decode_list(std::string_view stored) {
    if (auto plain = plain_list(stored)) return std::move(*plain);  // without a parse
    return store::decode_goals(stored);
}

Result<Memory> insert(db::Connection& conn, NewMemory input) {
    const std::string id = util::new_id();
    const std::int64_t now = util::now_ms();
    const std::string tags = store::encode_goals(input.tags);
    const auto store = [&]() -> Result<void> {
        TRY(conn.execute(kInsert, {id, input.agent_id, to_string(input.memory_class), input.content,
                                   to_string(input.importance), to_string(input.provenance),
                                   to_string(input.visibility), input.confidence, tags,
                                   input.task_id, input.related_agent, now, now}));
        return {};
    };
    // The memory is stored, and marked unindexed until its words are written
    // with those of the next few (memory_words.hpp), in the same commit when
    // the write is its own. Should that fail, the rows stay marked, which a
    // listing reads all the same.
    if (conn.in_transaction()) {
        TRY(store());
    } else {
        std::int64_t rowid = 0;
        bool more = false;
        const auto written = db::write_atomically(conn, [&]() -> Result<void> {
            TRY(store());
            rowid = conn.last_insert_rowid();
            more = index_in_write(conn, rowid);
            return {};
        });
        if (!written) return fail(written.error());
        if (more) (void)index_when_due(conn, rowid);
    }
    Memory m;
    m.id = id;
    m.agent_id = std::move(input.agent_id);
    m.memory_class = input.memory_class;
    m.content = std::move(input.content);
    m.importance = input.importance;
    m.provenance = input.provenance;
    m.visibility = input.visibility;
    m.confidence = input.confidence;
    m.tags = std::move(input.tags);
    m.task_id = std::move(input.task_id);
    m.related_agent = std::move(input.related_agent);
    m.created_at = now;
    m.updated_at = now;
    return m;
}

Result<void> set_pinned(db::Connection& conn, std::string_view memory_id, bool pinned) {
    if (TRY(conn.execute(kSetPinned, {memory_id, pinned, util::now_ms()})) == 0)
        return fail(std::string(db::kNoRows));
    return {};
}

Result<bool> remove(db::Connection& conn, std::string_view memory_id) {
    return TRY(conn.execute(kDelete, {memory_id})) > 0;
}

Result<std::int64_t> count(db::Connection& conn, std::string_view agent_id) {
    return conn.query_one(kCount, {agent_id}, [](const db::Row& row) { return row.int64(0); });
}

Result<Memory> read_row(const db::Row& row) {
    Memory m;
    m.id = TRY(row.checked_text(0));
    m.agent_id = TRY(row.checked_text(1));
    m.memory_class = parse_memory_class(TRY(row.checked_text(2))).value_or(MemoryClass::Episodic);
    m.content = TRY(row.checked_text(3));
    m.importance = parse_importance(TRY(row.checked_text(4))).value_or(Importance::Normal);
    m.provenance =
        parse_provenance(TRY(row.checked_text(5))).value_or(Provenance::AgentObservation);
    m.visibility = parse_visibility(TRY(row.checked_text(6))).value_or(Visibility::Private);
    m.confidence = TRY(row.checked_real(7));
    m.tags = decode_list(TRY(row.checked_text(8)));
    m.task_id = TRY(row.checked_optional_text(9));
    m.related_agent = TRY(row.checked_optional_text(10));
    m.pinned = TRY(row.checked_int64(11)) != 0;
    m.superseded_by = TRY(row.checked_optional_text(12));
    m.contradicts = decode_list(TRY(row.checked_text(13)));
    m.created_at = TRY(row.checked_int64(14));
    m.updated_at = TRY(row.checked_int64(15));
    m.access_count = TRY(row.checked_int64(16));
    m.last_accessed = TRY(row.checked_int64(17));
    return m;
}

namespace {

// The row at `rowid` read whole through `whole` (kReadWhole); a row that
// does not read fails with its memory id (its rowid when the id is damaged).
Result<Memory> read_whole(db::Statement& whole, std::int64_t rowid) {
    TRY(whole.bind({rowid}));
    if (!TRY(whole.step())) return fail(std::string(db::kNoRows));
    const db::Row row = whole.row();
    auto memory = read_row(row);
    if (memory) return memory;
    const std::string id =
        row.type(0) == db::Row::Type::Text ? row.text(0) : fmt::format("at rowid {}", rowid);
    return fail(fmt::format("memory {}: {}", id, memory.error()));
}

// The rowid of the first row `query` selects that read_row cannot read
// whole, read `from` the index or the table (damaged_sql).
Result<std::optional<std::int64_t>> first_damaged(db::Connection& conn, const MemoryQuery& query,
                                                  std::string_view from) {
    auto found = TRY(conn.prepare_cached(damaged_sql(query, from)));
    TRY(bind_rows(found, query, std::nullopt));
    if (!TRY(found.step())) return std::optional<std::int64_t>();
    return found.row().int64(7);
}

// Fails with the first damaged row `query` selects, whatever the listing
// would keep: the ranking reads only what it scores, and only of the rows
// it could keep, so a damaged row elsewhere would otherwise go unseen.
Result<void> refuse_damaged_rows(db::Connection& conn, const MemoryQuery& query,
                                 db::Statement& whole) {
    auto damaged = first_damaged(conn, query, " INDEXED BY idx_mem_damaged");
    // A missing index fails the statement, at once or (kept from before the
    // index went away) at its step: the table is read instead.
    if (!damaged) damaged = first_damaged(conn, query, " NOT INDEXED");
    if (const auto rowid = TRY(std::move(damaged))) TRY(read_whole(whole, *rowid));
    return {};
}

}  // namespace

Result<std::vector<Memory>> list(db::Connection& conn, const MemoryQuery& query,
                                 std::int64_t now_ms) {
    auto listed = TRY(list_together(conn, std::span(&query, 1), now_ms));
    return std::move(listed.front());
}

Result<std::vector<std::vector<Memory>>> list_together(db::Connection& conn,
                                                       std::span<const MemoryQuery> queries,
                                                       std::int64_t now_ms) {
    if (queries.empty()) return std::vector<std::vector<Memory>>();
    const MemoryQuery& rows = queries.front();
    for (const MemoryQuery& q : queries) {
        if (q.agent_id != rows.agent_id || q.include_superseded != rows.include_superseded ||
            q.memory_class != rows.memory_class)
            return fail("listings read together must select the same rows");
    }
    // The scan and the reads of the kept rows see one snapshot of the table.
    std::optional<db::Transaction> snapshot;
    if (!conn.in_transaction()) snapshot.emplace(TRY(conn.transaction()));
    auto whole = TRY(conn.prepare_cached(kReadWhole));
    TRY(refuse_damaged_rows(conn, rows, whole));

    // Rows are ranked as they are read, so only the best `limit` of each
    // listing are ever held, and only those are read whole. A search first
    // asks the word index for the rows its words are in, reading little of
    // it: when the index names few, it is offered just those rows
    // (memory_words.hpp); else the walk offers the rows one of the listings
    // could keep (walk_rows), narrowed by what the index told, and when it
    // gives way, the rows the word index names or else the scan offer every
    // row it has not.
    std::deque<Ranker> rankers;
    for (const MemoryQuery& q : queries) rankers.emplace_back(q.text, q.limit, now_ms);
    std::deque<Search> searches;
    for (Ranker& ranker : rankers) searches.push_back(Search{.ranker = &ranker});
    const std::int64_t size = TRY(table_size(conn));
    std::vector<Search*> walking;
    for (Search& search : searches) {
        if (search.ranker->may_keep(std::numeric_limits<double>::infinity()))
            TRY(ask_index(conn, rows, search, size, first_ask(*search.ranker, size), {}));
        if (!search.done) walking.push_back(&search);
    }
    std::vector<std::int64_t> fetched;
    if (!walking.empty() && !TRY(walk_rows(conn, rows, walking, now_ms, size, fetched))) {
        // The walk gave way: a search the word index can serve fetches the
        // rows it names that the walk did not offer; the others read the table.
        std::ranges::sort(fetched);
        std::vector<Search*> scanning;
        for (Search* search : walking) {
            if (search->done) continue;
            TRY(ask_index(conn, rows, *search, size, static_cast<std::size_t>(size), fetched));
            if (search->done) continue;
            if (search->exact())
                TRY(offer_the_rest(conn, rows, *search, fetched));
            else
                scanning.push_back(search);
        }
        if (!scanning.empty()) {
            auto next_fetched = fetched.begin();
            auto scan = TRY(conn.prepare_cached(scan_sql(rows)));
            TRY(bind_rows(scan, rows, std::nullopt));
            while (TRY(scan.step())) {
                const db::Row row = scan.row();
                const std::int64_t rowid = row.int64(7);  // ascending
                while (next_fetched != fetched.end() && *next_fetched < rowid) ++next_fetched;
                if (next_fetched != fetched.end() && *next_fetched == rowid) continue;
                offer_to(scanning, row, rows.agent_id);
            }
        }
    }

    // Each kept row read once, however many listings keep it.
    std::unordered_map<std::int64_t, Memory> read;
    std::vector<std::vector<Memory>> listed;
    for (Ranker& ranker : rankers) {
        std::vector<Memory> memories;
        for (const Place& place : std::move(ranker).take_places()) {
            auto found = read.find(place.rowid);
            if (found == read.end())
                found = read.emplace(place.rowid, TRY(read_whole(whole, place.rowid))).first;
            memories.push_back(found->second);
        }
        listed.push_back(std::move(memories));
    }
    if (snapshot) TRY(snapshot->commit());
    return listed;
}

}  // namespace kyv::agents::memory
