// The memory commands as the front end calls them: through the dispatcher of
// a headless application, against a real database file.
#include "agents/commands/memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/assistant.hpp"
#include "agents/commands/db_commands.hpp"
#include "agents/memory.hpp"
#include "agents/store.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/memories.hpp"
#include "fixtures/temp_db.hpp"
#include "util/clock.hpp"

namespace kyv::agents::commands {
namespace {

using json = nlohmann::json;
using kyv::agents::Importance;
using kyv::agents::MemoryClass;
using kyv::agents::NewMemory;
using kyv::agents::Visibility;
using kyv::testing::show;

// The helpers work on the same file as the commands, each through a connection of its own that
// closes when the helper returns. They therefore see what a command has committed, and they hold
// nothing open while the next command runs.
class MemoryCommands : public kyv::testing::DbCommands {
  protected:
    // Stores a memory straight through the store; returns its id.
    std::string stored(std::string agent_id, std::string content,
                       Importance importance = Importance::Normal,
                       Visibility visibility = Visibility::Private,
                       MemoryClass memory_class = MemoryClass::Semantic) {
        auto conn = assistant::open_db(db.path()).value();
        // The confidence of 0.9 differs from the 0.7 that the tests expect of memories made by a
        // command.
        return kyv::agents::memory::insert(conn, NewMemory{.agent_id = std::move(agent_id),
                                                           .content = std::move(content),
                                                           .memory_class = memory_class,
                                                           .importance = importance,
                                                           .visibility = visibility,
                                                           .confidence = 0.9})
            .value()
            .id;
    }

    // The ids of a listing reply, in order.
    static std::vector<std::string> ids(const json& listing) {
        std::vector<std::string> out;
        // at() throws on an entry without an id, so a malformed listing fails the test instead of
        // giving a shorter list. A null from a failed reply() loops zero times; the failure is
        // already recorded by then.
        for (const json& m : listing) out.push_back(m.at("id").get<std::string>());
        return out;
    }

    // Every memory id in the table.
    std::vector<std::string> all_ids() {
        // Reads the table itself, past the ranking, limits and visibility that a listing applies.
        // The rowid order is the order of insertion here, so a test can name the expected ids in
        // the order it stored them.
        auto conn = db.connect();
        return conn
            .query_all("SELECT memory_id FROM agent_memories ORDER BY rowid",
                       [](const db::Row& row) { return row.text(0); })
            .value();
    }

    // Looks the row up with a plain get, because ensure_assistant would create the very row being
    // asked about. value() throws on a database error, so false means that the row is absent and
    // not that the read failed.
    bool assistant_exists() {
        auto conn = assistant::open_db(db.path()).value();
        return kyv::agents::store::get(conn, assistant::kAssistantId).value().has_value();
    }
};

TEST_F(MemoryCommands, RecallBoundsItsLimitAndNeverCreatesTheAssistant) {
    {
        // 800 rows are more than the highest count expected below, so each count comes from the
        // limit and not from running out of memories.
        auto conn = assistant::open_db(db.path()).value();
        kyv::testing::seed_memories(conn, "kyv", 800, util::now_ms());
    }
    // A missing limit and a null one both give 30. A limit of 0 is raised to 1, 7 is used as it
    // is, and 1000 is cut to 500.
    const struct {
        json args;
        std::size_t count;
    } cases[] = {
        {json::object(), 30},     {{{"limit", nullptr}, {"about", nullptr}}, 30},
        {{{"limit", 0}}, 1},      {{{"limit", 7}}, 7},
        {{{"limit", 1000}}, 500},
    };
    for (const auto& c : cases) EXPECT_EQ(reply("kyv_recall", c.args).size(), c.count) << c.args;
    // The memories were seeded without an agent row, and five recalls must not have added one.
    EXPECT_FALSE(assistant_exists());
}

TEST_F(MemoryCommands, RecallSearchesWhatTheAssistantCanSee) {
    // The memories the assistant can see are stored with falling importance (High, Normal, Low),
    // and the listings below expect them in that order.
    const std::string own = stored("kyv", "The garden needs water on Fridays", Importance::High);
    const std::string shared =
        stored("ada", "Garden tools live in the shed", Importance::Normal, Visibility::Team);
    // As the one Critical memory it would stand out if it got through. It is private to another
    // agent, so it must be missing even from the listings without a search text.
    stored("ada", "Gardening is private to Ada", Importance::Critical, Visibility::Private);
    const std::string other = stored("kyv", "Invoices are due on the first", Importance::Low);

    // The plural finds both "garden" and "Garden", so a match needs neither the exact form nor the
    // same case, and the spaces around the word do not count. The invoice memory drops out.
    EXPECT_EQ(ids(reply("kyv_recall", {{"about", " gardens "}})),
              (std::vector<std::string>{own, shared}));
    // A blank text filters nothing.
    const auto everything = std::vector<std::string>{own, shared, other};
    // U+3000 is the ideographic space, so blank covers more than ASCII white space.
    EXPECT_EQ(ids(reply("kyv_recall", {{"about", " \t\u3000"}})), everything);
    EXPECT_EQ(ids(reply("kyv_recall")), everything);
}

TEST_F(MemoryCommands, RememberStoresTheOperatorsStatementForTheAssistant) {
    // This letter takes two bytes in UTF-8, so the text is 10000 bytes long. Keeping exactly 4000
    // letters shows that the cap counts characters; a cap of 4000 bytes would leave 2000 letters.
    std::string letters;
    for (int i = 0; i < 5000; ++i) letters += "\u00e4";
    // The text must be trimmed before it is cut. Cut first, the newline and two spaces in front
    // would use up three of the 4000 characters, and 3997 letters would remain.
    const auto answer = harness.call("kyv_remember_this", json{{"text", "\n  " + letters + "  "}});
    ASSERT_TRUE(answer) << show(answer);
    const json memory = json::parse(answer->dump());
    std::string kept;
    for (int i = 0; i < 4000; ++i) kept += "\u00e4";
    EXPECT_EQ(memory.at("content"), kept);
    // The id and the time cannot be known beforehand, so they are taken from the reply and put
    // into the expected object. Using one value for both createdAt and updatedAt still checks that
    // the two are equal.
    const std::string id = memory.at("id");
    const auto at = memory.at("createdAt").get<std::int64_t>();
    const nlohmann::ordered_json expected = {{"id", id},
                                             {"agentId", "kyv"},
                                             {"class", "SEMANTIC"},
                                             {"content", kept},
                                             {"importance", "HIGH"},
                                             {"provenance", "USERSTATEMENT"},
                                             {"visibility", "PRIVATE"},
                                             {"confidence", 0.7},
                                             {"tags", json::array()},
                                             {"taskId", nullptr},
                                             {"relatedAgent", nullptr},
                                             {"pinned", false},
                                             {"supersededBy", nullptr},
                                             {"contradicts", json::array()},
                                             {"createdAt", at},
                                             {"updatedAt", at},
                                             {"accessCount", 0},
                                             {"lastAccessed", 0}};
    // Compares the raw answer, not the parsed memory: parsing into plain json sorts the keys,
    // which would hide a change in member order.
    EXPECT_EQ(answer->dump(), expected.dump());
    EXPECT_EQ(ids(reply("kyv_recall")), std::vector<std::string>{id});
    EXPECT_TRUE(assistant_exists());
}

TEST_F(MemoryCommands, RememberingNothingStillMakesTheAssistantsRow) {
    // The assistant's row is there although the call is rejected, so a refusal here does not mean
    // that nothing was written. U+00A0, the no-break space, counts as blank.
    EXPECT_EQ(call("kyv_remember_this", {{"text", " \n\u00a0"}}), "rejected nothing to remember");
    EXPECT_TRUE(assistant_exists());
    EXPECT_TRUE(all_ids().empty());
}

TEST_F(MemoryCommands, ForgetDeletesOnlyTheAssistantsOwnBestMatch) {
    // Two memories share the word "keys" and differ in importance; the poem has no word in common
    // with the later hints and must outlive them all.
    const std::string keys =
        stored("kyv", "The spare keys are under the blue pot", Importance::High);
    const std::string old_keys = stored("kyv", "The keys were once in the drawer", Importance::Low);
    const std::string poem = stored("kyv", "A poem about the sea");

    // Blank hints and hints without a search word delete nothing.
    for (const char* hint : {"", "   ", "it", "this", "ok", "is it ok?", "?!"})
        EXPECT_EQ(call("kyv_forget_this", {{"hint", hint}}), "resolved null") << hint;
    // Checks in the table that none of the seven hints cost a row, whatever the replies said.
    EXPECT_EQ(all_ids().size(), 3U);

    // The best match goes, as it was listed; the next call works on the rest.
    const json first = reply("kyv_forget_this", {{"hint", "  where are the keys? "}});
    // Both key memories contain the searched word, and the High one goes before the Low one. The
    // reply is the deleted memory itself.
    EXPECT_EQ(first.at("id"), keys);
    EXPECT_EQ(first.at("content"), "The spare keys are under the blue pot");
    // With the High memory gone, the same word now reaches the Low one. A third call finds no
    // match and resolves to null, leaving the poem.
    EXPECT_EQ(reply("kyv_forget_this", {{"hint", "keys"}}).at("id"), old_keys);
    EXPECT_EQ(call("kyv_forget_this", {{"hint", "keys"}}), "resolved null");
    EXPECT_EQ(all_ids(), std::vector<std::string>{poem});
}

TEST_F(MemoryCommands, ForgetLeavesAnotherAgentsSharedMemoryAndTriesNoOther) {
    const std::string mine = stored("kyv", "Budget meeting on Monday", Importance::Low);
    const std::string theirs =
        stored("ada", "Budget review with the team", Importance::Critical, Visibility::Team);
    // Both memories match, and Ada's Critical one ranks above the assistant's Low one. The command
    // considers the best match alone: as that belongs to another agent, nothing is deleted, and it
    // does not move on to the assistant's own memory.
    EXPECT_EQ(call("kyv_forget_this", {{"hint", "budget"}}), "resolved null");
    EXPECT_EQ(all_ids(), (std::vector<std::string>{mine, theirs}));
}

TEST_F(MemoryCommands, AgentListingsFilterByClassWordsExactly) {
    const std::string fact = stored("ada", "Ada prefers tea", Importance::High, Visibility::Private,
                                    MemoryClass::Semantic);
    const std::string task = stored("ada", "Ada closed the tea order", Importance::Normal,
                                    Visibility::Private, MemoryClass::Task);
    // Shares the word "prefers" with Ada's first memory, so the text search below would return two
    // ids if the agent filter were lost.
    stored("bob", "Bob prefers coffee");

    // A null class means no class filter, unlike an unknown word, which gives an empty list.
    EXPECT_EQ(ids(reply("agents_memories", {{"agentId", "ada"}, {"class", nullptr}})),
              (std::vector<std::string>{fact, task}));
    EXPECT_EQ(ids(reply("agents_memories", {{"agentId", "ada"}, {"class", "TASK"}})),
              std::vector<std::string>{task});
    EXPECT_EQ(ids(reply("agents_memories", {{"agentId", "ada"}, {"text", "prefers"}})),
              std::vector<std::string>{fact});
    // Ada has two memories, and a limit of 0 still lists one, the same lower bound as in
    // kyv_recall.
    EXPECT_EQ(ids(reply("agents_memories", {{"agentId", "ada"}, {"limit", 0}})).size(), 1U);
    // The agent id is taken exactly as given.
    EXPECT_EQ(call("agents_memories", {{"agentId", " ada"}}), "resolved []");
}

TEST_F(MemoryCommands, ListingsDefaultToFifty) {
    {
        auto conn = assistant::open_db(db.path()).value();
        kyv::testing::seed_memories(conn, "ada", 120, util::now_ms());
    }
    // 120 rows are stored and no limit is given, so 50 is the default at work; kyv_recall has its
    // own default of 30.
    EXPECT_EQ(reply("agents_memories", {{"agentId", "ada"}}).size(), 50U);
}

TEST_F(MemoryCommands, AddingStoresTheOperatorsStatementForAnyAgentId) {
    // Class and importance words count only when they match exactly. "task", " TASK" and "LOW "
    // fall back to SEMANTIC and NORMAL without an error, so a misspelt word is stored as the
    // default, while agents_memories answers an unknown class with an empty list.
    const struct {
        json args;
        const char* memory_class;
        const char* importance;
    } cases[] = {
        {json::object(), "SEMANTIC", "NORMAL"},
        {{{"class", nullptr}, {"importance", nullptr}}, "SEMANTIC", "NORMAL"},
        {{{"class", "PROCEDURAL"}, {"importance", "CRITICAL"}}, "PROCEDURAL", "CRITICAL"},
        {{{"class", "task"}, {"importance", "high"}}, "SEMANTIC", "NORMAL"},
        {{{"class", " TASK"}, {"importance", "LOW "}}, "SEMANTIC", "NORMAL"},
    };
    for (const auto& c : cases) {
        json args = c.args;
        // The test makes no agent with this id; adding a memory does not require one.
        args["agentId"] = "nobody-yet";
        args["content"] = "  Water the ferns  ";
        const json memory = reply("agents_memory_add", args);
        EXPECT_EQ(memory.at("agentId"), "nobody-yet") << c.args;
        EXPECT_EQ(memory.at("content"), "Water the ferns") << c.args;
        EXPECT_EQ(memory.at("class"), c.memory_class) << c.args;
        EXPECT_EQ(memory.at("importance"), c.importance) << c.args;
        EXPECT_EQ(memory.at("provenance"), "USERSTATEMENT") << c.args;
        EXPECT_EQ(memory.at("visibility"), "PRIVATE") << c.args;
        EXPECT_EQ(memory.at("confidence"), 0.7) << c.args;
    }
    // Each round adds the same content for the same agent, yet five rows remain: equal texts are
    // not merged.
    EXPECT_EQ(all_ids().size(), std::size(cases));
}

// Blank content and an unknown class end before the database is opened: the
// database path lies in a folder that does not exist.
TEST_F(MemoryCommands, RefusalsThatNeedNoDatabaseAndTheOpeningError) {
    // The fixture's own dispatcher already serves a working database, so the broken path needs a
    // second application.
    kyv::testing::CommandHarness nowhere;
    nowhere.handle().manage(command::DbPath{db.dir() / "missing" / "kyv.db"});
    auto at = [&](const std::string& command, json args) {
        return show(nowhere.call(command, std::move(args)));
    };
    EXPECT_EQ(at("agents_memory_add", {{"agentId", "ada"}, {"content", " \t "}}),
              "rejected a memory needs something to remember");
    // An empty string is an unknown class too, not a missing one. These calls resolve, while the
    // same call with SEMANTIC goes on to open the database and fails.
    for (const char* word : {"semantic", "", "Semantic", "SEMANTIC "})
        EXPECT_EQ(at("agents_memories", {{"agentId", "ada"}, {"class", word}}), "resolved []");

    const std::string cannot_open = "rejected unable to open database file";
    EXPECT_EQ(at("agents_memories", {{"agentId", "ada"}, {"class", "SEMANTIC"}}), cannot_open);
    EXPECT_EQ(at("agents_memory_add", {{"agentId", "ada"}, {"content", "x"}}), cannot_open);
    EXPECT_EQ(at("kyv_recall", json::object()), cannot_open);
    EXPECT_EQ(at("kyv_remember_this", {{"text", "x"}}), cannot_open);
    // Here the blank hint does not end the call early. On a working database it resolves to null,
    // but the database is opened first, so the opening error is what comes back.
    EXPECT_EQ(at("kyv_forget_this", {{"hint", " "}}), cannot_open);
    EXPECT_EQ(at("agents_memory_pin", {{"memoryId", "m"}, {"pinned", true}}), cannot_open);
    EXPECT_EQ(at("agents_memory_forget", {{"memoryId", "m"}}), cannot_open);
}

TEST_F(MemoryCommands, PinAndForgetWorkOnAnyMemoryById) {
    // The memory belongs to Ada, and pinning and forgetting name no agent: the memory id alone
    // selects it, unlike kyv_forget_this, which keeps to the assistant's own.
    const std::string id = stored("ada", "Ada's birthday is in May");
    // The commands run on the real clock, so the test reads it before and after the call and
    // expects updatedAt in between. Both bounds are inclusive because the whole call can fit into
    // one millisecond.
    const std::int64_t called_at = util::now_ms();
    EXPECT_EQ(call("agents_memory_pin", {{"memoryId", id}, {"pinned", true}}), "resolved null");
    const std::int64_t answered_at = util::now_ms();
    const auto pinned = reply("agents_memories", {{"agentId", "ada"}})[0];
    EXPECT_EQ(pinned.at("pinned"), true);
    const auto updated_at = pinned.at("updatedAt").get<std::int64_t>();
    EXPECT_GE(updated_at, called_at);
    EXPECT_LE(updated_at, answered_at);
    EXPECT_EQ(call("agents_memory_pin", {{"memoryId", id}, {"pinned", false}}), "resolved null");
    EXPECT_EQ(reply("agents_memories", {{"agentId", "ada"}})[0].at("pinned"), false);
    // Pinning an unknown id is an error, whereas forgetting one, as the second call below shows,
    // resolves to false.
    EXPECT_EQ(call("agents_memory_pin", {{"memoryId", "no-such"}, {"pinned", true}}),
              "rejected Query returned no rows");

    EXPECT_EQ(call("agents_memory_forget", {{"memoryId", id}}), "resolved true");
    EXPECT_EQ(call("agents_memory_forget", {{"memoryId", id}}), "resolved false");
    EXPECT_TRUE(all_ids().empty());
}

}  // namespace
}  // namespace kyv::agents::commands
