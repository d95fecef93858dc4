// Managing agents and their memories through the real binary: `kyv call` in a
// home of its own prints each record exactly as the front end receives it,
// members in their order.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "agents/memory_words.hpp"
#include "agents/naming.hpp"
#include "db/connection.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"

namespace kyv {
namespace {

using json = nlohmann::json;
using testing::KyvProcess;
using testing::run_kyv;
using testing::TempDir;

// The expected output is built as literal text and compared whole, because parsing it into
// nlohmann::json would sort the members and hide a change in their order. Only values the test
// can't know beforehand, the ids and times, are taken from the reply itself.
TEST(AgentsEndToEnd, RecordsKeepTheirMemberOrderThroughTheCommandLine) {
    TempDir home;
    KyvProcess kyv(home.path());
    auto call = [&](const std::string& command, const std::string& args) {
        const auto run = run_kyv(home.path(), {"call", command, args});
        // EXPECT, since an ASSERT can't return from a lambda that yields a value; after a failed
        // call the output still goes back to the caller.
        EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
        return run.out;
    };

    // The input is untidy on purpose: the name is padded, and "Warmth" is capitalised and comes
    // before "rigor". The record must come back with "Ada" and with lower-case traits, rigor
    // first.
    const std::string created = call(
        "agents_create", R"({"name":" Ada ","role":"Analyst","description":"Reads the figures",)"
                         R"("instructions":"Be brief","goals":["Ship the report"],)"
                         R"("personality":{"Warmth":0.8,"rigor":0.9}})");
    const json agent = json::parse(created);
    const std::string id = agent.at("id");
    const std::string at = std::to_string(agent.at("createdAt").get<std::int64_t>());
    const std::string updated = std::to_string(agent.at("updatedAt").get<std::int64_t>());
    // Worked out from the tidied traits by the program's own function, so the test doesn't fix
    // which archetype they give. Without one the member is a bare null, hence the quotes are added
    // here.
    const auto archetype = agents::naming::archetype_of({{"rigor", 0.9}, {"warmth", 0.8}});
    const std::string archetype_json =
        archetype ? "\"" + std::string(agents::to_string(*archetype)) + "\"" : "null";
    EXPECT_EQ(created, R"({"id":")" + id +
                           R"(","name":"Ada","role":"Analyst","description":"Reads the figures",)"
                           R"("personality":{"rigor":0.9,"warmth":0.8},"archetype":)" +
                           archetype_json +
                           R"(,"instructions":"Be brief","goals":["Ship the report"],"grants":[],)"
                           R"("status":"IDLE","createdAt":)" +
                           at + R"(,"updatedAt":)" + updated +
                           R"(,"archivedAt":null})"
                           "\n");

    const std::string added =
        call("agents_memory_add", R"({"agentId":")" + id +
                                      R"(","content":" Likes tea ",)"
                                      R"("class":"TASK","importance":"LOW"})");
    const json memory = json::parse(added);
    const std::string memory_id = memory.at("id");
    const std::string stored_at = std::to_string(memory.at("createdAt").get<std::int64_t>());
    // createdAt stands in for updatedAt too, so a new memory must carry the same time in both.
    // Provenance, visibility and confidence were not sent; the values here are what the command
    // fills in.
    const std::string expected_memory =
        R"({"id":")" + memory_id + R"(","agentId":")" + id +
        R"(","class":"TASK","content":"Likes tea","importance":"LOW","provenance":"USERSTATEMENT",)"
        R"("visibility":"PRIVATE","confidence":0.7,"tags":[],"taskId":null,"relatedAgent":null,)"
        R"("pinned":false,"supersededBy":null,"contradicts":[],"createdAt":)" +
        stored_at + R"(,"updatedAt":)" + stored_at + R"(,"accessCount":0,"lastAccessed":0})";
    EXPECT_EQ(added, expected_memory + "\n");
    // The listing must repeat the record byte for byte, accessCount 0 included, so it may not show
    // its own read as an access.
    EXPECT_EQ(call("agents_memories", R"({"agentId":")" + id + R"("})"),
              "[" + expected_memory + "]\n");

    // A refusal reaches the command line as its text.
    const auto refused =
        run_kyv(home.path(),
                {"call", "agents_update", R"({"agentId":")" + id + R"(","edit":{"name":"  "}})"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("an agent needs a name"), std::string::npos) << refused.err;

    EXPECT_EQ(call("agents_delete", R"({"agentId":")" + id + R"("})"), "true\n");
    // Runs after the agent is deleted on purpose: forgetting one of its memories must still answer
    // true.
    EXPECT_EQ(call("agents_memory_forget", R"({"memoryId":")" + memory_id + R"("})"), "true\n");
}

// One damaged memory row (a value of another type than its column's, left
// by another program or an older build) fails every listing that would read
// it with the row's id, whatever the limit or the search, where the listing
// would have ranked it last; removed, every listing answers again.
TEST(AgentsEndToEnd, ADamagedMemoryFailsEveryListingWithItsId) {
    TempDir home;
    KyvProcess kyv(home.path());
    // Thirty sound rows are more than enough to fill the small limits below, so a listing that
    // stopped at its limit would never meet the damaged one.
    for (int i = 0; i < 30; ++i)
        kyv.call_resolved("kyv_remember_this", json{{"text", "tea note " + std::to_string(i)}});
    const json kept = kyv.call_resolved("kyv_remember_this", json{{"text", "tea kept"}});
    const std::string id = kept.at("id");
    // The first two damages also lower the row's importance, which pushes it down the ranking; the
    // third leaves its rank alone. Each error names the column that can't be read.
    struct Damage {
        const char* set;
        std::string error;
    } damages[] = {
        {"created_at = 'yesterday', importance = 'EPHEMERAL'",
         "memory " + id + ": Invalid column type Text at index: 14, name: created_at"},
        {"tags = X'5B5D', importance = 'EPHEMERAL', created_at = 0",
         "memory " + id + ": Invalid column type Blob at index: 8, name: tags"},
        {"confidence = 'sure'",
         "memory " + id + ": Invalid column type Text at index: 7, name: confidence"},
    };
    // "tea" matches all 31 memories, but "note" doesn't match "tea kept": the last listing must
    // fail even though its search would leave the damaged row out.
    const std::pair<const char*, json> listings[] = {
        {"kyv_recall", {{"limit", 1}}},
        {"kyv_recall", {{"about", "tea"}, {"limit", 3}}},
        {"kyv_recall", json::object()},
        {"agents_memories", {{"agentId", "kyv"}, {"limit", 1}}},
        {"agents_memories", {{"agentId", "kyv"}, {"limit", 100}}},
        {"agents_memories", {{"agentId", "kyv"}, {"text", "note"}, {"limit", 2}}},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.set);
        {
            auto conn = db::Connection::open(kyv.data_dir() / "kyv.db");
            ASSERT_TRUE(conn) << conn.error();
            // SQLite keeps a value it can't convert to the column's type as it is, so 'yesterday'
            // stays text in created_at.
            ASSERT_TRUE(conn->execute(
                std::string("UPDATE agent_memories SET ") + d.set + " WHERE memory_id = ?1", {id}));
        }
        for (const auto& [command, args] : listings) {
            SCOPED_TRACE(args.dump());
            const auto run = run_kyv(home.path(), {"call", command, args.dump()});
            EXPECT_EQ(run.exit_code, 1) << run.out;
            // Compared whole, so the error must be the only thing written to stderr.
            EXPECT_EQ(run.err, d.error + "\n");
        }
        auto conn = db::Connection::open(kyv.data_dir() / "kyv.db");
        // Resets every column that any of the damages touches, so the next round starts from a
        // readable row and its error comes from its own damage alone.
        ASSERT_TRUE(conn->execute(
            "UPDATE agent_memories SET created_at = 1, tags = '[]', confidence = 0.7, "
            "importance = 'HIGH' WHERE memory_id = ?1",
            {id}));
        EXPECT_EQ(kyv.call_resolved("kyv_recall", json{{"limit", 1}}).size(), 1u);
    }
}

// A row of the memories' word index changed, the rows it accounts for still
// right, keeps that memory out of every search, or no longer matches what
// the index holds: the start's check finds it (against the memories
// themselves, and by the index's own check) and makes the index anew.
TEST(AgentsEndToEnd, AWordIndexThatNoLongerMatchesItsMemoriesIsMadeAnewAtStart) {
    // The first change goes through the FTS5 table, which updates its index along with the words:
    // the index agrees with itself and only a comparison with the memories shows the difference.
    // The second writes to the table behind it, so the stored words and the index part ways and
    // FTS5's own check fails. That reason is left open because SQLite's message follows it.
    const struct {
        const char* change;
        const char* reason;
    } changes[] = {
        {"UPDATE agent_memory_words SET words = 'zzz' WHERE rowid = ?1",
         "(it holds words its rows do not)"},
        {"UPDATE agent_memory_words_content SET c0 = 'zzz' WHERE id = ?1",
         "(its own check failed: "},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        TempDir home;
        std::string id;
        {
            KyvProcess kyv(home.path());
            for (int i = 0; i < 2; ++i)
                kyv.call_resolved("kyv_remember_this", json{{"text", "tea note " + std::to_string(i)}});
            id = kyv.call_resolved("kyv_remember_this", json{{"text", "a quokka at the gate"}})
                     .at("id");
            // Kyv has to be down while the index is changed, since the check under test runs at
            // its start.
            ASSERT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        }
        const auto data_dir = home / ".local/share/com.vemar.kyv-agent";
        {
            auto conn = db::Connection::open(data_dir / "kyv.db").value();
            // Brings the index up to date first, so the row to be changed is there and a later
            // mismatch comes from that change alone.
            ASSERT_TRUE(agents::memory::refresh_word_index(conn));
            // A memory and its index row share a rowid, which is how both changes find the
            // quokka's entry.
            const auto rowid = conn.query_one("SELECT rowid FROM agent_memories WHERE memory_id = ?1",
                                              {id}, [](const db::Row& row) { return row.int64(0); })
                                   .value();
            // A failed statement counts as 0 rows, so a change that missed its target stops the
            // test here instead of letting it pass on an intact index.
            ASSERT_EQ(conn.execute(c.change, {rowid}).value_or(0), 1);
            conn.close();
        }

        KyvProcess kyv(home.path());
        // Without this wait the search could run before the index has been made anew.
        kyv.wait_start_settled();
        const json found = kyv.call_resolved("kyv_recall", json{{"about", "quokka"}});
        // Of the three memories only one holds "quokka"; with its words still 'zzz' in the index,
        // the search would find none.
        ASSERT_EQ(found.size(), 1u) << found.dump();
        EXPECT_EQ(found[0]["id"], id);
        ASSERT_EQ(kyv.stop(SIGTERM).exit_code, 0);
        const std::string log = testing::read_file(data_dir / "startup.log");
        // The reason tells which of the two checks caught the change, so one can't stand in for
        // the other.
        EXPECT_NE(log.find(std::string("[agents] the memories' word index did not match them ") +
                           c.reason),
                  std::string::npos)
            << log;
    }
}

}  // namespace
}  // namespace kyv
