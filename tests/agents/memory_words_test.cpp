// The word index of the memories: a listing with a search text ranks as
// every row read whole and ranked would, whatever wrote the rows (Kyv's
// insert, a plain INSERT of another client, UPDATE, DELETE, REPLACE) and
// whether or not the code has indexed them yet; the index accounts for every
// row once; and a search for words few rows hold reads about those rows only.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "agents/memory.hpp"
#include "agents/memory_rank.hpp"
#include "agents/memory_words.hpp"
#include "db/schema.hpp"
#include "fixtures/crash_helper.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::agents::memory {
namespace {

constexpr std::int64_t kWordsNow = 1'750'000'000'000;

// Every row read whole, in the listing's row order, as the reference
// ranking reads them.
std::vector<Memory> whole_rows_for(db::Connection& conn, const MemoryQuery& query) {
    return conn
        .query_all(
            "SELECT memory_id, agent_id, class, content, importance, provenance, visibility, "
            "confidence, tags, task_id, related_agent, pinned, superseded_by, contradicts, "
            "created_at, updated_at, access_count, last_accessed FROM agent_memories "
            "WHERE (agent_id = ?1 OR visibility IN ('TEAM','PROJECT','GLOBAL')) "
            "AND superseded_by IS NULL ORDER BY CASE WHEN agent_id = ?1 THEN 0 "
            "WHEN visibility = 'GLOBAL' THEN 1 WHEN visibility = 'PROJECT' THEN 2 ELSE 3 END, "
            "rowid",
            {query.agent_id}, read_row)
        .value();
}

// What is wrong with the index's account of the rows: each row indexed or
// unindexed, not both, no words of a row that is gone; the FTS5 index whole.
// A mark of a row that is gone (a REPLACE deletes the row whose memory_id it
// takes after the mark) is read as nothing and dropped by the indexing: a
// fault only once the index is `refreshed`.
std::vector<std::string> word_index_faults(db::Connection& conn, bool refreshed = true) {
    std::vector<std::string> faults;
    const auto count = [&](std::string_view sql) {
        return conn.query_one(sql, [](const db::Row& row) { return row.int64(0); }).value();
    };
    if (const auto n = count("SELECT count(*) FROM agent_memories m WHERE "
                             "(m.rowid IN (SELECT rowid FROM agent_memory_words)) + "
                             "(m.rowid IN (SELECT memory_rowid FROM agent_memory_unindexed)) != 1"))
        faults.push_back(std::to_string(n) + " rows not accounted for once");
    if (const auto n = count("SELECT count(*) FROM agent_memory_words WHERE rowid NOT IN "
                             "(SELECT rowid FROM agent_memories)"))
        faults.push_back(std::to_string(n) + " words of no row");
    if (const auto n = count("SELECT count(*) FROM agent_memory_unindexed WHERE memory_rowid "
                             "NOT IN (SELECT rowid FROM agent_memories)");
        n > 0 && refreshed)
        faults.push_back(std::to_string(n) + " unindexed marks of no row");
    if (auto checked = conn.execute(
            "INSERT INTO agent_memory_words (agent_memory_words) VALUES ('integrity-check')");
        !checked)
        faults.push_back(checked.error());
    return faults;
}

class MemoryWordsTest : public ::testing::Test {
  protected:
    // Rows the index's two ways must both get right: texts that are not
    // plain ASCII in every way that matters to a tokenizer, tags with JSON
    // escapes and tags that are no JSON.
    void put_edge_rows() {
        const struct {
            std::string content;
            std::string tags;
        } rows[] = {
            {"İstanbul trip with Kelvin’s \u212Aettle", "[]"},
            {"ΟΔΟΣ to the garden", "[]"},
            {"GARDEN Meetings, Monday!", R"(["Garden","home"])"},
            {std::string("meet\xAAing with an ill-formed byte"), "[]"},
            {std::string("before a NUL\0meeting after it", 30), "[]"},
            {"plain words", R"(["caf\u00e9","tea\"pot"])"},
            {"plain words again", "not json at all"},
            {"tags with a raw café", R"(["café"])"},
            {"2024 budget review", "[]"},
            {"straße naïve résumé", "[]"},
        };
        int n = 0;
        for (const auto& row : rows) {
            ASSERT_TRUE(conn.execute(
                "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, "
                "provenance, visibility, confidence, tags, created_at, updated_at) VALUES "
                "(?1, 'kyv', 'SEMANTIC', ?2, 'HIGH', 'TOOL_RESULT', 'PRIVATE', 0.7, ?3, ?4, ?4)",
                {"edge" + std::to_string(n++), row.content, row.tags, kWordsNow - n * 1000}));
        }
    }

    // The listing of each search against the reference, at several limits:
    // of `texts`, or of searches of every kind when none are given.
    void expect_rankings(std::string_view how, std::vector<std::string> texts = {}) {
        if (texts.empty()) {
            texts = {"Meetings in the Garden?",
                     "kettle kelvin",
                     "istanbul",
                     "stanbul",
                     "οδος",
                     "ing",
                     "meeting",
                     "café",
                     "tea",
                     "json",
                     "2024",
                     "straße",
                     "zither quokka",
                     "What did I say about the garden meeting on Monday?",
                     std::string(2000, 'a')};  // longer than the index looks up
            const auto vocabulary = kyv::testing::corpus_vocabulary();
            for (const std::size_t rank : {30, 31, 45, 300, 3000, 4999})
                texts.push_back("What is the " + vocabulary[rank] + "?");
            texts.push_back(vocabulary[3000] + " " + vocabulary[4000] + " quokka");
        }
        const auto whole = whole_rows_for(conn, MemoryQuery::for_agent("kyv"));
        for (const std::string& text : texts) {
            for (const std::uint64_t limit : {1u, 24u, 200u}) {
                auto query = MemoryQuery::for_agent("kyv");
                query.text = text;
                query.limit = limit;
                std::vector<std::string> listed_ids, ranked_ids;
                const auto listed_rows = list(conn, query, kWordsNow);
                ASSERT_TRUE(listed_rows) << listed_rows.error();
                for (const auto& m : *listed_rows) listed_ids.push_back(m.id);
                for (const auto& m : rank(whole, query.text, limit, kWordsNow))
                    ranked_ids.push_back(m.id);
                EXPECT_EQ(listed_ids, ranked_ids)
                    << how << ", \"" << text.substr(0, 40) << "\" limit " << limit;
            }
        }
    }

    kyv::testing::SchemaDb db;
    db::Connection conn = db.connect();
};

TEST_F(MemoryWordsTest, SearchesRankAsEveryWholeRowWouldWhateverWroteTheRows) {
    kyv::testing::seed_corpus_memories(conn, "kyv", 3000, kWordsNow);
    kyv::testing::seed_memories(conn, "kyv", 500, kWordsNow);
    put_edge_rows();
    EXPECT_EQ(word_index_faults(conn), std::vector<std::string>{});
    ASSERT_GT(conn.query_one("SELECT count(*) FROM agent_memory_unindexed",
                             [](const db::Row& row) { return row.int64(0); })
                  .value(),
              0);
    expect_rankings("rows as another client wrote them");

    const auto indexed = refresh_word_index(conn);
    ASSERT_TRUE(indexed) << indexed.error();
    EXPECT_GT(indexed->indexed, 0);
    EXPECT_EQ(conn.query_one("SELECT count(*) FROM agent_memory_unindexed",
                             [](const db::Row& row) { return row.int64(0); })
                  .value(),
              0);
    EXPECT_EQ(word_index_faults(conn), std::vector<std::string>{});
    expect_rankings("every row indexed");

    // Writes of every kind after the index was made.
    for (const char* content :
         {"A new garden meeting", "Ein Gartentreffen am Montag, straße", "Kelvin’s quokka"}) {
        NewMemory input;
        input.agent_id = "kyv";
        input.content = content;
        input.tags = {"Zither", "café"};
        ASSERT_TRUE(insert(conn, std::move(input)));
    }
    for (const char* sql : {
             "UPDATE agent_memories SET content = 'now about a quokka' WHERE memory_id = 'c10'",
             "UPDATE agent_memories SET content = 'now about a zither, straße' "
             "WHERE memory_id = 'c11'",
             "UPDATE agent_memories SET tags = '[\"quarrel\"]' WHERE memory_id = 'c12'",
             "UPDATE agent_memories SET rowid = 900000 WHERE memory_id = 'c13'",
             "UPDATE agent_memories SET pinned = 1 WHERE memory_id = 'c14'",
             "DELETE FROM agent_memories WHERE memory_id IN ('c15', 'edge0', 'edge1')",
             "INSERT OR REPLACE INTO agent_memories (memory_id, agent_id, class, content, "
             "importance, provenance, visibility, confidence, tags, created_at, updated_at) "
             "VALUES ('c16', 'kyv', 'TASK', 'replaced by a xylophone café', 'NORMAL', "
             "'TOOL_RESULT', 'PRIVATE', 0.6, '[]', 1749000000000, 1749000000000)",
             "INSERT OR IGNORE INTO agent_memories (memory_id, agent_id, class, content, "
             "importance, provenance, visibility, confidence, tags, created_at, updated_at) "
             "VALUES ('c17', 'kyv', 'TASK', 'ignored quokka', 'NORMAL', "
             "'TOOL_RESULT', 'PRIVATE', 0.6, '[]', 1749000000000, 1749000000000)",
             "UPDATE OR REPLACE agent_memories SET memory_id = 'c18' WHERE memory_id = 'c19'",
         }) {
        ASSERT_TRUE(conn.execute(sql)) << sql;
    }
    EXPECT_EQ(word_index_faults(conn, false), std::vector<std::string>{});
    expect_rankings("after writes of every kind");
    ASSERT_TRUE(refresh_word_index(conn));
    EXPECT_EQ(word_index_faults(conn), std::vector<std::string>{});
    expect_rankings("after writes of every kind, indexed");
}

// Questions as people ask them: the corpus's own (testing::corpus_questions)
// and more of their shapes, mixing the corpus's common words, short ones
// whose stems begin many others, rare ones and words no memory holds.
std::vector<std::string> natural_questions() {
    const auto words = kyv::testing::corpus_vocabulary();
    std::vector<std::string> common, small, rare;
    for (std::size_t rank = 22; rank < 60; ++rank)
        (words[rank].size() == 3 ? small : common).push_back(words[rank]);
    for (std::size_t rank = 60; rank < 400 && small.size() < 12; ++rank)
        if (words[rank].size() == 3) small.push_back(words[rank]);
    for (std::size_t rank = 2500; rank < 5000; rank += 211) rare.push_back(words[rank]);
    const std::vector<std::string> absent(std::begin(kyv::testing::kAbsentCorpusWords),
                                          std::end(kyv::testing::kAbsentCorpusWords));
    std::vector<std::string> questions;
    for (const auto& q : kyv::testing::corpus_questions()) questions.emplace_back(q.text);
    std::mt19937 pick(94);
    const auto one = [&](const std::vector<std::string>& from) {
        return from[pick() % from.size()];
    };
    for (int n = 0; n < 4; ++n) {
        questions.push_back("What did you say about the " + one(common) + " " + one(common) +
                            " and the " + one(absent) + "?");
        questions.push_back("Can you tell me about " + one(small) + ", " + one(common) + " and " +
                            one(rare) + "?");
        questions.push_back(one(common) + " " + one(small) + " " + one(small) + " " + one(rare) +
                            " " + one(absent));
        questions.push_back("Where did I put the " + one(rare) + " from " + one(rare) + "?");
    }
    return questions;
}

// Natural questions rank as every whole row ranked would, and so do their
// ties: a run of rows alike but for their place (same words, importance,
// confidence and time) straddles the cut of each listing; some rows are
// still unindexed.
TEST_F(MemoryWordsTest, NaturalQuestionsRankAsEveryWholeRowWould) {
    kyv::testing::seed_corpus_memories(conn, "kyv", 3000, kWordsNow);
    ASSERT_TRUE(refresh_word_index(conn));
    const auto words = kyv::testing::corpus_vocabulary();
    for (int n = 0; n < 40; ++n) {
        ASSERT_TRUE(conn.execute(
            "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, "
            "provenance, visibility, confidence, tags, created_at, updated_at) VALUES "
            "(?1, ?2, 'SEMANTIC', ?3, 'HIGH', 'TOOL_RESULT', ?4, 0.7, '[]', ?5, ?5)",
            {"tie" + std::to_string(n), n % 3 == 0 ? "someone-else" : "kyv",
             "you said " + words[30] + " and " + words[66] + " about " + words[3000],
             n % 3 == 0 ? "GLOBAL" : "PRIVATE", kWordsNow - 86'400'000}));
    }
    expect_rankings("natural questions", natural_questions());
}

// The store writes the words of every marked row, its own and any other
// client's, as it writes a row whose rowid is a multiple of kIndexEvery,
// outside a transaction only.
TEST_F(MemoryWordsTest, TheStoreIndexesTheMarkedRowsEverySixteenthRow) {
    static_assert(kIndexEvery == 16);
    put_edge_rows();  // rowids 1 to 10, as another client writes them
    const auto remember = [&](int rows) {
        for (int n = 0; n < rows; ++n)
            ASSERT_TRUE(insert(conn, NewMemory{.agent_id = "kyv", .content = "a garden meeting"}));
    };
    const auto marks = [&] {
        return conn
            .query_all("SELECT memory_rowid FROM agent_memory_unindexed ORDER BY memory_rowid",
                       [](const db::Row& row) { return row.int64(0); })
            .value();
    };
    const auto rowids = [](std::int64_t first, std::int64_t last) {
        std::vector<std::int64_t> all;
        for (std::int64_t rowid = first; rowid <= last; ++rowid) all.push_back(rowid);
        return all;
    };
    remember(30);  // rowids 11 to 40
    EXPECT_EQ(marks(), rowids(33, 40));
    {
        auto tx = conn.transaction().value();
        remember(8);  // rowids 41 to 48
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(marks(), rowids(33, 48));
    remember(16);  // rowids 49 to 64
    EXPECT_EQ(marks(), rowids(1, 0));
    EXPECT_EQ(word_index_faults(conn), std::vector<std::string>{});
}

// Indexing the marked rows stops between two of its transactions once a
// stop is requested, every row still accounted for once; the rows left
// marked are indexed by the next run, and the index then matches its rows.
TEST_F(MemoryWordsTest, IndexingTheMarkedRowsStopsWhenAskedAndGoesOnLater) {
    kyv::testing::seed_corpus_memories(conn, "kyv", 700, kWordsNow);
    ASSERT_EQ(count_unindexed(conn).value(), 700);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(index_unindexed(conn, stop.get_token()).value(), 0);
    EXPECT_EQ(count_unindexed(conn).value(), 700);
    EXPECT_EQ(word_index_faults(conn, false), std::vector<std::string>{});
    EXPECT_EQ(index_unindexed(conn).value(), 700);
    EXPECT_EQ(count_unindexed(conn).value(), 0);
    EXPECT_EQ(word_index_mismatch(conn).value(), std::nullopt);
    expect_rankings("indexed after a stop");

    // An index row changed by hand: found, and made anew from the rows.
    ASSERT_TRUE(conn.execute("UPDATE agent_memory_words SET words = 'zzz' WHERE rowid = 5"));
    EXPECT_EQ(word_index_mismatch(conn).value(), "it holds words its rows do not");
    EXPECT_EQ(remake_word_index(conn).value(), 700);
    EXPECT_EQ(word_index_mismatch(conn).value(), std::nullopt);
    EXPECT_EQ(word_index_faults(conn), std::vector<std::string>{});
}

TEST_F(MemoryWordsTest, AFileWithoutTheIndexGetsItWithEveryRowAccountedFor) {
    kyv::testing::seed_corpus_memories(conn, "kyv", 400, kWordsNow);
    put_edge_rows();
    // As a copy made outside Kyv may leave it: an empty index of rows that exist.
    ASSERT_TRUE(
        conn.exec_batch("DELETE FROM agent_memory_words; DELETE FROM agent_memory_unindexed"));
    ASSERT_TRUE(refresh_word_index(conn));
    EXPECT_EQ(word_index_faults(conn), std::vector<std::string>{});
    expect_rankings("rebuilt because its count was wrong");

    // A trigger dropped by hand: the start's install pass makes it all anew.
    ASSERT_TRUE(conn.exec_batch("DROP TRIGGER agent_memory_words_insert"));
    ASSERT_TRUE(db::schema::ensure_memory_words(conn));
    EXPECT_EQ(word_index_faults(conn), std::vector<std::string>{});
    expect_rankings("made anew by the install pass");

    // No index at all: the listing reads the rows another way.
    ASSERT_TRUE(conn.exec_batch("DROP TABLE agent_memory_words"));
    expect_rankings("without the index");
}

// A damaged row fails every listing that selects it with its id, whichever
// rows the word index names for the search: words no memory holds, words
// few hold, words the damaged row holds; before and after it is indexed.
TEST_F(MemoryWordsTest, ADamagedRowFailsTheSearchesTheIndexServes) {
    kyv::testing::seed_corpus_memories(conn, "kyv", 2000, kWordsNow);
    ASSERT_TRUE(refresh_word_index(conn));
    ASSERT_TRUE(conn.execute(
        "INSERT INTO agent_memories (rowid, memory_id, agent_id, class, content, importance, "
        "provenance, visibility, confidence, tags, created_at, updated_at) VALUES (900001, "
        "'bad', 'kyv', 'SEMANTIC', 'a garden meeting', 'LOW', 'SYSTEM_FACT', 'PRIVATE', 0.6, "
        "X'5B5D', 0, 0)"));
    const auto vocabulary = kyv::testing::corpus_vocabulary();
    for (const bool indexed : {false, true}) {
        if (indexed) {
            ASSERT_TRUE(refresh_word_index(conn));
            ASSERT_EQ(conn.query_one("SELECT count(*) FROM agent_memory_unindexed",
                                     [](const db::Row& row) { return row.int64(0); })
                          .value(),
                      0);
        }
        for (const std::string& text :
             {std::string("zither quokka"), vocabulary[4000], std::string("garden meeting")}) {
            for (const std::uint64_t limit : {1u, 24u}) {
                auto query = MemoryQuery::for_agent("kyv");
                query.text = text;
                query.limit = limit;
                const auto listed = list(conn, query, kWordsNow);
                ASSERT_FALSE(listed) << text << " limit " << limit << (indexed ? " indexed" : "");
                EXPECT_EQ(listed.error(),
                          "memory bad: Invalid column type Blob at index: 8, name: tags")
                    << text;
            }
        }
    }
}

// SQLite's virtual machine instructions that `run` costs on `conn`.
template <class Run>
std::int64_t instructions_of(db::Connection& conn, Run&& run) {
    std::int64_t count = 0;
    sqlite3_progress_handler(
        conn.raw(), 1,
        [](void* counter) {
            ++*static_cast<std::int64_t*>(counter);
            return 0;
        },
        &count);
    run();
    sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
    return count;
}

// How much of SQLite's work a listing does, counted in virtual machine
// instructions (the same every run): a search for words no memory holds
// costs an index lookup, one for words few hold about those rows, against
// the walk and scan it needs without the index.
TEST_F(MemoryWordsTest, ASearchCostsWhatTheRowsHoldingItsWordsCost) {
    kyv::testing::seed_corpus_memories(conn, "kyv", 5000, kWordsNow);
    ASSERT_TRUE(refresh_word_index(conn));
    const auto vocabulary = kyv::testing::corpus_vocabulary();
    const std::string rare = vocabulary[4000];
    const auto instructions = [&](const std::string& text) {
        auto query = MemoryQuery::for_agent("kyv");
        query.text = text;
        query.limit = 24;
        return instructions_of(conn, [&] { EXPECT_TRUE(list(conn, query, kWordsNow)); });
    };
    const std::int64_t absent = instructions("zither quokka");
    const std::int64_t scarce = instructions(rare);
    ASSERT_TRUE(conn.exec_batch("DROP TABLE agent_memory_words"));
    const std::int64_t absent_without = instructions("zither quokka");
    const std::int64_t scarce_without = instructions(rare);
    EXPECT_LT(absent * 100, absent_without) << absent << " vs " << absent_without;
    EXPECT_LT(scarce * 10, scarce_without) << scarce << " vs " << scarce_without;
}

// What the best 200 of `rows` memories of `kind`, listed without a text,
// cost in SQLite's virtual machine instructions.
std::int64_t plain_listing_cost(std::int64_t rows, kyv::testing::CorpusKind kind) {
    kyv::testing::SchemaDb db;
    db::Connection on = db.connect();
    kyv::testing::seed_corpus_memories(on, "kyv", rows, kWordsNow, 7, kind);
    auto query = MemoryQuery::for_agent("kyv");
    query.limit = 200;
    return instructions_of(on, [&] { EXPECT_TRUE(list(on, query, kWordsNow)); });
}

// A natural question costs less than reading the listing's rows once: its
// words are looked up in the index, and only rows that may rank are read;
// on memories stored as replies are (one importance and confidence: no
// score ceiling tells them apart), a listing without a text reads about its
// limit of rows, however many the table holds.
TEST_F(MemoryWordsTest, QuestionsAndPlainListingsReadFarLessThanTheTable) {
    kyv::testing::seed_corpus_memories(conn, "kyv", 4000, kWordsNow);
    ASSERT_TRUE(refresh_word_index(conn));
    const std::int64_t table = instructions_of(conn, [&] {
        auto rows = conn.prepare_cached(
            "SELECT content, tags, importance, confidence, created_at, agent_id, visibility, "
            "rowid FROM agent_memories NOT INDEXED WHERE (agent_id = 'kyv' OR visibility IN "
            "('TEAM','PROJECT','GLOBAL')) AND superseded_by IS NULL");
        ASSERT_TRUE(rows);
        while (rows->step().value()) {
        }
    });
    for (const auto& question : kyv::testing::corpus_questions()) {
        auto query = MemoryQuery::for_agent("kyv");
        query.text = question.text;
        query.limit = 24;
        const std::int64_t asked =
            instructions_of(conn, [&] { EXPECT_TRUE(list(conn, query, kWordsNow)); });
        EXPECT_LT(asked * 2, table) << question.name << ": " << asked << " vs " << table;
    }

    const std::int64_t few = plain_listing_cost(500, kyv::testing::CorpusKind::Replies);
    const std::int64_t many = plain_listing_cost(5000, kyv::testing::CorpusKind::Replies);
    EXPECT_LT(many, 2 * few) << few << " vs " << many;
}

// On memories of every importance and confidence a listing without a text
// costs far less than ten times as much at ten times the rows: it is filled
// from the first rows the walk meets, and its worst kept score then passes
// over the old rows of each ceiling and ends the walk. Read beside a
// question (as a turn reads its best 200), it costs no more than the two
// read apart: the question's rows are fetched as soon as no row left could
// be kept by the full listing.
TEST_F(MemoryWordsTest, ListingsOfEveryImportanceCostWhatTheirRowsCost) {
    const auto words = kyv::testing::corpus_vocabulary();
    auto plain = MemoryQuery::for_agent("kyv");
    plain.limit = 24;
    auto best = plain;
    best.limit = 200;
    const auto cost = [](db::Connection& on, std::vector<MemoryQuery> listings) {
        return instructions_of(on, [&] { EXPECT_TRUE(list_together(on, listings, kWordsNow)); });
    };
    kyv::testing::SchemaDb small;
    db::Connection few = small.connect();
    kyv::testing::seed_corpus_memories(few, "kyv", 2000, kWordsNow);
    kyv::testing::SchemaDb large;
    db::Connection many = large.connect();
    kyv::testing::seed_corpus_memories(many, "kyv", 20000, kWordsNow);
    ASSERT_TRUE(refresh_word_index(many));
    EXPECT_LT(cost(many, {plain}), 3 * cost(few, {plain}))
        << cost(few, {plain}) << " vs " << cost(many, {plain});

    for (const auto& [a, b] : {std::pair{100, 500}, {1000, 1500}}) {
        auto question = plain;
        question.text = "Where did I put the " + words[a] + " from " + words[b] + "?";
        const std::int64_t together = cost(many, {best, question});
        const std::int64_t apart = cost(many, {best}) + cost(many, {question});
        EXPECT_LE(together, apart) << *question.text;
    }
}

// A memory's rows and its words belong together: helpers writing memories
// every way (remember_words) are killed with SIGKILL at random moments;
// whatever the moment, the file is sound, the index accounts for every row
// once, and searches rank as every whole row would.
TEST(MemoryWordsCrash, KilledAtRandomMomentsLeavesTheIndexTrue) {
    constexpr int kTrials = 12;
    constexpr int kInFlight = 3;
    std::mt19937_64 rng = kyv::testing::crash_rng();
    std::int64_t rows_seen = 0;
    for (int done = 0; done < kTrials;) {
        const int batch = std::min(kInFlight, kTrials - done);
        done += batch;
        const std::vector<kyv::testing::TempDb> files(static_cast<std::size_t>(batch));
        ASSERT_TRUE(kyv::testing::kill_at_random_moments("remember_words", files,
                                                         std::chrono::milliseconds(300), rng));
        for (const auto& f : files) {
            auto conn = f.connect();
            EXPECT_EQ(
                conn.query_one("PRAGMA integrity_check", [](const db::Row& r) { return r.text(0); })
                    .value(),
                "ok");
            EXPECT_EQ(word_index_faults(conn), std::vector<std::string>{});
            for (const char* text : {"meeting", "straße", "naïve", "résumé", "zither"}) {
                auto query = MemoryQuery::for_agent("kyv");
                query.text = text;
                query.limit = 50;
                std::vector<std::string> listed_ids, ranked_ids;
                const auto listed_rows = list(conn, query, kWordsNow);
                ASSERT_TRUE(listed_rows) << listed_rows.error();
                for (const auto& m : *listed_rows) listed_ids.push_back(m.id);
                for (const auto& m : rank(whole_rows_for(conn, query), query.text, 50, kWordsNow))
                    ranked_ids.push_back(m.id);
                EXPECT_EQ(listed_ids, ranked_ids) << text;
            }
            rows_seen += conn.query_one("SELECT count(*) FROM agent_memories",
                                        [](const db::Row& r) { return r.int64(0); })
                             .value();
        }
    }
    EXPECT_GT(rows_seen, 0) << "the helpers were killed before they wrote anything";
}

}  // namespace
}  // namespace kyv::agents::memory
