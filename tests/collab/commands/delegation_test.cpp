// Delegation through the dispatcher: who can be addressed, how a spoken name
// reaches an agent or a team (and what reaches nobody), what a delegation
// stores, and that its message stays queued when the task cannot be created.
#include "collab/commands/delegation.hpp"

#include <filesystem>

#include "collab/commands/collab_fixture.hpp"

namespace kyv::collab::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Delegates by spoken name through the dispatcher, then checks both the reported outcome and the
// rows left in the message and task tables. Teams are created and joined through their own
// commands, while agents are inserted straight into the store by the fixture. delegate returns the
// answer as one string, so a test compares the whole outcome at once, key order included. A
// recipient who is not found is a resolved outcome and not a rejection, so messages and tasks are
// counted to show that nothing was stored.
class DelegationCommands : public kyv::testing::CollabCommands {
  protected:
    // The JSON value converts to std::string implicitly, which throws when teamId is missing, so a
    // refused teams_create ends the test here.
    std::string create_team(const std::string& name, const std::string& description = "") {
        return value("teams_create", {{"name", name}, {"description", description}})["teamId"];
    }
    // ASSERT_EQ leaves only this helper: a failed join is recorded, but the calling test runs on.
    void join(const std::string& team, const std::string& agent) {
        ASSERT_EQ(call("teams_add_member", {{"teamId", team}, {"agentId", agent}}),
                  "resolved null");
    }
    // more carries optional arguments such as asTask. The recipient is set over whatever it holds,
    // the text only when it brings none.
    std::string delegate(const std::string& to, json more = json::object()) {
        more["to"] = to;
        if (!more.contains("text")) more["text"] = "tidy the inbox";
        return call("kyv_delegate", more);
    }
    // ordered_json keeps the keys as written, which a comparison of text needs. The spoken name
    // comes back exactly as given, blanks included.
    std::string no_such(const std::string& spoken) {
        return "resolved " +
               ordered_json{{"outcome", "NO_SUCH_RECIPIENT"}, {"spoken", spoken}}.dump();
    }
    std::int64_t messages() { return count("SELECT count(*) FROM agent_messages"); }
    std::int64_t tasks() { return count("SELECT count(*) FROM agent_tasks"); }
};

// The no-break and ideographic spaces are trimmed like ASCII ones, and É needs Unicode case
// mapping, since lowering ASCII letters alone would leave it. A name of blanks gives the empty
// key.
TEST(NameKey, TrimsWhiteSpaceAndLowerCasesAllOfUnicode) {
    EXPECT_EQ(name_key(" KYV "), "kyv");
    EXPECT_EQ(name_key("\u00A0ÉQUIPE\u3000"), "équipe");
    EXPECT_EQ(name_key("ΟΔΟΣ"), "οδος");            // final sigma
    EXPECT_EQ(name_key("\u200BKyv"), "\u200Bkyv");  // not White_Space: kept
    EXPECT_EQ(name_key(" \t\n"), "");
}

TEST_F(DelegationCommands, AddressableListsActiveAgentsThenActiveTeams) {
    EXPECT_EQ(call("kyv_addressable"), "resolved []");  // the assistant is not created here

    const std::string ada = add_agent("Ada", "Analyst");
    const std::string gone = add_agent("Gone");
    const std::string bo = add_agent("Bo", "Builder");
    archive_agent(gone);
    const std::string archived = create_team("Old");
    ASSERT_EQ(call("teams_archive", {{"teamId", archived}, {"archived", true}}), "resolved true");
    // Neither Gone nor Old appears. detail is the role of an agent and the description of a team.
    EXPECT_EQ(call("kyv_addressable"), R"(resolved [{"id":")" + ada +
                                           R"(","name":"Ada","kind":"AGENT","detail":"Analyst"},)"
                                           R"({"id":")" +
                                           bo +
                                           R"(","name":"Bo","kind":"AGENT","detail":"Builder"}])");

    const std::string ops = create_team("Ops", "keeps the lights on");
    const auto listed = value("kyv_addressable");
    // Stops the test on a short list, because listed[2] below is read without a bounds check.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(
        listed[2].dump(),
        R"({"id":")" + ops + R"(","name":"Ops","kind":"TEAM","detail":"keeps the lights on"})");
}

// The recipient is unknown as well, so the error text shows which check comes first. The em space
// in the request makes blank mean Unicode white space, and the helper also fails the test if a
// database file appears.
TEST_F(DelegationCommands, ABlankRequestIsRefusedBeforeTheRecipientIsLookedAt) {
    EXPECT_EQ(
        call_without_database("kyv_delegate", {{"to", "nobody at all"}, {"text", " \n\u2003 "}}),
        "rejected say what you want done");
}

TEST_F(DelegationCommands, SpokenNamesReachAgentsBeforeTeams) {
    const std::string ada = add_agent("Ada");
    const std::string gone = add_agent("Gone");
    archive_agent(gone);
    const std::string equipe = create_team("équipe");
    const std::string shared_agent = add_agent("Twins");
    create_team("Twins");
    const std::string old_team = create_team("Old");
    ASSERT_EQ(call("teams_archive", {{"teamId", old_team}, {"archived", true}}), "resolved true");

    // taskId is present and null when no task was asked for; it is not left out.
    const auto sent_to = [](const std::string& id, const std::string& name) {
        return "resolved " + ordered_json{{"outcome", "SENT"},
                                          {"to", id},
                                          {"name", name},
                                          {"messages", 1},
                                          {"taskId", nullptr}}
                                 .dump();
    };
    // The assistant's own row is created by the first delegation and found by its name.
    EXPECT_EQ(delegate(" KYV "), sent_to("kyv", "Kyv"));
    EXPECT_EQ(delegate("ÉQUIPE"), sent_to(equipe, "équipe"));
    // An agent and a team are both called Twins; the agent's id in the answer shows who wins.
    EXPECT_EQ(delegate("twins"), sent_to(shared_agent, "Twins"));
    EXPECT_EQ(delegate("ada\t"), sent_to(ada, "Ada"));
    // Four deliveries of one message each. The count is kept so that the failed lookups below can
    // be shown to add none.
    const std::int64_t stored = messages();
    EXPECT_EQ(stored, 4);

    // Ids are never names; the archived are never found; blanks name nobody.
    for (const std::string& spoken : {ada, equipe, std::string("Gone"), std::string("Old"),
                                      std::string("   "), std::string("")}) {
        // asTask is on so that a failed lookup would also be caught leaving a task behind.
        EXPECT_EQ(delegate(spoken, {{"asTask", true}}), no_such(spoken));
    }
    EXPECT_EQ(messages(), stored);
    EXPECT_EQ(tasks(), 0);

    // The message to the assistant comes from the assistant.
    const auto own = value("agents_conversation", {{"agentA", "kyv"}, {"agentB", "kyv"}});
    // Of the four messages, only the first has kyv at both ends.
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]["kind"], "REQUEST");
    EXPECT_EQ(own[0]["content"], "tidy the inbox");
}

TEST_F(DelegationCommands, ToEveryMemberOfATeamWithATask) {
    const std::string team = create_team("Ops");
    for (const auto& name : {"Bo", "Cy", "Di"}) join(team, add_agent(name));

    // With everyone the team is resolved to its members, so the messages go to three agents and
    // not to the team. They share one thread, and the request is trimmed before it is stored.
    const auto outcome =
        value("kyv_delegate",
              {{"to", "ops"}, {"text", "  ship it  "}, {"asTask", true}, {"everyone", true}});
    EXPECT_EQ(kyv::testing::keys_of(outcome),
              (std::vector<std::string>{"outcome", "to", "name", "messages", "taskId"}));
    EXPECT_EQ(outcome["outcome"], "SENT");
    EXPECT_EQ(outcome["to"], team);
    EXPECT_EQ(outcome["name"], "Ops");
    EXPECT_EQ(outcome["messages"], 3);
    EXPECT_EQ(count("SELECT count(DISTINCT thread_id) FROM agent_messages WHERE sender = 'kyv' "
                    "AND recipient_kind = 'AGENT' AND kind = 'REQUEST' AND content = 'ship it'"),
              1);
    EXPECT_EQ(messages(), 3);

    // everyone multiplies the messages only: there is one task, assigned to the team. Its creator
    // is operator, although the messages are sent by kyv.
    const auto all = value("agents_tasks");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["taskId"], outcome["taskId"]);
    EXPECT_EQ(all[0]["title"], "ship it");
    EXPECT_EQ(all[0]["description"], "");
    EXPECT_EQ(all[0]["creator"], "operator");
    EXPECT_EQ(all[0]["assignedTeam"], team);
    EXPECT_TRUE(all[0]["assignedTo"].is_null());

    // Without everyone: one message to the team.
    const auto shared = value("kyv_delegate", {{"to", "Ops"}, {"text", "x"}});
    EXPECT_EQ(shared["messages"], 1);
    EXPECT_TRUE(shared["taskId"].is_null());
    // The earlier three messages had agents as recipients, so this counts the new one alone.
    EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE recipient_kind = 'TEAM'"), 1);
}

TEST_F(DelegationCommands, ATeamWithoutActiveMembersAndAnAgentWithEveryone) {
    const std::string empty = create_team("Empty");
    const auto outcome = value(
        "kyv_delegate", {{"to", "Empty"}, {"text", "x"}, {"asTask", true}, {"everyone", true}});
    // Having nobody to write to is no error: the outcome reports 0 messages and the task is still
    // created.
    EXPECT_EQ(outcome["messages"], 0);
    EXPECT_TRUE(outcome["taskId"].is_string());
    EXPECT_EQ(messages(), 0);

    const std::string ada = add_agent("Ada");
    // For a single agent everyone changes nothing: one message is sent, and the task goes to the
    // agent with no team set.
    const auto direct =
        value("kyv_delegate", {{"to", "Ada"}, {"text", "x"}, {"asTask", true}, {"everyone", true}});
    EXPECT_EQ(direct["messages"], 1);
    const auto task = value("agents_tasks_for", {{"agentId", ada}});
    ASSERT_EQ(task.size(), 1u);
    EXPECT_EQ(task[0]["taskId"], direct["taskId"]);
    EXPECT_TRUE(task[0]["assignedTeam"].is_null());
}

TEST_F(DelegationCommands, AFailedTaskLeavesTheMessageQueued) {
    const std::string ada = add_agent("Ada");
    {
        auto conn = connect();
        // The trigger is stored in the database file, so it also stops inserts made on the
        // connections the commands open. Messages are untouched, so only the task step fails.
        ASSERT_TRUE(
            conn.exec_batch("CREATE TRIGGER no_tasks BEFORE INSERT ON agent_tasks "
                            "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    }
    // The message is stored before the task fails and is not rolled back, so each new attempt
    // queues another: 1 after the first, 2 after the second. A caller that retries after this
    // error sends the request twice.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_EQ(delegate("Ada", {{"asTask", true}}), "rejected boom");
        EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE recipient = ?1 AND state = "
                        "'QUEUED'",
                        {ada}),
                  attempt);
    }
    EXPECT_EQ(tasks(), 0);
}

}  // namespace
}  // namespace kyv::collab::commands
