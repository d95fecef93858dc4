/*
 * Exercises the inbox at three levels: filing drafts through a connection, the inbox functions
 * that take a database path, and the same operations called by name with JSON arguments. The tests
 * file notifications, then list, mark or delete them, and check that a kind and source pair is
 * filed once, that listings run newest first and that the first read mark stays. InboxTest keeps
 * one open connection for writing, while its listings are given only the path, so a row must be
 * committed before they can see it. The last test lets eight threads file the same pair over
 * separate connections.
 */
#include "inbox/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/wait.hpp"
#include "inbox/commands.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"

namespace kyv::inbox {
namespace {

using I64 = std::int64_t;

// Member order matters: path and conn are both built from db, so db comes first. Destruction runs
// in reverse, which closes the connection before the database fixture goes away.
class InboxTest : public ::testing::Test {
  protected:
    // Uses now both as the firing time and as the filing time, so callers control the listing
    // order with one number. A failure is thrown because gtest's ASSERT macros cannot be used in a
    // function that returns a value; gtest reports the exception as a test failure.
    Filed put(std::string_view kind, std::string_view source, I64 now,
              std::string_view title = "Stretch") {
        NotificationDraft draft =
            new_notification(std::string(kind), std::string(source), std::string(title));
        draft.fired_at = now;
        auto filed = file(conn, draft, now);
        if (!filed) throw std::runtime_error(filed.error().message);
        return *filed;
    }
    std::vector<Notification> listed(std::optional<I64> limit = std::nullopt) {
        return inbox_list(path, limit).value();
    }

    kyv::testing::SchemaDb db;
    ipc::DbPath path{db.path()};
    db::Connection conn = open(db.path()).value();
};

TEST_F(InboxTest, ListingClampsItsLimitAndPutsTheNewestFirst) {
    {
        // One transaction avoids 600 separate commits. It has to be committed before the listings
        // below, which do not go through conn.
        auto tx = conn.transaction().value();
        for (I64 i = 1; i <= 600; ++i) put(kKindReminder, fmt::format("t{}", i), i);
        ASSERT_TRUE(tx.commit());
    }
    // An absent limit means 100; a given one is clamped to 1 through 500, so -5 becomes 1 and 1000
    // becomes 500. The two extreme values check that the clamping holds over the whole 64-bit
    // range.
    const struct {
        std::optional<I64> limit;
        std::size_t count;
    } cases[] = {
        {std::nullopt, 100},
        {0, 1},
        {-5, 1},
        {1, 1},
        {1000, 500},
        {std::numeric_limits<I64>::min(), 1},
        {std::numeric_limits<I64>::max(), 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "absent");
        const auto list = listed(c.limit);
        ASSERT_EQ(list.size(), c.count);
        // Row i was filed at 600 - i: the default listing runs from 600 down to 501, which shows
        // that the limit cuts off the oldest rows.
        for (std::size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(list[i].created_at, 600 - static_cast<I64>(i));
    }

    // Filed in the same millisecond: the later one first.
    const Filed first = put(kKindReminder, "same-a", 700);
    // Both rows have created_at 700, so the time alone cannot order them and the order of filing
    // has to decide.
    const Filed second = put(kKindReminder, "same-b", 700);
    const auto list = listed(2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].notification_id, second.notification_id);
    EXPECT_EQ(list[1].notification_id, first.notification_id);
}

TEST_F(InboxTest, FilesOncePerKindAndSource) {
    EXPECT_EQ(new_notification("REMINDER", "task-1", "Stretch"),
              (NotificationDraft{.kind = "REMINDER", .source_id = "task-1", .title = "Stretch"}));

    NotificationDraft draft = new_notification("REMINDER", "task-1", "Stretch");
    draft.body = "arms up";
    // The draft's fired_at (5) differs from the filing time passed to file() (10), so the JSON
    // below shows that firedAt comes from the first and createdAt from the second.
    draft.fired_at = 5;
    const Filed first = file(conn, draft, 10).value();
    EXPECT_TRUE(first.newly_filed);

    draft.title = "Changed";
    draft.body = "changed";
    // due_at was unset in the first filing. It must still be null afterwards: a repeat does not
    // even fill in gaps.
    draft.due_at = 1;
    const Filed again = file(conn, draft, 20).value();
    EXPECT_EQ(again.notification_id, first.notification_id);
    EXPECT_FALSE(again.newly_filed);

    // The first filing is what stays, written with every key (null ones too).
    auto list = listed();
    ASSERT_EQ(list.size(), 1u);
    // ordered_json keeps insertion order, so this pins the order of the keys as well as their
    // values. The doubled braces are fmt's escape for single ones.
    EXPECT_EQ(nlohmann::ordered_json(list[0]).dump(),
              fmt::format(R"({{"notificationId":"{}","kind":"REMINDER","sourceId":"task-1",)"
                          R"("title":"Stretch","body":"arms up","dueAt":null,"firedAt":5,)"
                          R"("createdAt":10,"readAt":null}})",
                          first.notification_id));

    // The same source under another kind is another notification.
    const Filed run = put(kKindWorkflowRun, "task-1", 30);
    EXPECT_TRUE(run.newly_filed);
    EXPECT_NE(run.notification_id, first.notification_id);
    EXPECT_EQ(listed().size(), 2u);

    // Deleting frees the pair: filing it again makes a new, unread one.
    ASSERT_TRUE(inbox_mark_read(path, first.notification_id).value());
    // Marked read just before, so that the unread state of the refiled row shows it is a new row
    // and not the old one brought back.
    EXPECT_TRUE(inbox_delete(path, first.notification_id).value());
    EXPECT_FALSE(inbox_delete(path, first.notification_id).value());
    const Filed refiled = put(kKindReminder, "task-1", 40);
    EXPECT_TRUE(refiled.newly_filed);
    EXPECT_NE(refiled.notification_id, first.notification_id);
    list = listed();
    ASSERT_EQ(list.size(), 2u);
    // Filed at 40, it comes before the workflow notification filed at 30.
    EXPECT_EQ(list[0].notification_id, refiled.notification_id);
    EXPECT_EQ(list[0].read_at, std::nullopt);
}

TEST_F(InboxTest, MarksReadOnceAndKeepsTheFirstMark) {
    const Filed a = put(kKindReminder, "a", 1);
    put(kKindReminder, "b", 2);
    put(kKindReminder, "c", 3);
    EXPECT_EQ(inbox_unread(path).value(), 3);

    // Identifiers match exactly, letter case included.
    const std::string upper = text::to_ascii_upper(a.notification_id);
    // An id made only of digits would equal its upper-case form, and the next check would then
    // prove nothing.
    ASSERT_NE(upper, a.notification_id);
    EXPECT_FALSE(inbox_mark_read(path, upper).value());

    ASSERT_TRUE(inbox_mark_read(path, a.notification_id).value());
    // The listing is newest first, so back() is "a", filed at 1.
    const std::optional<I64> read_at = listed().back().read_at;
    ASSERT_TRUE(read_at);
    // A second mark now would stamp a later time.
    kyv::testing::wait_until([&] { return util::now_ms() > *read_at; }, "the clock to move on");
    EXPECT_FALSE(inbox_mark_read(path, a.notification_id).value());
    EXPECT_EQ(listed().back().read_at, read_at);
    EXPECT_EQ(inbox_unread(path).value(), 2);

    // Counts only the rows it changes: "b" and "c", not "a", which already has a mark.
    EXPECT_EQ(inbox_mark_all_read(path).value(), 2);
    const auto list = listed();
    // Index 2 is "a", whose earlier mark survives. The other two must share one timestamp, so the
    // whole batch is stamped with a single time.
    EXPECT_EQ(list[2].read_at, read_at);
    ASSERT_TRUE(list[0].read_at);
    EXPECT_EQ(list[0].read_at, list[1].read_at);
    EXPECT_EQ(inbox_mark_all_read(path).value(), 0);
    EXPECT_EQ(inbox_unread(path).value(), 0);
}

TEST(InboxCommands, ADatabaseWithoutTheTableAnswersAsAnEmptyInbox) {
    kyv::testing::SchemaDb db;
    const ipc::DbPath path{db.path()};
    EXPECT_EQ(inbox_list(path, std::nullopt).value().size(), 0u);
    EXPECT_EQ(inbox_unread(path).value(), 0);
    // An id that matches no row is answered with false, not with an error.
    EXPECT_FALSE(inbox_mark_read(path, "nope").value());
    EXPECT_EQ(inbox_mark_all_read(path).value(), 0);
    EXPECT_FALSE(inbox_delete(path, "nope").value());
}

TEST(InboxCommands, AnswerTheFrontEndInJson) {
    kyv::testing::SchemaDb db;
    kyv::testing::CommandHarness harness;
    // The commands take no path argument; they find the database through this managed value, so it
    // has to be registered before the first call.
    harness.handle().manage(ipc::DbPath{db.path()});
    const auto call = [&](std::string command, nlohmann::json args) {
        return kyv::testing::show(harness.call(std::move(command), std::move(args)));
    };
    EXPECT_EQ(call("inbox_list", {{"limit", nullptr}}), "resolved []");

    auto conn = open(db.path()).value();
    NotificationDraft draft = new_notification("REMINDER", "t1", "Stretch");
    draft.due_at = 7;
    draft.fired_at = 8;
    const Filed filed = file(conn, draft, 9).value();
    // Here limit is left out, while the call above sent it as null; both are accepted. The body
    // was never set in the draft and comes back as an empty string, not null.
    EXPECT_EQ(call("inbox_list", nlohmann::json::object()),
              fmt::format(R"(resolved [{{"notificationId":"{}","kind":"REMINDER",)"
                          R"("sourceId":"t1","title":"Stretch","body":"","dueAt":7,"firedAt":8,)"
                          R"("createdAt":9,"readAt":null}}])",
                          filed.notification_id));
    EXPECT_EQ(call("inbox_unread", nlohmann::json::object()), "resolved 1");
    EXPECT_EQ(call("inbox_mark_read", {{"notificationId", filed.notification_id}}),
              "resolved true");
    // Zero, because the only notification was marked read by the call just before.
    EXPECT_EQ(call("inbox_mark_all_read", nlohmann::json::object()), "resolved 0");
    EXPECT_EQ(call("inbox_delete", {{"notificationId", filed.notification_id}}), "resolved true");

    // Refused before the body runs: nothing is created or changed.
    for (const auto& [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"inbox_list", {{"limit", "5"}}},
             {"inbox_list", {{"limit", 1.5}}},
             {"inbox_mark_read", nlohmann::json::object()},
             {"inbox_delete", {{"notificationId", 3}}},
         }) {
        SCOPED_TRACE(command + " " + args.dump());
        EXPECT_TRUE(call(command, args).starts_with("rejected ")) << call(command, args);
    }
}

TEST(InboxCommands, ReplyWithTheDatabasesText) {
    kyv::testing::TempDb db;
    // These bytes lack SQLite's file header. The reply is SQLite's bare text, without the prefix
    // that a reminder delivery puts before it.
    kyv::testing::write_file(db.path(), std::string(4096, 'z'));
    const ipc::DbPath path{db.path()};
    EXPECT_EQ(inbox_list(path, 5).error(), "file is not a database");
    EXPECT_EQ(inbox_mark_all_read(path).error(), "file is not a database");
}

TEST_F(InboxTest, ConcurrentFilingsOfOnePairMakeOneNotification) {
    constexpr int kThreads = 8;
    // Sized up front so that each thread writes only to its own slot and no lock is needed.
    std::vector<std::optional<Filed>> results(kThreads);
    std::vector<std::string> errors(kThreads);
    std::atomic<int> ready = 0;
    {
        // The inner scope ends by joining the threads, since a jthread joins in its destructor.
        // The results may be read only after that.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                auto own = open(db.path());
                if (!own) {
                    errors[i] = own.error();
                    return;
                }
                NotificationDraft draft =
                    new_notification("REMINDER", "shared", fmt::format("from {}", i));
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                auto filed = file(*own, draft, i);
                if (filed)
                    results[i] = *filed;
                else
                    errors[i] = filed.error().message;
            });
        }
    }
    int newly = 0;
    std::set<std::string> ids;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(results[i]) << errors[i];
        ids.insert(results[i]->notification_id);
        newly += results[i]->newly_filed ? 1 : 0;
    }
    // All eight calls succeed and name the same row, but just one reports having made it; the
    // losers get the winner's id.
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(newly, 1);
    EXPECT_EQ(listed().size(), 1u);
}

}  // namespace
}  // namespace kyv::inbox
