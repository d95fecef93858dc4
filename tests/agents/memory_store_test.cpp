/*
 * Tests how memories are stored, read back and listed in the agent_memories table of a SQLite
 * database. Rows come in through insert or through raw SQL where a test needs values that insert
 * would not write, and go out through list, which selects by agent, visibility, class and search
 * text and then ranks. The ranking tests use a slow reference: every selected row is read whole,
 * passed to rank, and the ids are compared with those of list. Some tests drop an index midway and
 * repeat their checks, so their later half depends on running last.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "agents/memory.hpp"
#include "agents/memory_rank.hpp"
#include "agents/store.hpp"
#include "db/connection.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::agents::memory {
namespace {

class MemoryStoreTest : public ::testing::Test {
  protected:
    // Goes through the public insert and returns what it reports, so a test can use the generated
    // id. Importance, tags and the other members not set here keep the defaults of NewMemory.
    Memory add(std::string agent, std::string content, Visibility visibility = Visibility::Private,
               MemoryClass memory_class = MemoryClass::Semantic) {
        NewMemory input;
        input.agent_id = std::move(agent);
        input.content = std::move(content);
        input.memory_class = memory_class;
        input.visibility = visibility;
        input.confidence = 0.7;
        return insert(conn, std::move(input)).value();
    }

    // Inserts a row with the given texts for the columns a caller can spoil.
    void put_raw(std::string_view id, std::string_view memory_class, std::string_view importance,
                 std::string_view provenance, std::string_view visibility, std::string_view tags) {
        // The values are positional and so depend on the table's column order. Some are odd on
        // purpose: pinned is 2, which must read as true, and contradicts is not JSON, which must
        // read as an empty list.
        ASSERT_TRUE(conn.execute(
            "INSERT INTO agent_memories VALUES (?1, 'kyv', ?2, 'likes tea', ?3, ?4, ?5, 0.6, ?6, "
            "'task-1', NULL, 2, NULL, 'not json', 1700000000000, 1700000000001, 3, 4)",
            {id, memory_class, importance, provenance, visibility, tags}));
    }

    // Leaves the limit at what for_agent sets, which is 20 rows, so a test that needs more must
    // build its own query.
    std::vector<Memory> listed(std::string agent, std::optional<std::string> text = std::nullopt) {
        auto query = MemoryQuery::for_agent(std::move(agent));
        query.text = std::move(text);
        return list(conn, query).value();
    }

    kyv::testing::SchemaDb db;
    db::Connection conn = db.connect();
};

// Equal content is no duplicate: the second insert makes a second row with its own id.
TEST_F(MemoryStoreTest, InsertReturnsTheMemoryAsStored) {
    const Memory first = add("kyv", "likes tea");
    const Memory second = add("kyv", "likes tea");
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.created_at, first.updated_at);
    const auto rows = listed("kyv");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        // Both rows can carry the same timestamp, so their order is not relied on and each is
        // matched to its insert by id.
        const Memory& inserted = row.id == first.id ? first : second;
        // Comparing the JSON text covers all members that are serialized in one step, without a
        // list here that would have to grow with the type.
        EXPECT_EQ(nlohmann::ordered_json(row).dump(), nlohmann::ordered_json(inserted).dump());
    }
}

// The row is put raw so that every value is known beforehand, ids and times included. ordered_json
// keeps the order in which members are written, so the text comparison fails on a moved member as
// well as on a wrong one.
TEST_F(MemoryStoreTest, JsonHasEveryMemberInOrderAndProvenanceWithoutUnderscores) {
    put_raw("m1", "SEMANTIC", "HIGH", "USER_STATEMENT", "TEAM", R"(["food","Garden"])");
    const auto rows = listed("kyv");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(nlohmann::ordered_json(rows[0]).dump(),
              R"({"id":"m1","agentId":"kyv","class":"SEMANTIC","content":"likes tea",)"
              R"("importance":"HIGH","provenance":"USERSTATEMENT","visibility":"TEAM",)"
              R"("confidence":0.6,"tags":["food","Garden"],"taskId":"task-1","relatedAgent":null,)"
              R"("pinned":true,"supersededBy":null,"contradicts":[],"createdAt":1700000000000,)"
              R"("updatedAt":1700000000001,"accessCount":3,"lastAccessed":4})");
}

TEST_F(MemoryStoreTest, UnknownStoredWordsReadAsTheirFallbacks) {
    // The importance is an unknown word, and the provenance is in the form the JSON output uses,
    // without the underscore, which storage does not accept. The lower-case "team" is not taken
    // for TEAM and falls back to Private, the narrowest visibility, so a misspelt word does not
    // share a memory.
    put_raw("m1", "episodic", "URGENT", "USERSTATEMENT", "team", "{not an array");
    const auto rows = listed("kyv");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].memory_class, MemoryClass::Episodic);
    EXPECT_EQ(rows[0].importance, Importance::Normal);
    EXPECT_EQ(rows[0].provenance, Provenance::AgentObservation);
    EXPECT_EQ(rows[0].visibility, Visibility::Private);
    EXPECT_TRUE(rows[0].tags.empty());
    EXPECT_TRUE(rows[0].contradicts.empty());
}

// A list is taken whole or not at all: ["a",1] gives an empty list, not the one good entry.
// Malformed text gives the same empty list as "[]", so a caller cannot tell the two apart from the
// result.
TEST(MemoryLists, StoredListsDecodeAsTheJsonParserReadsThem) {
    using List = std::vector<std::string>;
    const struct {
        std::string_view stored;
        List expected;
    } cases[] = {
        {R"([])", {}},
        {R"(["garden","home"])", {"garden", "home"}},
        {R"([""])", {""}},
        {R"([ "a" , "b" ])", {"a", "b"}},  // spaces
        {R"(["a\"b","c\\d"])", {"a\"b", "c\\d"}},
        {R"(["\u0041","caf\u00e9"])", {"A", "café"}},
        {R"(["é"])", {"é"}},
        {"[\"a\tb\"]", {}},  // a raw control character is no JSON
        {"[\"\xFF\"]", {}},  // nor is invalid UTF-8
        {R"(["a",])", {}},
        {R"(["a"]])", {}},
        {R"(["a""b"])", {}},
        {R"(["a)", {}},
        {R"([1])", {}},
        {R"(["a",1])", {}},
        {"not json", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_list(c.stored), c.expected) << c.stored;
}

// A damaged row fails every listing that selects it with the row's id,
// whatever the limit, the search text or where the row would rank; one the
// listing does not select (another agent's private row) fails none. The
// index of damaged rows finds it, and the table does when that index is gone.
TEST_F(MemoryStoreTest, ADamagedRowFailsEveryListingThatSelectsItWithItsId) {
    // Two hundred sound rows rank ahead of the bad one, which is ephemeral and dated 0. With a
    // limit of 1 or 5 it would not be among the results, so an error shows that damage is looked
    // for apart from the ranking.
    for (int i = 0; i < 200; ++i) add("kyv", "likes tea " + std::to_string(i));
    struct Damage {
        const char* column;
        // An SQL literal, spliced into the UPDATE below. Its form picks the storage class: quotes
        // give text, X'..' a blob, 1.5 a real. SQLite keeps such a value even where the column is
        // declared with another type.
        const char* value;
        // The index in the message is the column's zero-based place in the listing's SELECT. When
        // memory_id itself is NULL there is no id to report, and the message names the rowid
        // instead.
        const char* error;
    } damages[] = {
        {"created_at", "'yesterday'",
         "memory bad: Invalid column type Text at index: 14, name: created_at"},
        {"confidence", "'sure'",
         "memory bad: Invalid column type Text at index: 7, name: confidence"},
        {"tags", "X'5B5D'", "memory bad: Invalid column type Blob at index: 8, name: tags"},
        {"importance", "X'4849474822'",
         "memory bad: Invalid column type Blob at index: 4, name: importance"},
        {"access_count", "1.5",
         "memory bad: Invalid column type Real at index: 16, name: access_count"},
        {"pinned", "'yes'", "memory bad: Invalid column type Text at index: 11, name: pinned"},
        {"task_id", "X'33'", "memory bad: Invalid column type Blob at index: 9, name: task_id"},
        {"memory_id", "NULL",
         "memory at rowid 1000: Invalid column type Null at index: 0, name: memory_id"},
    };
    // The pass with the index must come first, as the drop is not undone.
    for (const bool index_gone : {false, true}) {
        if (index_gone) {
            ASSERT_TRUE(conn.exec_batch("DROP INDEX idx_mem_damaged"));
        }
        for (const auto& d : damages) {
            SCOPED_TRACE(std::string(d.column) + (index_gone ? " without the index" : ""));
            // Inserts a sound row and then spoils a single column, so each case has one cause. The
            // rowid is fixed well above those of the 200 rows, which lets the cleanup find the row
            // even when its memory_id is NULL.
            ASSERT_TRUE(conn.exec_batch(
                "INSERT INTO agent_memories (rowid, memory_id, agent_id, class, content, "
                "importance, provenance, visibility, confidence, tags, task_id, related_agent, "
                "pinned, superseded_by, contradicts, created_at, updated_at, access_count, "
                "last_accessed) VALUES (1000, 'bad', 'kyv', 'SEMANTIC', 'likes tea', 'EPHEMERAL', "
                "'SYSTEM_FACT', 'PRIVATE', 0.6, '[]', NULL, NULL, 0, NULL, '[]', 0, 0, 0, 0); "
                "UPDATE agent_memories SET " +
                std::string(d.column) + " = " + d.value + " WHERE rowid = 1000"));
            // From a single row up to more than the table holds, so the error may not depend on
            // whether the bad row would make the cut.
            for (const std::uint64_t limit : {1, 5, 500}) {
                for (const auto& text :
                     {std::optional<std::string>(), std::optional<std::string>("tea")}) {
                    auto query = MemoryQuery::for_agent("kyv");
                    query.limit = limit;
                    query.text = text;
                    const auto result = list(conn, query);
                    ASSERT_FALSE(result.has_value()) << limit;
                    EXPECT_EQ(result.error(), d.error) << limit;
                }
            }
            // The bad row is private to kyv, so bob's listing does not select it and has to
            // succeed while the row is still in the table.
            auto other = MemoryQuery::for_agent("bob");
            EXPECT_TRUE(list(conn, other).has_value());
            ASSERT_TRUE(conn.exec_batch("DELETE FROM agent_memories WHERE rowid = 1000"));
            // With the row gone the same listing works again and returns the default limit of 20
            // out of 200, which also shows that no damage carries over into the next case.
            EXPECT_EQ(list(conn, MemoryQuery::for_agent("kyv")).value().size(), 20u);
        }
    }
}

// Rows of equal score and age come in the order the listing has always read
// them in (through the agent index, then the visibility index): the agent's
// own rows by rowid, then the others' GLOBAL, PROJECT and TEAM rows, each by
// rowid. Every variant of the statement keeps it.
TEST_F(MemoryStoreTest, TiesKeepOwnRowsFirstThenSharedOnesByVisibilityWordThenRowid) {
    // Rowids are given by hand and inserted out of order, so that insertion order cannot pass for
    // rowid order. A negative rowid is valid in SQLite and sorts before the positive ones.
    struct Tie {
        std::int64_t rowid;
        const char* id;
        const char* agent;
        const char* visibility;
    } ties[] = {
        {9, "bob-team", "bob", "TEAM"},       {-4, "own-private", "kyv", "PRIVATE"},
        {7, "bob-global", "bob", "GLOBAL"},   {3, "own-team", "kyv", "TEAM"},
        {5, "bob-project", "bob", "PROJECT"}, {1, "eve-global", "eve", "GLOBAL"},
        {8, "own-global", "kyv", "GLOBAL"},   {2, "bob-private", "bob", "PRIVATE"},
    };
    for (const auto& t : ties) {
        // Class, content, importance, confidence and times are the same for all rows, which leaves
        // only the place in the listing to order them.
        ASSERT_TRUE(conn.execute(
            "INSERT INTO agent_memories (rowid, memory_id, agent_id, class, content, importance, "
            "provenance, visibility, confidence, created_at, updated_at) VALUES "
            "(?1, ?2, ?3, 'TASK', 'tea', 'NORMAL', 'TOOL_RESULT', ?4, 0.6, 1700000000000, 1)",
            {t.rowid, t.id, t.agent, t.visibility}));
    }
    // Traced by rowid: kyv's own rows are -4, 3 and 8, then come GLOBAL 1 and 7, PROJECT 5 and
    // TEAM 9. Row 2 is bob's private one and must not appear.
    const std::vector<std::string> expected = {"own-private", "own-team",   "own-global",
                                               "eve-global",  "bob-global", "bob-project",
                                               "bob-team"};
    // Has no ORDER BY on purpose: it shows the order SQLite gives when it follows the indexes, the
    // order that list has to reproduce. A change of indexes or of the query plan can fail this
    // check while list itself is still right.
    const auto by_indexes = conn.query_all(
        "SELECT memory_id FROM agent_memories WHERE (agent_id = ?1 OR visibility "
        "IN ('TEAM','PROJECT','GLOBAL')) AND superseded_by IS NULL",
        {"kyv"}, [](const db::Row& row) { return row.text(0); });
    EXPECT_EQ(by_indexes.value(), expected);

    auto plain = MemoryQuery::for_agent("kyv");
    auto searched = plain;
    searched.text = "Tea";
    // The class filter and the superseded flag exclude nothing here, since all rows are TASK and
    // none is superseded. They only change the form of the query, and the order must stay the
    // same.
    auto narrowed = plain;
    narrowed.memory_class = MemoryClass::Task;
    narrowed.include_superseded = true;
    for (const auto& query : {plain, searched, narrowed}) {
        const auto rows = list(conn, query).value();
        std::vector<std::string> ids;
        for (const auto& m : rows) ids.push_back(m.id);
        EXPECT_EQ(ids, expected) << query.text.value_or("") << (query.memory_class ? " TASK" : "");
    }
}

// The listing reads only what the score needs and then the kept rows whole,
// through the score-ceiling index or, when that would read too much of the
// table or the index is gone, by a scan; either way it must rank as every
// row read whole and ranked would (memory_rank's `rank`, in the listing's
// row order), on mixed memories: ties of time, confidences outside [0, 1],
// future times, tags that are not JSON, shared and superseded rows; and on
// rows the ceiling must not misjudge: an importance word the listing does not
// know, a confidence stored as an integer, infinite and negative ones, and a
// run of rows alike but for their place.
TEST_F(MemoryStoreTest, ListingRanksAsEveryWholeRowRankedWould) {
    // One fixed moment for the seeded rows, for list and for rank. With two clock readings the
    // recency could differ slightly between the sides and swap close scores.
    const std::int64_t now = 1'750'000'000'000;
    kyv::testing::seed_memories(conn, "kyv", 3000, now);
    int edges = 0;
    // Takes confidence as a db::Value and not as a double, so that a case can store an integer.
    // The running number keeps the ids unique.
    const auto put = [&](std::string_view importance, const db::Value& confidence,
                         std::int64_t created_at, std::string_view content) {
        ASSERT_TRUE(conn.execute(
            "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, "
            "provenance, visibility, confidence, tags, created_at, updated_at) "
            "VALUES (?1, 'kyv', 'SEMANTIC', ?2, ?3, 'AGENT_OBSERVATION', 'PRIVATE', ?4, '[]', ?5, ?5)",
            {"edge" + std::to_string(edges++), content, importance, confidence, created_at}));
    };
    const double infinity = std::numeric_limits<double>::infinity();
    put("SEVERE", 0.9, now - 1000, "garden meetings unknown word");
    put("LOW", std::int64_t{7}, now - 3000, "garden meeting confidence as integer");
    put("EPHEMERAL", infinity, now - 4000, "garden straße infinitely sure");
    put("CRITICAL", -infinity, now - 5000, "garden café infinitely unsure");
    put("HIGH", -3.0, now - 6000, "garden meetings negative factor");
    // Thirty rows with equal scores are more than the limit of 24, so where they lead the ranking
    // the cut falls inside the run and only their place decides which ones stay.
    for (int i = 0; i < 30; ++i) put("HIGH", 0.9, now - 7000, "garden tea alike");

    // The reference side: selects what list should select but reads every column of every row,
    // with no limit. A NULL ?3 switches the class filter off. The ORDER BY spells out the tie
    // order, and its ELSE can only mean TEAM, because the WHERE has already dropped other agents'
    // private rows.
    const auto whole_rows = [&](const MemoryQuery& query) {
        return conn
            .query_all(
                "SELECT memory_id, agent_id, class, content, importance, provenance, visibility, "
                "confidence, tags, task_id, related_agent, pinned, superseded_by, contradicts, "
                "created_at, updated_at, access_count, last_accessed FROM agent_memories "
                "WHERE (agent_id = ?1 OR visibility IN ('TEAM','PROJECT','GLOBAL')) "
                "AND (?2 OR superseded_by IS NULL) AND (?3 IS NULL OR class = ?3) "
                "ORDER BY CASE WHEN agent_id = ?1 THEN 0 WHEN visibility = 'GLOBAL' THEN 1 "
                "WHEN visibility = 'PROJECT' THEN 2 ELSE 3 END, rowid",
                {query.agent_id, query.include_superseded,
                 query.memory_class ? std::optional(to_string(*query.memory_class)) : std::nullopt},
                read_row)
            .value();
    };
    // Runs each text and limit twice, once plain and once with a class filter and superseded rows,
    // and expects the same ids in the same order from both sides. The label tells in a failure
    // which index state was in use.
    const auto compare = [&](std::string_view how) {
        for (const char* text :
             {"", "Meetings in the Garden?", "Straße café", "tea", "garden alike", "zebra"}) {
            for (const std::uint64_t limit : {1u, 24u, 200u}) {
                auto query = MemoryQuery::for_agent("kyv");
                // The empty string stands for a query without text; the member is then left unset.
                if (*text != '\0') query.text = text;
                query.limit = limit;
                auto narrowed = query;
                narrowed.memory_class = MemoryClass::Relationship;
                narrowed.include_superseded = true;
                for (const auto& q : {query, narrowed}) {
                    std::vector<std::string> listed_ids, ranked_ids;
                    const auto listed_rows = list(conn, q, now);
                    // An ASSERT inside a lambda leaves only the lambda, so after a failure here
                    // the test goes on with its next step.
                    ASSERT_TRUE(listed_rows) << listed_rows.error();
                    for (const auto& m : *listed_rows) listed_ids.push_back(m.id);
                    for (const auto& m : rank(whole_rows(q), q.text, q.limit, now))
                        ranked_ids.push_back(m.id);
                    EXPECT_EQ(listed_ids, ranked_ids) << how << ", \"" << text << "\" limit "
                                                      << limit << (q.memory_class ? " class" : "");
                }
            }
        }
    };
    // Must run before the drop: the index is not created again, and the second call has to find
    // the same rows without it.
    compare("with the index");
    ASSERT_TRUE(conn.exec_batch("DROP INDEX idx_mem_rank"));
    compare("without the index");
}

// The walk stops at a row's ceiling and fetches a row only when its full
// match could be kept: twins whose score is their ceiling, the better placed
// one met last; rows whose score comes near their ceiling (new ones) after
// ones that come far below it (old ones); an importance word the index rates
// higher than the listing does; an infinite and a negative factor; scores
// tied but for age or place right at the cut.
TEST_F(MemoryStoreTest, TheWalkStopsNeitherEarlyNorLateOnTheCeiling) {
    const std::int64_t now = 1'750'000'000'000;
    const std::int64_t day = 86'400'000;
    // All rows belong to ada and none is superseded, so her listing selects the whole table and
    // the reference query below needs no WHERE.
    const auto put = [&](std::string_view id, std::string_view importance, double confidence,
                         std::int64_t created_at, std::string_view content) {
        ASSERT_TRUE(conn.execute(
            "INSERT INTO agent_memories (memory_id, agent_id, class, content, importance, "
            "provenance, visibility, confidence, tags, created_at, updated_at) "
            "VALUES (?1, 'ada', 'SEMANTIC', ?2, ?3, 'AGENT_OBSERVATION', 'PRIVATE', ?4, '[]', ?5, "
            "?5)",
            {id, content, importance, confidence, created_at}));
    };
    // Both twins score 4 * 1 * 0.95 = 3.8 for "garden", with a confidence factor of 0.5 + 0.9 / 2.
    // They tie in age too, so at limit 1 only the row order decides and twin-1 must be kept.
    put("twin-1", "CRITICAL", 0.9, now, "garden twins");
    put("twin-2", "CRITICAL", 0.9, now, "garden twins");
    // Far below its ceiling: age brings it to about 4 * 0.75 * 0.95 = 2.85. The next row has less
    // confidence but is new, scores 4 * 0.8 = 3.2 and has to come out ahead.
    put("old-critical", "CRITICAL", 0.9, now - 200 * day, "garden");
    put("new-critical", "CRITICAL", 0.6, now, "garden");
    put("unknown-word", "SEVERE", 0.9, now, "garden");
    put("new-high", "HIGH", 0.9, now, "garden tea");
    // Three rows tie at 2 * 0.875 * 0.95 = 1.6625, and the one below them is a day older. Limits
    // that cut through this group test the order by place and the step down in age.
    for (const char* id : {"tie-1", "tie-2", "tie-3"}) put(id, "HIGH", 0.9, now - day, "garden");
    put("tie-older", "HIGH", 0.9, now - 2 * day, "garden");
    put("negative", "NORMAL", -3.0, now, "garden");
    put("unsure", "LOW", 0.1, now, "garden tea");
    put("infinite", "EPHEMERAL", std::numeric_limits<double>::infinity(), now - 300 * day, "tea");

    // Read once, since nothing is written after this point. Rowid order is the listing's tie order
    // here because there is just one agent.
    const auto whole = conn.query_all(
                               "SELECT memory_id, agent_id, class, content, importance, "
                               "provenance, visibility, confidence, tags, task_id, "
                               "related_agent, pinned, superseded_by, contradicts, created_at, "
                               "updated_at, access_count, last_accessed FROM agent_memories "
                               "ORDER BY rowid",
                               read_row)
                           .value();
    // The texts change which rows match in full: with "garden tea" a row that holds one of the
    // words gets half its score, so it can drop below rows with a lower ceiling.
    for (const char* text : {"", "garden", "tea", "garden tea", "zebra"}) {
        // The table holds 13 rows. Each possible cut is tried, and 14 asks for one row more than
        // there are.
        for (std::uint64_t limit = 1; limit <= 14; ++limit) {
            auto query = MemoryQuery::for_agent("ada");
            if (*text != '\0') query.text = text;
            query.limit = limit;
            std::vector<std::string> listed_ids, ranked_ids;
            const auto listed_rows = list(conn, query, now);
            ASSERT_TRUE(listed_rows) << listed_rows.error();
            for (const auto& m : *listed_rows) listed_ids.push_back(m.id);
            for (const auto& m : rank(whole, query.text, limit, now)) ranked_ids.push_back(m.id);
            EXPECT_EQ(listed_ids, ranked_ids) << '"' << text << "\" limit " << limit;
        }
    }
}

// A missing id is reported in two ways: set_pinned fails with an error, while remove succeeds and
// returns false. Callers have to check for each in its own way.
TEST_F(MemoryStoreTest, PinAndDeleteReportMissingIds) {
    const Memory m = add("kyv", "likes tea");
    ASSERT_TRUE(set_pinned(conn, m.id, true));
    const auto pinned = listed("kyv").at(0);
    EXPECT_TRUE(pinned.pinned);
    // Not strictly greater, as the insert and the pin can fall within the same millisecond.
    EXPECT_GE(pinned.updated_at, m.updated_at);
    ASSERT_TRUE(set_pinned(conn, m.id, false));
    EXPECT_FALSE(listed("kyv").at(0).pinned);

    EXPECT_EQ(set_pinned(conn, "nope", true).error(), "Query returned no rows");
    EXPECT_FALSE(remove(conn, "nope").value());
    EXPECT_TRUE(remove(conn, m.id).value());
    EXPECT_TRUE(listed("kyv").empty());
}

// Four rows: ada has a private and a team one, bob a global one and a project one that is then
// superseded.
TEST_F(MemoryStoreTest, VisibilityDecidesWhoListsAndCountCountsOnlyOwnRows) {
    add("ada", "private to ada");
    add("ada", "shared by ada", Visibility::Team);
    add("bob", "global from bob", Visibility::Global);
    const Memory old = add("bob", "project note", Visibility::Project);
    // The id 'x' belongs to no memory. The listing and the count go by whether the column is NULL,
    // not by whether the successor exists.
    ASSERT_TRUE(conn.execute("UPDATE agent_memories SET superseded_by = 'x' WHERE memory_id = ?1",
                             {old.id}));

    // Ada sees her own two and bob's global one. Bob sees his global one and ada's team one, and
    // carol, who owns nothing, sees those same two shared rows.
    EXPECT_EQ(listed("ada").size(), 3u);
    EXPECT_EQ(listed("bob").size(), 2u);
    EXPECT_EQ(listed("carol").size(), 2u);
    // Unlike a listing, the count leaves out what others share: ada lists three rows but counts
    // two.
    EXPECT_EQ(count(conn, "ada").value(), 2);
    EXPECT_EQ(count(conn, "bob").value(), 1);  // the superseded one does not count
    EXPECT_EQ(count(conn, "carol").value(), 0);

    auto with_superseded = MemoryQuery::for_agent("carol");
    with_superseded.include_superseded = true;
    // The superseded project note comes back in, so carol now gets three rows.
    EXPECT_EQ(list(conn, with_superseded).value().size(), 3u);
}

// The two contents share the word "Ada", so the class filter is what separates them in the first
// half and the search text in the second.
TEST_F(MemoryStoreTest, ClassFilterAndSearchTextNarrowTheListing) {
    add("kyv", "works well with Ada", Visibility::Private, MemoryClass::Relationship);
    add("kyv", "Ada likes tea", Visibility::Private, MemoryClass::Semantic);
    auto query = MemoryQuery::for_agent("kyv");
    query.memory_class = MemoryClass::Relationship;
    const auto relationships = list(conn, query).value();
    ASSERT_EQ(relationships.size(), 1u);
    EXPECT_EQ(relationships[0].content, "works well with Ada");

    // The question mark is dropped and the case ignored, which leaves the word "tea". A row
    // without a match is left out of the result, not just ranked last.
    const auto tea = listed("kyv", "Tea?");
    ASSERT_EQ(tea.size(), 1u);
    EXPECT_EQ(tea[0].content, "Ada likes tea");
}

}  // namespace
}  // namespace kyv::agents::memory
