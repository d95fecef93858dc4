// The agent management commands as the front end calls them: through the
// dispatcher of a headless application, against a real database file; and
// the shared edit step on its own where only a direct call can reach it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "agents/assistant.hpp"
#include "agents/commands/db_commands.hpp"
#include "agents/memory.hpp"
#include "agents/store.hpp"
#include "collab/commands/agents.hpp"
#include "collab/teams.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"

namespace kyv::collab::commands {
namespace {

using json = nlohmann::json;
using kyv::testing::show;

// Drives the agent management commands by name with JSON arguments, then compares the answers with
// what a separate connection reads from the same database file. Agents are made with created,
// which goes through agents_create itself, and checked with stored, listed or rows. reply gives
// the resolved JSON and call gives the outcome as text, which suits refusals. The test at the end
// leaves the dispatcher and hands apply_edit C++ values directly.
class AgentCommands : public kyv::testing::DbCommands {
  protected:
    // Creates an agent through the command; its id.
    std::string created(json args) {
        // args is a copy, so the default role reaches this call only; tests that do not depend on
        // the role can leave it out.
        if (!args.contains("role")) args["role"] = "Helper";
        return reply("agents_create", std::move(args)).at("id").get<std::string>();
    }

    // The stored agent as the front end receives it; null when there is none.
    json stored(const std::string& id) {
        auto conn = agents::assistant::open_db(db.path()).value();
        const auto agent = kyv::agents::store::get(conn, id).value();
        // The record is written out in field order and parsed into plain json, whose objects
        // compare by key and not by order, so the result can be set against a reply with ==.
        return agent ? json::parse(nlohmann::ordered_json(*agent).dump()) : json(nullptr);
    }

    // The ids a listing holds (agents created in the same millisecond have no
    // order of their own).
    std::set<std::string> listed(const std::string& command) {
        std::set<std::string> ids;
        for (const json& agent : reply(command)) ids.insert(agent.at("id").get<std::string>());
        return ids;
    }

    // The first column of each row as text, in the order of the query; a count(*) is therefore
    // compared with a string such as "1".
    std::vector<std::string> rows(const std::string& sql) {
        auto conn = db.connect();
        return conn.query_all(sql, [](const db::Row& row) { return row.text(0); }).value();
    }

    // Makes the team in the store and not through a command; the id it returns is what
    // agents_create takes as teamId.
    std::string team(const std::string& name) {
        auto conn = agents::assistant::open_db(db.path()).value();
        return kyv::collab::teams::create(conn, {.name = name}).value().team_id;
    }
};

// A name of blanks counts as no name. The personality and the archetype are generated along with
// it, because the call gives neither.
TEST_F(AgentCommands, CreateWithoutANameGetsAGeneratedOne) {
    const json agent = reply("agents_create", {{"name", "  "}, {"role", " Research lead "}});
    EXPECT_FALSE(agent.at("name").get<std::string>().empty());
    EXPECT_EQ(agent.at("role"), "Research lead");
    EXPECT_EQ(agent.at("personality").size(), 6U);
    EXPECT_FALSE(agent.at("archetype").is_null());
    // The reply must equal the saved row, so the generated values are the stored ones and not a
    // second draw.
    EXPECT_EQ(agent, stored(agent.at("id")));

    // A given personality replaces the generated one, an empty one included.
    const json plain =
        reply("agents_create",
              {{"name", ""}, {"role", "Research lead"}, {"personality", json::object()}});
    // The name is still generated here. Giving the personality argument is what turns off the
    // traits and the archetype, whatever it holds.
    EXPECT_FALSE(plain.at("name").get<std::string>().empty());
    EXPECT_EQ(plain.at("personality"), json::object());
    EXPECT_TRUE(plain.at("archetype").is_null());
}

// Creation shortens what is too long or too many and reports no error.
TEST_F(AgentCommands, CreateKeepsTheProfileWithinItsBounds) {
    // 42 goals go in: a blank one, one of 5000 letters and 40 numbered ones. The blank is dropped
    // before the limit of 32 counts, so the long goal and goal 0 to goal 30 remain; counted first,
    // it would push out goal 30.
    json goals = json::array({"  ", std::string(5000, 'g')});
    for (int i = 0; i < 40; ++i) goals.push_back(" goal " + std::to_string(i) + " ");
    // Each letter takes two bytes in UTF-8, so the name has 80 characters but 160 bytes, which
    // tells a limit in bytes from one in characters.
    std::string name_80;
    for (int i = 0; i < 80; ++i) name_80 += "\u00e9";
    const json agent = reply("agents_create", {{"name", " " + name_80},
                                               {"role", std::string(130, 'r')},
                                               {"description", "  Reads papers  "},
                                               {"instructions", nullptr},
                                               {"goals", goals}});
    json kept = json::array({std::string(4000, 'g')});
    for (int i = 0; i < 31; ++i) kept.push_back("goal " + std::to_string(i));
    EXPECT_EQ(agent.at("goals"), kept);
    // Trimming comes before the cut at 120 bytes. Cut first, the leading blank would use one byte
    // and the cut would fall in the middle of a letter.
    EXPECT_EQ(agent.at("name"), name_80.substr(0, 120));  // 60 two-byte letters
    EXPECT_EQ(agent.at("role"), std::string(120, 'r'));
    EXPECT_EQ(agent.at("description"), "Reads papers");
    // A null argument is accepted for this text and stored as empty, not as null.
    EXPECT_EQ(agent.at("instructions"), "");

    // An edit keeps names up to 4000 characters.
    const json renamed =
        reply("agents_update", {{"agentId", agent.at("id")}, {"edit", {{"name", name_80}}}});
    // The same 160 bytes pass whole, so the 120-byte cut belongs to creation; moving it into code
    // that edits share would fail here.
    EXPECT_EQ(renamed.at("name"), name_80);
}

TEST_F(AgentCommands, CreateWritesTheFirstMemoryAndTheMembership) {
    const std::string crew = team("Crew");
    const std::string id = created({{"name", "Ada"},
                                    {"initialMemory", "  Likes short reports "},
                                    {"teamId", crew},
                                    {"teamRole", " lead "}});
    // The caller gave only the text; the other values are what the command fills in. In SQL,
    // joining with || yields null if any part is null, so one missing column spoils the whole
    // string.
    EXPECT_EQ(rows("SELECT agent_id || ' ' || class || ' ' || importance || ' ' || provenance || "
                   "' ' || visibility || ' ' || confidence || ' ' || content FROM agent_memories"),
              std::vector<std::string>{id + " SEMANTIC HIGH USER_STATEMENT PRIVATE 0.7 Likes "
                                            "short reports"});
    EXPECT_EQ(rows("SELECT team_id || ' ' || agent_id || ' ' || team_role FROM agent_team_members"),
              std::vector<std::string>{crew + " " + id + " lead"});

    // Blank texts store no memory and attempt no membership.
    created({{"name", "Bo"}, {"initialMemory", " \n "}, {"teamId", "   "}});
    created({{"name", "Cy"}, {"teamId", crew}});  // no role: the empty role
    // Still Ada's memory alone: neither Bo's blank text nor Cy's missing one added a row.
    EXPECT_EQ(rows("SELECT count(*) FROM agent_memories"), std::vector<std::string>{"1"});
    // Bo has no row here, and his blank team id was not refused as unknown. rowid settles the
    // order when both members have the same joined_at.
    EXPECT_EQ(rows("SELECT team_role FROM agent_team_members ORDER BY joined_at, rowid"),
              (std::vector<std::string>{"lead", ""}));
}

// The agent and its memory are not undone when the membership fails, so a rejected agents_create
// does not mean that nothing was written.
TEST_F(AgentCommands, ATeamErrorLeavesTheCreatedAgent) {
    EXPECT_EQ(call("agents_create", {{"name", "Ada"},
                                     {"role", "Analyst"},
                                     {"initialMemory", "Remember me"},
                                     {"teamId", " no-such-team"}}),
              "rejected no such team");
    const json agents = reply("agents_list");
    // Stops the test on an empty list, since reading agents[0] from an empty constant array is
    // undefined.
    ASSERT_EQ(agents.size(), 1U);
    EXPECT_EQ(agents[0].at("name"), "Ada");
    EXPECT_EQ(rows("SELECT content FROM agent_memories"), std::vector<std::string>{"Remember me"});
}

// A field that is absent or null in the edit keeps its value, and one that is given replaces it.
// The role may become empty, the name may not.
TEST_F(AgentCommands, UpdateEditsOnlyWhatTheEditNames) {
    const std::string id =
        created({{"name", "Ada"},
                 {"role", "Analyst"},
                 {"goals", {"Ship it"}},
                 {"personality", {{"warmth", 0.5}, {"rigor", 0.9}, {"humor", 0.1}}}});
    const json before = stored(id);

    // The blank name comes with a valid role. The record must stay as it was, so a refused edit is
    // not applied in part.
    EXPECT_EQ(call("agents_update", {{"agentId", id}, {"edit", {{"name", "  "}, {"role", "X"}}}}),
              "rejected an agent needs a name");
    EXPECT_EQ(stored(id), before);

    // The empty role is stored, the null goals are kept and the unknown key is ignored. The
    // personality is replaced as a whole: rigor disappears, Warmth becomes warmth, and its 2 is
    // brought down to 1.0.
    const json edited = reply("agents_update", {{"agentId", id},
                                                {"edit",
                                                 {{"role", ""},
                                                  {"goals", nullptr},
                                                  {"personality", {{"Warmth", 2}, {"humor", 0.3}}},
                                                  {"unknown", 1}}}});
    EXPECT_EQ(edited.at("name"), "Ada");
    EXPECT_EQ(edited.at("role"), "");
    EXPECT_EQ(edited.at("goals"), json::array({"Ship it"}));
    // Compared as text because json treats 1 and 1.0 as equal, and the stored form must be the
    // floating-point one.
    EXPECT_EQ(stored(id).at("personality").dump(), R"({"humor":0.3,"warmth":1.0})");
    EXPECT_EQ(edited, stored(id));

    EXPECT_EQ(call("agents_update", {{"agentId", "nobody"}, {"edit", {{"name", "Bo"}}}}),
              "rejected no such agent");
    // An id is matched exactly, so the leading blank makes it a different one. An edit that
    // changes nothing still requires the agent to exist.
    EXPECT_EQ(call("agents_update", {{"agentId", " " + id}, {"edit", json::object()}}),
              "rejected no such agent");
}

// A value of the wrong type never reaches the store: the call is refused
// with the argument reader's text and nothing is written.
TEST_F(AgentCommands, AValueOfTheWrongTypeIsAnArgumentError) {
    const std::string id = created({{"name", "Ada"}, {"personality", {{"warmth", 0.5}}}});
    const json before = stored(id);
    const std::string update = "rejected invalid args `edit` for command `agents_update`: ";
    // Each case is wrong in one place, from the whole edit down to one list item or trait. Items
    // count from zero, so in {"a", 1} the bad one is item 1. A braced list becomes a JSON object
    // only if its elements are all pairs led by a string, so {"warmth"} is a sequence. A null
    // trait is an error, although a null field just means no change.
    const struct {
        json edit;
        std::string answer;
    } cases[] = {
        {"rename", update + "invalid type: string \"rename\", expected struct AgentEdit"},
        {{{"name", 5}}, update + "invalid type: integer `5`, expected a string"},
        {{{"goals", "one"}},
         update + "invalid type: string \"one\", expected a sequence of strings"},
        {{{"goals", {"a", 1}}}, update + "item 1: invalid type: integer `1`, expected a string"},
        {{{"personality", {"warmth"}}}, update + "invalid type: a sequence, expected a map"},
        {{{"personality", {{"warmth", "high"}}}},
         update + "invalid type: string \"high\", expected f64"},
        {{{"personality", {{"warmth", nullptr}}}}, update + "invalid type: null, expected f64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("agents_update", {{"agentId", id}, {"edit", c.edit}}), c.answer) << c.edit;
    // One comparison after the loop serves all the cases, since a write by any of them would show
    // here.
    EXPECT_EQ(stored(id), before);

    // Creation reads traits just as strictly: the valid warmth does not save the call, and Bo is
    // not stored without the bad trait either.
    EXPECT_EQ(call("agents_create", {{"name", "Bo"},
                                     {"role", "Helper"},
                                     {"personality", {{"warmth", 0.2}, {"wit", "dry"}}}}),
              "rejected invalid args `personality` for command `agents_create`: invalid type: "
              "string \"dry\", expected f64");
    EXPECT_EQ(listed("agents_list_all"), std::set<std::string>{id});
}

// The answer tells whether a row was found, so an unknown id resolves to false here, while
// agents_update rejects it.
TEST_F(AgentCommands, ArchiveAndDeleteAnswerWhetherARowChanged) {
    const std::string ada = created({{"name", "Ada"}, {"initialMemory", "Ada's note"}});
    const std::string bo = created({{"name", "Bo"}});
    const std::string crew = team("Crew");
    {
        auto conn = agents::assistant::open_db(db.path()).value();
        ASSERT_TRUE(kyv::collab::teams::add_member(conn, crew, ada, "lead"));
    }

    EXPECT_EQ(call("agents_archive", {{"agentId", ada}, {"archived", true}}), "resolved true");
    EXPECT_EQ(listed("agents_list"), std::set<std::string>{bo});
    EXPECT_EQ(listed("agents_list_all"), (std::set<std::string>{ada, bo}));
    EXPECT_FALSE(stored(ada).at("archivedAt").is_null());
    EXPECT_EQ(call("agents_archive", {{"agentId", ada}, {"archived", false}}), "resolved true");
    // Taking an agent out of the archive clears the time, so a null archivedAt is what marks an
    // active agent.
    EXPECT_TRUE(stored(ada).at("archivedAt").is_null());
    EXPECT_EQ(call("agents_archive", {{"agentId", "nobody"}, {"archived", true}}),
              "resolved false");

    // Deleting takes the row only: memories and memberships stay.
    EXPECT_EQ(call("agents_delete", {{"agentId", ada}}), "resolved true");
    EXPECT_EQ(call("agents_delete", {{"agentId", ada}}), "resolved false");
    EXPECT_EQ(listed("agents_list_all"), std::set<std::string>{bo});
    // These rows now name an agent that no longer exists; code that starts from them must cope
    // with a missing agent.
    EXPECT_EQ(rows("SELECT agent_id FROM agent_memories"), std::vector<std::string>{ada});
    EXPECT_EQ(rows("SELECT agent_id FROM agent_team_members"), std::vector<std::string>{ada});
}

// The assistant is a row with the fixed id kyv, made by the first command that needs it, here
// kyv_remember_this. It can be renamed and deleted like the rest.
TEST_F(AgentCommands, TheAssistantIsAnAgentLikeAnyOtherUntilItIsNeededAgain) {
    const json remembered = reply("kyv_remember_this", {{"text", "The operator likes tea"}});
    EXPECT_EQ(reply("agents_update", {{"agentId", "kyv"}, {"edit", {{"name", "Ava"}}}}).at("name"),
              "Ava");
    EXPECT_EQ(call("agents_delete", {{"agentId", "kyv"}}), "resolved true");
    // Listing does not bring the assistant back, so the list stays empty until a command needs it.
    EXPECT_EQ(call("agents_list"), "resolved []");

    // The next command that needs the assistant makes its row anew, with its
    // defaults, and its memories are its own again.
    const json again = reply("kyv_remember_this", {{"text", "and biscuits"}});
    const json assistant = stored("kyv");
    // Only the two times are taken from the stored row, as they depend on when it was made. The
    // rest must equal the defaults, so the name Ava is gone.
    json defaults =
        json::parse(nlohmann::ordered_json(agents::assistant::assistant_defaults()).dump());
    for (const char* key : {"createdAt", "updatedAt"}) defaults[key] = assistant.at(key);
    EXPECT_EQ(assistant, defaults);
    // The first memory outlived the deletion and is tied to the id kyv, which the new row has
    // again, so both are recalled.
    std::set<std::string> recalled;
    for (const json& m : reply("kyv_recall")) recalled.insert(m.at("id").get<std::string>());
    EXPECT_EQ(recalled, (std::set<std::string>{again.at("id"), remembered.at("id")}));
}

// The path lies in a folder that does not exist. SQLite can create a database file but not its
// folder, so opening fails for each command.
TEST_F(AgentCommands, TheFramesOpeningErrorIsEveryCommandsError) {
    kyv::testing::CommandHarness nowhere;
    nowhere.handle().manage(command::DbPath{db.dir() / "missing" / "kyv.db"});
    // The arguments are valid, so the error can come only from opening the database and not from
    // the argument reader.
    const std::pair<const char*, json> calls[] = {
        {"agents_list", json::object()},
        {"agents_list_all", json::object()},
        {"agents_create", {{"name", "Ada"}, {"role", "Analyst"}}},
        {"agents_update", {{"agentId", "a"}, {"edit", json::object()}}},
        {"agents_archive", {{"agentId", "a"}, {"archived", true}}},
        {"agents_delete", {{"agentId", "a"}}},
    };
    for (const auto& [command, args] : calls)
        EXPECT_EQ(show(nowhere.call(command, args)), "rejected unable to open database file")
            << command;
}

// Entries are taken in name order and only the first 64 count, also those
// skipped for a blank name or a value that is not a finite number.
TEST(ApplyEdit, TakesTheFirst64PersonalityEntriesByName) {
    kyv::testing::SchemaDb db;
    auto conn = agents::assistant::open_db(db.path()).value();
    const auto agent =
        kyv::agents::store::insert(conn, kyv::agents::store::new_record("Ada", "Analyst")).value();
    // These three sort before the t names and use up three of the 64 places, though none of them
    // is stored.
    TraitValues traits{
        {" ", 0.5}, {"a", std::nan("")}, {"b", std::numeric_limits<double>::infinity()}};
    // Starting at 100 gives each number three digits, so name order equals number order. Of t100
    // to t169, the 64 - 3 = 61 places left take t100 to t160.
    for (int i = 0; i < 70; ++i) traits.emplace("t" + std::to_string(100 + i), 0.25);

    const auto edited = apply_edit(conn, agent.id, AgentEdit{.personality = traits});
    ASSERT_TRUE(edited) << edited.error();
    ASSERT_EQ(edited->personality.size(), 61U);
    EXPECT_EQ(edited->personality.begin()->first, "t100");
    EXPECT_EQ(edited->personality.rbegin()->first, "t160");
    EXPECT_EQ(kyv::agents::store::get(conn, agent.id).value(), edited.value());
}

}  // namespace
}  // namespace kyv::collab::commands
