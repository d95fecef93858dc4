// The task commands through the dispatcher: assigning with the title,
// description, addressees and creator as the operator gives them, listing,
// and closing out with every refusal of the close in its order.
#include "collab/commands/tasks.hpp"

#include <filesystem>

#include "collab/commands/collab_fixture.hpp"

namespace kyv::collab::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Both helpers go through the dispatcher but hand back different things. assign gives the parsed
// task, so it suits calls that must succeed. close gives the raw "resolved ..." or "rejected ..."
// text, so a refusal can be compared word for word.
class TaskCommands : public kyv::testing::CollabCommands {
  protected:
    ordered_json assign(json args) { return value("agents_assign_task", std::move(args)); }
    // A null note is left out of the args instead of being sent as null, so such a case tests the
    // missing key. A blank note such as " " is still sent.
    std::string close(const std::string& id, const std::string& outcome, json note = nullptr) {
        json args{{"taskId", id}, {"outcome", outcome}};
        if (!note.is_null()) args["note"] = note;
        return call("tasks_close", args);
    }
};

// U+3000 is the ideographic space, so the title counts as blank only if Unicode whitespace is
// trimmed along with the space and the tab.
TEST_F(TaskCommands, ABlankTitleIsRefusedBeforeTheDatabaseIsOpened) {
    EXPECT_EQ(
        call_without_database("agents_assign_task", {{"title", " \t \u3000"}, {"agentId", "x"}}),
        "rejected a task needs a title");
}

TEST_F(TaskCommands, AssignCleansTextsAndKeepsIdentifiersAsSent) {
    // The title and description lose their outer whitespace, while agentId keeps its own because
    // it is matched as a key. A teamId of nothing but whitespace counts as no team and reads back
    // as null.
    const auto task = assign({{"title", "  Write the report \n"},
                              {"description", " by Friday "},
                              {"agentId", "  x "},
                              {"teamId", " \t "}});
    // The names are compared as a list, so the order of the fields is checked as well as their
    // presence.
    EXPECT_EQ(kyv::testing::keys_of(task),
              (std::vector<std::string>{"taskId", "parentId", "title", "description", "creator",
                                        "assignedTo", "assignedTeam", "assignee", "state",
                                        "priority", "attempts", "dependsOn", "createdAt",
                                        "startedAt", "completedAt", "result", "failure"}));
    EXPECT_EQ(task["title"], "Write the report");
    EXPECT_EQ(task["description"], "by Friday");
    EXPECT_EQ(task["creator"], "operator");
    EXPECT_EQ(task["assignedTo"], "  x ");
    EXPECT_TRUE(task["assignedTeam"].is_null());
    EXPECT_EQ(task["state"], "PENDING");
    EXPECT_EQ(task["priority"], "NORMAL");
    EXPECT_TRUE(task["parentId"].is_null());
    EXPECT_EQ(task["dependsOn"], ordered_json::array());

    // The creator falls back to "operator" only when the key is missing, as in the first task; an
    // empty one is kept as sent. A null description is stored as empty text.
    const auto other = assign({{"title", "t"},
                               {"agentId", "   "},
                               {"teamId", "team-1"},
                               {"creator", ""},
                               {"description", nullptr}});
    EXPECT_TRUE(other["assignedTo"].is_null());
    EXPECT_EQ(other["assignedTeam"], "team-1");
    EXPECT_EQ(other["creator"], "");
    EXPECT_EQ(other["description"], "");

    // 4000 characters kept, the two-byte letter at the cut whole.
    const auto long_one =
        assign({{"title", std::string(3999, 'a') + "é" + std::string(1001, 'b')}});
    // The title sent has 3999 + 1 + 1001 = 5001 characters. The 4000 kept take 4001 bytes in
    // UTF-8, so a cut counted in bytes would split the last letter.
    EXPECT_EQ(long_one["title"], std::string(3999, 'a') + "é");

    // Listed oldest first; for one agent, only what is directed at it.
    const auto all = value("agents_tasks");
    // This has to stop the test on a mismatch, since indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], task);
    EXPECT_EQ(all[2], long_one);
    EXPECT_EQ(value("agents_tasks_for", {{"agentId", "  x "}}), ordered_json::array({task}));
    EXPECT_EQ(call("agents_tasks_for", {{"agentId", "x"}}), "resolved []");
}

TEST_F(TaskCommands, CloseRecordsTheOperatorsVerdict) {
    const std::string ada = add_agent("Ada");
    const std::string done = assign({{"title", "a"}, {"agentId", ada}})["taskId"];
    // No note is sent: DONE is accepted without one and leaves the result null, whereas FAILED
    // insists on one.
    const auto closed = value("tasks_close", {{"taskId", done}, {"outcome", "DONE"}});
    EXPECT_EQ(closed["state"], "DONE");
    EXPECT_TRUE(closed["result"].is_null());
    EXPECT_EQ(closed["assignee"], "operator");
    EXPECT_TRUE(closed["completedAt"].is_number_integer());
    // Closed by the operator: now the operator's, as its holder.
    EXPECT_EQ(value("agents_tasks_for", {{"agentId", "operator"}}).size(), 1u);

    const std::string failed = assign({{"title", "b"}})["taskId"];
    const auto failure =
        value("tasks_close", {{"taskId", failed}, {"outcome", "FAILED"}, {"note", "  broke \n"}});
    // The outcome chooses where the trimmed note goes: into failure here, into result for a task
    // closed as DONE.
    EXPECT_EQ(failure["state"], "FAILED");
    EXPECT_EQ(failure["failure"], "broke");
    EXPECT_TRUE(failure["result"].is_null());
}

// Two tasks are closed first and two stay pending, so the counts at the end can show that no
// refusal changed a row.
TEST_F(TaskCommands, CloseRefusalsInTheirOrder) {
    const std::string open = assign({{"title", "open"}})["taskId"];
    const std::string done = assign({{"title", "done"}})["taskId"];
    const std::string failed = assign({{"title", "failed"}})["taskId"];
    const std::string scheduled = assign({{"title", "s"}, {"agentId", "scheduler"}})["taskId"];
    ASSERT_TRUE(close(done, "DONE", "ok").starts_with("resolved "));
    ASSERT_TRUE(close(failed, "FAILED", "no").starts_with("resolved "));

    const struct {
        std::string task, outcome;
        json note;
        std::string answer;
    } cases[] = {
        {"nope", "DONE", nullptr, "rejected there is no task nope"},
        // An ending that is already recorded comes before the blank note.
        {done, "FAILED", " ",
         "rejected " + done + " is already DONE — its outcome is recorded and cannot be replaced"},
        {failed, "DONE", "again",
         "rejected " + failed +
             " is already FAILED — its outcome is recorded and cannot be replaced"},
        {open, "FAILED", " \t", "rejected a failure has to say what went wrong"},
        {open, "FAILED", nullptr, "rejected a failure has to say what went wrong"},
        {scheduled, "DONE", nullptr,
         "rejected " + scheduled +
             " is directed at \"scheduler\", which is not an agent — whatever runs that work "
             "records its own outcome"},
        {open, "done", nullptr,
         "rejected invalid args `outcome` for command `tasks_close`: unknown variant `done`, "
         "expected `DONE` or `FAILED`"},
    };
    // The cases share their tasks, so each refusal must leave its task alone. If the first blank
    // note had closed the open task, the next case would be told that it is already FAILED.
    for (const auto& c : cases) {
        EXPECT_EQ(close(c.task, c.outcome, c.note), c.answer) << c.task << " " << c.outcome;
    }
    // The two are the open task and the scheduled one. The next count shows that the note "ok"
    // survived the refused attempt to close that task again.
    EXPECT_EQ(count("SELECT count(*) FROM agent_tasks WHERE state = 'PENDING'"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM agent_tasks WHERE result = 'ok' AND state = 'DONE'"), 1);
}

}  // namespace
}  // namespace kyv::collab::commands
