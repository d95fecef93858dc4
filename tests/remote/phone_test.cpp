// The phone page's request protocol as Kyv answers it for one device: the
// frames each of the page's frames gets, the versions of the events, the
// refusals and their order, a request's one terminal event, the settled
// history's bounds, and the words of a request that cannot run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.hpp"
#include "remote/phone.hpp"

namespace kyv::remote::phone {
namespace {

// Each frame in these tests is handled at this one instant. It comes back as a task's createdAt,
// and since it never moves, whole frames can be compared as strings. Growing and settling take no
// time argument, so createdAt stays that of the Submit.
constexpr std::int64_t kPhoneNow = 1'700'000'000'000;

// The frames of `answer`, in order.
std::vector<std::string> phone_frames(const Device::Answer& answer) {
    std::vector<std::string> frames;
    for (const auto& said : answer.said) frames.push_back(said.frame);
    return frames;
}

// Builds a task's JSON by joining strings in the order the device writes its keys, because the
// callers compare text and not parsed values. Nothing is escaped here: `text` and `message` must
// hold no quotes, backslashes or control characters. It has no "cut" mark either, so it fits uncut
// answers alone.
std::string phone_task(std::string_view text, std::string_view state, std::string_view message) {
    return std::string(R"({"rawInput":")") + std::string(text) + R"(","state":")" +
           std::string(state) + R"(","response":{"voiced":false,"message":")" +
           std::string(message) + R"("},"createdAt":)" + std::to_string(kPhoneNow) + "}";
}

// A device that had its Snapshot on connection 1.
Device synced_device() {
    // A new device is at version 0, so a Resync that last saw 0 is not ahead of it and gets the
    // Snapshot without a reset. Connection 1 then counts as synced. Without this step the first
    // frame of a test would be answered with ResyncRequired and a Snapshot ahead of its own
    // answer.
    Device device;
    (void)device.frame(1, R"({"p":1,"t":"Resync","lastSeenVersion":0})", kPhoneNow);
    return device;
}

// Submits on connection 1, the one synced_device() synced. The frame is dumped by the JSON library
// and not joined by hand, so `text` may hold quotes or newlines. While a request is live the
// answer is a Busy refusal, so a test that submits several must settle each before the next.
Device::Answer phone_submit(Device& device, std::string_view text, std::string_view id = "r1") {
    const nlohmann::json frame = {{"p", 1}, {"t", "Submit"}, {"requestId", id}, {"text", text}};
    return device.frame(1, frame.dump(), kPhoneNow);
}

// A lastSeenVersion of 3 is ahead of a device at 0, so the page's state cannot have come from this
// device: the Error tells it so before the Snapshot. A version that is absent or is a string is
// treated the same way and not ignored as an unknown frame.
TEST(PhoneProtocol, ResyncIsAnsweredWithTheSnapshotAndAVersionFromElsewhereIsResetFirst) {
    constexpr std::string_view kEmpty =
        R"({"p":1,"t":"Snapshot","snapshot":{"version":0,"request":null,"lastSettled":null,"settledHistory":[]}})";
    constexpr std::string_view kReset = R"({"p":1,"t":"Error","code":"ResyncRequired"})";
    const struct {
        std::string_view frame;
        std::vector<std::string_view> answer;
    } cases[] = {
        {R"({"p":1,"t":"Resync","lastSeenVersion":0})", {kEmpty}},
        {R"({"p":1,"t":"Resync","lastSeenVersion":3})", {kReset, kEmpty}},
        {R"({"p":1,"t":"Resync"})", {kReset, kEmpty}},
        {R"({"p":1,"t":"Resync","lastSeenVersion":"0"})", {kReset, kEmpty}},
    };
    // A new device for each case, since a connection that had its Snapshot would no longer be in
    // the same state for the next one.
    for (const auto& c : cases) {
        Device device;
        const auto answer = device.frame(1, c.frame, kPhoneNow);
        EXPECT_EQ(phone_frames(answer), std::vector<std::string>(c.answer.begin(), c.answer.end()))
            << c.frame;
        EXPECT_FALSE(answer.start);
    }
}

// The text is trimmed before it is stored, so both the live text and rawInput read "Hi there". The
// Ack carries no version and uses none up: the two events after it are versions 1 and 2.
TEST(PhoneProtocol, AnAcceptedSubmitIsAckedThenCreatedAndWorkingOneVersionApart) {
    Device device = synced_device();
    const auto answer = phone_submit(device, "  Hi there ");
    EXPECT_TRUE(answer.start);
    EXPECT_TRUE(device.live());
    EXPECT_EQ(device.live_text(), "Hi there");
    EXPECT_EQ(
        phone_frames(answer),
        (std::vector<std::string>{
            R"({"p":1,"t":"Ack","accepted":true})",
            R"({"p":1,"t":"Event","version":1,"event":{"kind":"TaskCreated","requestId":"r1","task":null}})",
            R"({"p":1,"t":"Event","version":2,"event":{"kind":"TaskWorking","requestId":"r1","task":)" +
                phone_task("Hi there", "EXECUTING", "") + "}}",
        }));
    // The events, and only they, are told to the desktop too.
    ASSERT_EQ(answer.said.size(), 3u);
    // An Ack concerns the connection that submitted alone, so it has a frame and no event for the
    // desktop.
    EXPECT_FALSE(answer.said[0].event);
    ASSERT_TRUE(answer.said[2].event);
    // The desktop's event is the frame without "p" and "t". The dump has "version" before "event",
    // so the value must keep its keys in insertion order; sorted keys would turn them round and
    // fail this.
    EXPECT_EQ(answer.said[2].event->dump(),
              R"({"version":2,"event":{"kind":"TaskWorking","requestId":"r1","task":)" +
                  phone_task("Hi there", "EXECUTING", "") + "}}");
}

// The order shows where a submit breaks two rules at once. Empty text without a requestId is
// Malformed on an idle device, yet Busy on one with a live request, so the Busy check comes before
// the fields are looked at.
TEST(PhoneProtocol, ASubmitIsRefusedBusyThenMalformedThenTooLong) {
    // The limit counts characters, after trimming. `longest` with two spaces on each side is
    // accepted and with one more "a" is TooLong. `wide` has as many characters but twice the
    // bytes, as "é" is two in UTF-8, and is accepted too; a limit in bytes would refuse it.
    const std::string longest(kSubmitChars, 'a');
    std::string wide;
    for (std::size_t i = 0; i < kSubmitChars; ++i) wide += "é";
    const struct {
        nlohmann::json submit;
        bool busy;  // a request is live already
        std::string_view reason;
    } cases[] = {
        {{{"requestId", "r2"}, {"text", "x"}}, true, "Busy"},
        {{{"text", ""}}, true, "Busy"},
        {{{"text", "x"}}, false, "Malformed"},
        {{{"requestId", ""}, {"text", "x"}}, false, "Malformed"},
        {{{"requestId", 7}, {"text", "x"}}, false, "Malformed"},
        {{{"requestId", "r2"}, {"text", " \n\t "}}, false, "Malformed"},
        {{{"requestId", "r2"}, {"text", 5}}, false, "Malformed"},
        {{{"requestId", "r2"}}, false, "Malformed"},
        {{{"requestId", "r2"}, {"text", longest + "a"}}, false, "TooLong"},
        {{{"requestId", "r2"}, {"text", wide + "é"}}, false, "TooLong"},
        {{{"requestId", "r2"}, {"text", "  " + longest + "  "}}, false, ""},
        {{{"requestId", "r2"}, {"text", wide}}, false, ""},
    };
    for (const auto& c : cases) {
        Device device = synced_device();
        // Makes "r1" live, so that the submit under test meets a busy device.
        if (c.busy) (void)phone_submit(device, "first");
        nlohmann::json frame = {{"p", 1}, {"t", "Submit"}};
        // Lays the case's fields over the bare frame. A case that leaves out requestId or text
        // thus sends a frame without that key, not one with an empty value.
        frame.update(c.submit);
        const auto answer = device.frame(1, frame.dump(), kPhoneNow);
        const std::string ack = c.reason.empty()
                                    ? R"({"p":1,"t":"Ack","accepted":true})"
                                    : R"({"p":1,"t":"Ack","accepted":false,"reason":")" +
                                          std::string(c.reason) + R"("})";
        // Fatal, because the next check reads the first frame and an empty answer has none.
        ASSERT_FALSE(answer.said.empty()) << frame.dump().substr(0, 80);
        EXPECT_EQ(answer.said[0].frame, ack) << frame.dump().substr(0, 80);
        EXPECT_EQ(answer.start, c.reason.empty()) << frame.dump().substr(0, 80);
        if (!c.reason.empty()) {
            // A refusal is the Ack alone: no TaskCreated follows, so no version is used and the
            // desktop hears nothing.
            EXPECT_EQ(answer.said.size(), 1u);
        }
    }
}

// Silence is the answer to whatever cannot be read as a known frame of protocol 1: text that is
// not JSON, JSON that is not an object, "p" missing or 2, an unknown "t". The frame with "t" twice
// is dropped whole. Were either value taken, a Snapshot or an Ack would come back. A Cancel with
// no live request is silent as well.
TEST(PhoneProtocol, FramesItDoesNotKnowAreNotAnswered) {
    Device device = synced_device();
    for (std::string_view frame : {
             R"(not json)",
             R"([1,2])",
             R"({"t":"Resync","lastSeenVersion":0})",
             R"({"p":2,"t":"Resync","lastSeenVersion":0})",
             R"({"p":1,"t":"Resync","t":"Submit","requestId":"r","text":"x"})",
             R"({"p":1,"t":"Answer","requestId":"r1","promptId":"q","answer":"yes"})",
             R"({"p":1,"t":"Approve","requestId":"r1","promptId":"q","approved":true})",
             R"({"p":1,"t":"Hello"})",
             R"({"p":1,"t":"Cancel","requestId":"r9"})",
         }) {
        const auto answer = device.frame(1, frame, kPhoneNow);
        EXPECT_TRUE(answer.said.empty()) << frame;
        EXPECT_FALSE(answer.start || answer.stop) << frame;
    }
}

// Being synced belongs to a connection, not to the device: connection 1 had its Snapshot,
// connection 2 did not. Its Submit is still carried out after the catch-up, which makes five
// frames: Error, Snapshot, Ack, TaskCreated and TaskWorking.
TEST(PhoneProtocol, AConnectionWithoutItsSnapshotGetsOneBeforeAnythingElse) {
    Device device = synced_device();
    const auto answer =
        device.frame(2, R"({"p":1,"t":"Submit","requestId":"r1","text":"hi"})", kPhoneNow);
    const auto frames = phone_frames(answer);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0], R"({"p":1,"t":"Error","code":"ResyncRequired"})");
    // Version 0 shows that the Snapshot is taken before the Submit is applied. The page then gets
    // versions 1 and 2 as events and applies them once.
    EXPECT_TRUE(frames[1].starts_with(R"({"p":1,"t":"Snapshot","snapshot":{"version":0,)"));
    EXPECT_EQ(frames[2], R"({"p":1,"t":"Ack","accepted":true})");
    // Once synced, the connection is answered plainly.
    EXPECT_TRUE(device.frame(2, R"({"p":1,"t":"Hello"})", kPhoneNow).said.empty());
}

// A Cancel does not end the request by itself. It sets `stop` for the caller and marks the device
// as stopping, with no frame said; the terminal event comes later, from settle(). An id other than
// the live one changes nothing, so a late Cancel for an older request cannot stop the current one.
TEST(PhoneProtocol, CancelStopsTheLiveRequestOfThatIdOnly) {
    Device device = synced_device();
    (void)phone_submit(device, "hi");
    auto other = device.frame(1, R"({"p":1,"t":"Cancel","requestId":"r2"})", kPhoneNow);
    EXPECT_FALSE(other.stop);
    EXPECT_FALSE(device.stopping());
    auto cancel = device.frame(1, R"({"p":1,"t":"Cancel","requestId":"r1"})", kPhoneNow);
    EXPECT_TRUE(cancel.stop);
    EXPECT_TRUE(cancel.said.empty());
    EXPECT_TRUE(device.stopping());
}

// Follows one request through its versions: 1 and 2 at the Submit, 3 for the text grown so far, 4
// for the terminal event.
TEST(PhoneProtocol, ARequestWorksThenSettlesOnceAndIsKeptForTheNextConnection) {
    Device device = synced_device();
    (void)phone_submit(device, "hi");
    device.grew("Hel");
    device.grew("lo");
    // Two growths make one event. grew() appends and says nothing; working() then reports the
    // whole text so far, "Hello", under a single new version.
    const auto working = device.working();
    ASSERT_TRUE(working);
    EXPECT_EQ(
        working->frame,
        R"({"p":1,"t":"Event","version":3,"event":{"kind":"TaskWorking","requestId":"r1","task":)" +
            phone_task("hi", "EXECUTING", "Hello") + "}}");

    // A cancelled turn keeps the answer so far; the one terminal event.
    const auto ended = device.settle(Ending::Cancelled);
    ASSERT_TRUE(ended);
    // A history entry holds what the terminal event holds, but it starts with requestId and names
    // the ending "event" where the event says "kind".
    const std::string settled = R"({"requestId":"r1","event":"CANCELLED","task":)" +
                                phone_task("hi", "CANCELLED", "Hello") + "}";
    EXPECT_EQ(
        ended->frame,
        R"({"p":1,"t":"Event","version":4,"event":{"kind":"CANCELLED","requestId":"r1","task":)" +
            phone_task("hi", "CANCELLED", "Hello") + "}}");
    EXPECT_FALSE(device.live());
    // The first ending wins. A second settle() gives nothing, though its ending and message
    // differ, and it uses no version: the Resync below at version 4 gets no reset. working() has
    // nothing to report either once the request is settled.
    EXPECT_FALSE(device.settle(Ending::Failed, "late"));
    EXPECT_FALSE(device.working());

    // A phone that comes back on another connection continues at version 4;
    // the last settled is named, and carried in the history.
    const auto back = device.frame(9, R"({"p":1,"t":"Resync","lastSeenVersion":4})", kPhoneNow);
    EXPECT_EQ(phone_frames(back),
              std::vector<std::string>{
                  R"({"p":1,"t":"Snapshot","snapshot":{"version":4,"request":null,"lastSettled":{"requestId":"r1","event":"CANCELLED"},"settledHistory":[)" +
                  settled + "]}}"});

    // The next request, running, is in the snapshot as the page reads one.
    (void)device.frame(9, R"({"p":1,"t":"Submit","requestId":"r2","text":"again"})", kPhoneNow);
    // The live request appears under "request" with an empty answer and no prompts, while the
    // settled one stays in the history.
    EXPECT_EQ(device.snapshot()["request"].dump(),
              R"({"requestId":"r2","settled":false,"cancellable":true,"task":)" +
                  phone_task("again", "EXECUTING", "") + R"(,"prompts":[]})");
    // A message given to settle() becomes the answer in the terminal event. The Cancelled ending
    // above gave none, and so kept the text grown so far.
    const auto failed = device.settle(Ending::Failed, "Kyv could not answer: down");
    ASSERT_TRUE(failed && failed->event);
    EXPECT_EQ((*failed->event)["event"]["task"]["response"]["message"],
              "Kyv could not answer: down");
    EXPECT_EQ(device.snapshot()["settledHistory"].size(), 2u);
}

// Two bounds hold together, a count and a size in bytes, and both drop the oldest first. Seventeen
// requests, r0 to r16, are one more than the count allows, so r0 goes and r1 is at the front.
TEST(PhoneProtocol, TheHistoryKeepsTheLastSixteenAndNoMoreThanItsBytes) {
    Device device = synced_device();
    for (int i = 0; i < 17; ++i) {
        (void)phone_submit(device, "n" + std::to_string(i), "r" + std::to_string(i));
        (void)device.settle(Ending::Responded, "ok");
    }
    auto history = device.snapshot()["settledHistory"];
    ASSERT_EQ(history.size(), kHistoryKeep);
    EXPECT_EQ(history.front()["requestId"], "r1");
    EXPECT_EQ(history.back()["requestId"], "r16");

    // Five answers of 1 MiB reach the bound in bytes long before the bound by count. The small
    // entries go first, being older, then b0 and b1, which leaves b2, b3 and b4.
    const std::string mebibyte(1024 * 1024, 'x');
    for (int i = 0; i < 5; ++i) {
        (void)phone_submit(device, "big", "b" + std::to_string(i));
        (void)device.settle(Ending::Responded, mebibyte);
    }
    history = device.snapshot()["settledHistory"];
    ASSERT_EQ(history.size(), 3u);  // a fourth would pass kHistoryBytes
    EXPECT_EQ(history.back()["requestId"], "b4");

    // One answer larger than the bound alone stays.
    (void)phone_submit(device, "huge", "h");
    (void)device.settle(Ending::Responded, std::string(kHistoryBytes + 1, 'y'));
    history = device.snapshot()["settledHistory"];
    // The newest entry is kept even when it alone passes the bound, and the older ones all go.
    // Otherwise the history would be empty while lastSettled still named "h".
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(device.snapshot()["lastSettled"]["requestId"], "h");
}

// An event for a running answer carries at most its first kCarriedBytes bytes, with "cut" set when
// there is more. working() compares what it would carry with what was last said, so a long answer
// does not send the same beginning again at each growth.
TEST(PhoneProtocol, ARunningAnswerIsCarriedByItsBeginningAndOnlyWhileThatChanges) {
    Device device = synced_device();
    (void)phone_submit(device, "hi");
    EXPECT_FALSE(device.working());  // as empty as the first TaskWorking said
    // "é" is two bytes: the carried part ends before a character it would split.
    std::string answer(kCarriedBytes - 1, 'a');
    // One byte under the bound, so the answer is carried whole and has no "cut" key at all, not
    // even a false one.
    device.grew(answer);
    auto working = device.working();
    ASSERT_TRUE(working && working->event);
    auto response = (*working->event)["event"]["task"]["response"];
    EXPECT_EQ(response["message"], answer);
    EXPECT_FALSE(response.contains("cut"));
    // The answer is now kCarriedBytes + 1 bytes long. A cut at the bound would fall inside the
    // "é", so it moves back one byte and the message is the same as before. The event still goes
    // out, because the "cut" mark is new.
    device.grew("é");
    answer += "é";
    working = device.working();
    ASSERT_TRUE(working && working->event);
    response = (*working->event)["event"]["task"]["response"];
    EXPECT_EQ(response["message"], std::string(kCarriedBytes - 1, 'a'));
    EXPECT_EQ(response["cut"], true);
    // The allowance of 256 is for what stands around the answer: kind, id, version and task
    // fields.
    EXPECT_LT(working->frame.size(), kCarriedBytes + 256);
    // What grows past it changes nothing the event carries: none goes out.
    const std::string rest(1024 * 1024, 'b');
    device.grew(rest);
    answer += rest;
    EXPECT_FALSE(device.working());
    // A Resync meanwhile carries as much; the terminal event the whole.
    const auto running = device.snapshot()["request"]["task"]["response"];
    // Compared whole, so the snapshot must agree with the last event on the "cut" mark as well as
    // on the text.
    EXPECT_EQ(running, response);
    const auto ended = device.settle(Ending::Responded);
    ASSERT_TRUE(ended && ended->event);
    // The terminal event is not held to kCarriedBytes. The page had the beginning alone until now,
    // and here it gets the more than 1 MiB that follows too.
    EXPECT_EQ((*ended->event)["event"]["task"]["response"]["message"], answer);
    EXPECT_EQ(nlohmann::json::parse(ended->frame)["event"]["task"]["response"],
              nlohmann::json::parse(R"({"voiced":false,"message":")" + answer + R"("})"));
}

// A snapshot cuts settled answers as it cuts the running one, so its size does not follow the size
// of what the history keeps.
TEST(PhoneProtocol, ASnapshotCarriesEachAnswerOnceAndCutWhateverTheAnswersWere) {
    Device device = synced_device();
    // Answers of 3 MiB: the history keeps the newest alone (its bytes).
    const std::string big(3 * 1024 * 1024, 'x');
    for (int i = 0; i < 3; ++i) {
        (void)phone_submit(device, "big", "b" + std::to_string(i));
        (void)device.settle(Ending::Responded, big);
    }
    const auto snapshot = device.snapshot();
    ASSERT_EQ(snapshot["settledHistory"].size(), 1u);
    const auto& settled = snapshot["settledHistory"][0];
    EXPECT_EQ(settled["requestId"], "b2");
    EXPECT_EQ(settled["task"]["response"]["message"], big.substr(0, kCarriedBytes));
    EXPECT_EQ(settled["task"]["response"]["cut"], true);
    // lastSettled names the request and its ending without a task. With the task in it the newest
    // answer would be written twice, as it is in the history already.
    EXPECT_EQ(snapshot["lastSettled"].dump(), R"({"requestId":"b2","event":"RESPONDED"})");
    std::string text;
    json::append_compact(text, snapshot);
    EXPECT_LT(text.size(), kCarriedBytes + 1024);
    // The Resync's frame is that snapshot.
    const auto resync = device.frame(1, R"({"p":1,"t":"Resync","lastSeenVersion":0})", kPhoneNow);
    // One frame, so no reset, though the device is past version 0 by now: three requests with
    // three events each make 9. A version behind the device's is in order, as the Snapshot brings
    // the page up to date.
    ASSERT_EQ(resync.said.size(), 1u);
    EXPECT_LT(resync.said[0].frame.size(), kCarriedBytes + 1024);

    // Sixteen answers of the most the history keeps whole, control
    // characters that double when written included: still well inside the
    // queue.
    Device full = synced_device();
    // One part in seventeen of the bound in bytes: sixteen such answers take up 16/17 of it, and
    // the part left over has room for the submitted texts. The count, not the size, then decides
    // what is kept.
    const std::string lines(kHistoryBytes / (kHistoryKeep + 1), '\n');
    // Two requests more than the history keeps, so the oldest two must have been dropped. The
    // submitted text is all quotes, which also take two bytes each once written.
    for (std::size_t i = 0; i < kHistoryKeep + 2; ++i) {
        (void)phone_submit(full, std::string(kSubmitChars, '"'), "r" + std::to_string(i));
        (void)full.settle(Ending::Responded, lines);
    }
    text.clear();
    json::append_compact(text, full.snapshot());
    EXPECT_EQ(full.snapshot()["settledHistory"].size(), kHistoryKeep);
    // Measured on the written text, where escapes count, and not on the strings in memory.
    EXPECT_LT(text.size(), 1024 * 1024);
}

// The bound on a terminal event's answer is on its written form. The answer here has
// kEventAnswerBytes / 2 + 10 quotes, well under the bound in memory, but each is written as a
// backslash and a quote, which takes it about twenty bytes over.
TEST(PhoneProtocol, ATerminalEventLongerThanAFrameHoldsIsCutForThePhoneAndTheDesktop) {
    Device device = synced_device();
    (void)phone_submit(device, "huge");
    // Quotes double when written: half the bound of them already passes it.
    const std::string answer(kEventAnswerBytes / 2 + 10, '"');
    const auto ended = device.settle(Ending::Responded, answer);
    ASSERT_TRUE(ended && ended->event);
    // The desktop is told what the phone is.
    EXPECT_EQ(nlohmann::json::parse(ended->frame)["event"],
              nlohmann::json::parse((*ended->event)["event"].dump()));
    // The frame: as many of them as fit, then the mark.
    const std::string& frame = ended->frame;
    // `head` ends with the quote that opens the message and `tail` begins with the one that closes
    // it. What lies between them is exactly the escaped answer.
    const std::string head =
        R"({"p":1,"t":"Event","version":3,"event":{"kind":"RESPONDED","requestId":"r1","task":{"rawInput":"huge","state":"RESPONDED","response":{"voiced":false,"message":")";
    const std::string tail = R"(","cut":true},"createdAt":)" + std::to_string(kPhoneNow) + "}}}";
    ASSERT_TRUE(frame.starts_with(head) && frame.ends_with(tail)) << frame.substr(0, 200);
    const std::size_t written = frame.size() - head.size() - tail.size();
    // The cut takes all the room there is. It must not part a backslash from its quote, or the
    // frame would not parse.
    EXPECT_EQ(written + 2, kEventAnswerBytes);  // with its quotes, the bound exactly
    // Escaped quotes up to the closing one.
    EXPECT_EQ(frame.find_first_not_of("\\\"", head.size()), frame.size() - tail.size() + 1);
}

// Fetch is how the page gets an answer that events and snapshots cut. `from` and `next` are
// offsets in bytes into the answer; the page asks again from `next` until that is null.
TEST(PhoneProtocol, FetchGivesAnAnswerInPiecesFromWhereThePageIs) {
    Device device = synced_device();
    (void)phone_submit(device, "long", "long");
    // One more byte than a piece, then a character across the next cut.
    std::string answer(kFetchBytes - 1, 'a');
    answer += "é";
    answer += "tail";
    (void)device.settle(Ending::Responded, answer);
    (void)phone_submit(device, "live", "live");
    device.grew("so far");
    // Gives the one frame parsed, or an array of whatever frames came if there was not exactly
    // one. A Fetch that is not answered thus reads as an empty array.
    const auto fetch = [&](std::string_view fields) {
        const auto frames = phone_frames(
            device.frame(1, R"({"p":1,"t":"Fetch",)" + std::string(fields) + "}", kPhoneNow));
        return frames.size() == 1 ? nlohmann::json::parse(frames[0]) : nlohmann::json(frames);
    };
    // Without a `from` the first piece is given. The answer is kFetchBytes + 5 bytes long: a cut
    // at kFetchBytes would split the "é", so the piece ends one byte earlier and `next` is
    // kFetchBytes - 1.
    const auto first = fetch(R"("requestId":"long")");
    EXPECT_EQ(first["t"], "Text");
    EXPECT_EQ(first["from"], 0);
    EXPECT_EQ(first["text"], std::string(kFetchBytes - 1, 'a'));  // not half an "é"
    EXPECT_EQ(first["next"], kFetchBytes - 1);
    const auto second = fetch(R"("requestId":"long","from":)" + std::to_string(kFetchBytes - 1));
    EXPECT_EQ(second["text"], "étail");
    EXPECT_TRUE(second["next"].is_null());
    // A `from` inside the "é" starts at it.
    EXPECT_EQ(fetch(R"("requestId":"long","from":)" + std::to_string(kFetchBytes))["text"],
              "étail");
    // A running answer can be fetched like a settled one. "so far" is six bytes, so from 3 gives
    // "far"; the null `next` says that no more is there yet, not that the request has ended.
    EXPECT_EQ(fetch(R"("requestId":"live","from":3)"),
              nlohmann::json::parse(
                  R"({"p":1,"t":"Text","requestId":"live","from":3,"text":"far","next":null})"));
    const auto missing = [](std::string_view id) {
        return nlohmann::json::parse(R"({"p":1,"t":"Text","requestId":")" + std::string(id) +
                                     R"(","missing":true})");
    };
    // An unknown id and an unusable `from` get the same answer, "missing": 7 lies past the six
    // bytes of "so far", -1 is negative and "0" is a string. The page is told and does not wait. A
    // requestId that is no string gets no frame, as there is no id to answer for.
    for (std::string_view fields :
         {R"("requestId":"gone")", R"("requestId":"live","from":7)",
          R"("requestId":"live","from":-1)", R"("requestId":"live","from":"0")"}) {
        const std::string id = fields.find("gone") != std::string_view::npos ? "gone" : "live";
        EXPECT_EQ(fetch(fields), missing(id)) << fields;
    }
    EXPECT_EQ(fetch(R"("requestId":5)"), nlohmann::json::array());  // not answered

    // Control characters take six bytes each once written: a piece holds as
    // many as fit in kFetchBytes written, and the pieces make the whole.
    (void)device.settle(Ending::Responded, "");
    (void)phone_submit(device, "controls", "controls");
    const std::string controls(kFetchBytes, '\x01');
    (void)device.settle(Ending::Responded, controls);
    std::string whole;
    // `from` is a JSON value so that `next` can be put straight back into the following Fetch, and
    // its null ends the loop.
    for (nlohmann::json from = 0; !from.is_null();) {
        const std::string frame = phone_frames(device.frame(
            1, R"({"p":1,"t":"Fetch","requestId":"controls","from":)" + from.dump() + "}",
            kPhoneNow))[0];
        EXPECT_LE(frame.size(), kFetchBytes + 128);
        const auto text = nlohmann::json::parse(frame);
        // Each piece must start where the ones before it ended, so nothing is left out or given
        // twice.
        EXPECT_EQ(text["from"], whole.size());
        whole += text["text"].get<std::string>();
        from = text["next"];
    }
    EXPECT_EQ(whole, controls);
}

// No value means that the request can run. Known states have words of their own, while an unknown
// one is put into the sentence as it is, so a new state still gives the user something to read. A
// check that itself failed is worded apart from a server that is not ready.
TEST(PhoneProtocol, ARequestThatCannotRunSaysWhyInTheReadinessWords) {
    EXPECT_EQ(cannot_think(Readiness{true, "READY"}), std::nullopt);
    EXPECT_EQ(cannot_think(Readiness{false, "NOT_RUNNING"}),
              "Kyv cannot think yet: its model server is installed, not running.");
    EXPECT_EQ(cannot_think(Readiness{false, "MODEL_MISSING"}),
              "Kyv cannot think yet: its model server is running, without the thinking model.");
    EXPECT_EQ(cannot_think(Readiness{false, "SOMETHING_NEW"}),
              "Kyv cannot think yet: its model server is SOMETHING_NEW.");
    EXPECT_EQ(cannot_think(Result<Readiness>(fail("disk I/O error"))),
              "Kyv could not check its model server: disk I/O error");
}

// ending_of() turns a turn's outcome into the two things settle() takes, the ending and the
// message. An error in place of an outcome is a Failed ending too, with "could not take that"
// where a turn that ran and failed has "could not answer".
TEST(PhoneProtocol, ATurnsOutcomeEndsTheRequest) {
    using agents::TurnOutcome;
    const struct {
        Result<TurnOutcome> outcome;
        Ending ending;
        // Empty for a cancelled turn, so that settle() keeps the text grown so far. An empty
        // string would be a message of its own and replace it.
        std::optional<std::string> message;
    } cases[] = {
        {TurnOutcome::spoke("Hello.", "m", 2, 1.0), Ending::Responded, "Hello."},
        {TurnOutcome::cancelled(), Ending::Cancelled, std::nullopt},
        {TurnOutcome::unavailable("down"), Ending::Failed, "Kyv could not answer: down"},
        {TurnOutcome::no_answer("empty"), Ending::Failed, "Kyv could not answer: empty"},
        {TurnOutcome::model_busy("look"), Ending::Failed,
         "The model is busy with look; try again shortly."},
        {TurnOutcome::model_busy(""), Ending::Failed, "The model is busy; try again shortly."},
        {TurnOutcome::nothing_to_do(), Ending::Failed, "Nothing was said."},
        {fail("no database"), Ending::Failed, "Kyv could not take that: no database"},
    };
    for (const auto& c : cases) {
        const auto [ending, message] = ending_of(c.outcome);
        EXPECT_EQ(ending, c.ending);
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace
}  // namespace kyv::remote::phone
