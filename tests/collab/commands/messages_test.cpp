// The message commands through the dispatcher: sending with the cleaned
// content and the command's own reading of the kind, to one agent, to a team
// or to each of its active members, and reading threads and conversations.
#include "collab/commands/messages.hpp"

#include <filesystem>

#include "collab/commands/collab_fixture.hpp"

namespace kyv::collab::commands {
namespace {

using kyv::collab::MessageKind;
using nlohmann::json;
using nlohmann::ordered_json;

// The helper returns the list of stored messages as the command gave it, so tests index into it
// and check its size. Commands run through the base fixture on a database, so what one send stores
// is there for the next in the same test.
class MessageCommands : public kyv::testing::CollabCommands {
  protected:
    // Defaults go in by key presence, so an explicit null or blank value given by a test reaches
    // the command as it is. The arguments are taken by value, and the caller's object stays
    // unchanged.
    ordered_json send(json args) {
        if (!args.contains("from")) args["from"] = "ada";
        if (!args.contains("content")) args["content"] = "hello";
        return value("agents_send_message", std::move(args));
    }
};

// Case and surrounding spaces both count: "answer" and " STATUS" fall back to Request just as a
// missing word does, without an error.
TEST(ReadKind, ExactWordsOrRequest) {
    const struct {
        std::optional<std::string> word;
        MessageKind kind;
    } cases[] = {
        {std::nullopt, MessageKind::Request},
        {"ANSWER", MessageKind::Answer},
        {"answer", MessageKind::Request},
        {"Question", MessageKind::Request},
        {"QUESTION", MessageKind::Question},
        {"DISAGREEMENT", MessageKind::Disagreement},
        {" STATUS", MessageKind::Request},
        {"", MessageKind::Request},
        {"NOTIFICATION", MessageKind::Notification},
        {"nonsense", MessageKind::Request},
    };
    // The label "(none)" tells the row without a word from the row with an empty one when a case
    // fails.
    for (const auto& c : cases) EXPECT_EQ(read_kind(c.word), c.kind) << c.word.value_or("(none)");
}

TEST_F(MessageCommands, ABlankContentIsRefusedBeforeTheDatabaseIsOpened) {
    // The rejection speaks of the content although the call has no database, which pins the order:
    // content is checked first.
    EXPECT_EQ(call_without_database("agents_send_message",
                                    {{"from", "a"}, {"to", "b"}, {"content", " \n \t"}}),
              "rejected a message needs something to say");
}

TEST_F(MessageCommands, SendStoresTheCleanedContentWithTheKindAsNamed) {
    // The stray spaces show what is cleaned: the content is trimmed, while sender and recipient
    // are stored exactly as given.
    const auto sent =
        send({{"from", " ada"}, {"to", "bo "}, {"content", "  hi there \n"}, {"kind", "ANSWER"}});
    ASSERT_EQ(sent.size(), 1u);
    const auto& m = sent[0];
    // Comparing vectors fixes the order of the keys as well as their names.
    EXPECT_EQ(kyv::testing::keys_of(m),
              (std::vector<std::string>{"messageId", "threadId", "correlationId", "sender",
                                        "recipient", "recipientKind", "kind", "priority", "content",
                                        "state", "attempts", "createdAt", "deliveredAt",
                                        "acknowledgedAt", "expiresAt", "failure"}));
    EXPECT_EQ(m["sender"], " ada");
    EXPECT_EQ(m["recipient"], "bo ");
    EXPECT_EQ(m["recipientKind"], "AGENT");
    EXPECT_EQ(m["kind"], "ANSWER");
    EXPECT_EQ(m["priority"], "NORMAL");
    EXPECT_EQ(m["content"], "hi there");
    EXPECT_EQ(m["state"], "QUEUED");
    // A message sent without a thread starts one, under an id that is not its own.
    EXPECT_NE(m["threadId"], m["messageId"]);
    EXPECT_TRUE(m["correlationId"].is_null());
    EXPECT_TRUE(m["expiresAt"].is_null());

    // A misspelt kind and an explicit null both store REQUEST; neither refuses the message.
    EXPECT_EQ(send({{"to", "bo"}, {"kind", "answer"}})[0]["kind"], "REQUEST");
    EXPECT_EQ(send({{"to", "bo"}, {"kind", nullptr}})[0]["kind"], "REQUEST");
    // 4001 characters: the first 4000 (a three-byte letter last) are kept.
    const std::string content = std::string(3999, 'x') + "€" + "y";
    // The limit counts characters, not bytes: 3999 letters and the euro sign make 4000 characters
    // but 4002 bytes. A cut at 4000 bytes would split the sign.
    EXPECT_EQ(send({{"to", "bo"}, {"content", content}})[0]["content"],
              std::string(3999, 'x') + "€");
}

TEST_F(MessageCommands, ToATeamOrToEachOfItsActiveMembers) {
    const std::string team = value("teams_create", {{"name", "Ops"}})["teamId"];
    const std::string bo = add_agent("Bo");
    const std::string cy = add_agent("Cy");
    const std::string di = add_agent("Di");
    // Joining as Cy, Di, Bo differs from the creation order Bo, Cy, Di, so the recipients checked
    // below can come only from the joining order.
    for (const auto& id : {cy, di, bo})
        ASSERT_EQ(call("teams_add_member", {{"teamId", team}, {"agentId", id}}), "resolved null");
    // Di joined between the other two, so leaving Di out must not disturb their order.
    archive_agent(di);

    // Without toTeam, everyone changes nothing: one message to `to` as an agent.
    auto one = send({{"to", team}, {"everyone", true}, {"toTeam", nullptr}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["recipientKind"], "AGENT");

    auto shared = send({{"to", team}, {"toTeam", true}, {"everyone", false}});
    ASSERT_EQ(shared.size(), 1u);
    // One row addressed to the team itself stands for all members; no copies are made.
    EXPECT_EQ(shared[0]["recipient"], team);
    EXPECT_EQ(shared[0]["recipientKind"], "TEAM");

    // One copy per active member, in the order they joined, in one thread.
    auto copies = send({{"to", team}, {"toTeam", true}, {"everyone", true}});
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0]["recipient"], cy);
    EXPECT_EQ(copies[1]["recipient"], bo);
    for (const auto& copy : copies) {
        EXPECT_EQ(copy["recipientKind"], "AGENT");
        EXPECT_EQ(copy["threadId"], copies[0]["threadId"]);
    }
    // Reading the thread back gives the same messages in the same order as the reply to the send.
    EXPECT_EQ(value("agents_thread", {{"threadId", copies[0]["threadId"]}}), copies);

    // No active member (all archived, or no such team): nothing at all.
    archive_agent(bo);
    archive_agent(cy);
    // Counted before the two sends, since an empty reply alone would not show that no row was
    // stored.
    const std::int64_t stored = count("SELECT count(*) FROM agent_messages");
    EXPECT_EQ(send({{"to", team}, {"toTeam", true}, {"everyone", true}}), ordered_json::array());
    EXPECT_EQ(send({{"to", "nope"}, {"toTeam", true}, {"everyone", true}}), ordered_json::array());
    EXPECT_EQ(count("SELECT count(*) FROM agent_messages"), stored);
    // The shared message goes to an unknown team all the same.
    EXPECT_EQ(send({{"to", "nope"}, {"toTeam", true}}).size(), 1u);
}

TEST_F(MessageCommands, ThreadsAndConversations) {
    // An unknown thread is an empty list, not a rejection.
    EXPECT_EQ(call("agents_thread", {{"threadId", "nope"}}), "resolved []");
    send({{"from", "ada"}, {"to", "bo"}, {"content", "1"}});
    send({{"from", "bo"}, {"to", "ada"}, {"content", "2"}});
    // Ada's message to Cy sits between two for Bo, so the conversation must skip it and still pick
    // up the one after it.
    send({{"from", "ada"}, {"to", "cy"}, {"content", "3"}});
    send({{"from", "ada"}, {"to", "bo"}, {"content", "4"}});

    const std::string ab = call("agents_conversation", {{"agentA", "ada"}, {"agentB", "bo"}});
    // The pair has no direction: swapping the two agents gives the same reply, text for text.
    EXPECT_EQ(call("agents_conversation", {{"agentA", "bo"}, {"agentB", "ada"}}), ab);
    const auto list = value("agents_conversation", {{"agentA", "ada"}, {"agentB", "bo"}});
    // Messages of both directions are merged in sending order: 1, 2 and 4.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["content"], "1");
    EXPECT_EQ(list[1]["content"], "2");
    EXPECT_EQ(list[2]["content"], "4");
}

}  // namespace
}  // namespace kyv::collab::commands
