// Kyv's answerer of the phone page, over scripted hooks: what it sends a
// connection and tells the desktop, a turn cancelled before or while it
// streams, a request that cannot run, a phone that goes away mid-turn and
// comes back, the pace of the progress events, the signs of life while a
// turn runs, a device revoked mid-turn, and devices kept apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/wait.hpp"
#include "remote/phone_answerer.hpp"

namespace kyv::remote::phone {
namespace {

using agents::TurnOutcome;
using reasoning::StreamChunk;
using server::RemoteEvent;
using Steady = std::chrono::steady_clock;

// The answerer over hooks the test scripts and watches.
class AnswererRig {
  public:
    // Alive frames every `alive_every` (by default none within a test).
    explicit AnswererRig(std::chrono::milliseconds alive_every = std::chrono::hours(1))
        : alive_every_(alive_every), answerer_(hooks()) {}
    // Turn threads call back into the answerer and the hooks, so they must finish before the
    // members are destroyed. A test has to release its latches, or the join waits for them to time
    // out.
    ~AnswererRig() {
        for (auto& thread : threads_) thread.join();
    }

    // The turn each accepted Submit runs; `heard` takes its pieces.
    std::function<Result<TurnOutcome>(const agents::commands::PieceHeard& heard)> turn = [](auto&) {
        return Result<TurnOutcome>(TurnOutcome::spoke("Hello.", "m", 1, 1.0));
    };
    // Read through the rig at the moment it is called, so a test may replace it after
    // construction, as long as it does so before the Submit that uses it.
    std::function<Result<Readiness>()> readiness = [] {
        return Result<Readiness>(Readiness{true, "READY"});
    };
    // What a stop answers (true: the stream was running).
    std::function<bool()> stop_answers = [] { return true; };

    // Connected is the one event that names the device; later frames carry just the connection
    // number, and the answerer has to remember which device it belongs to.
    void connect(std::uint64_t conn, std::string device) {
        answerer_.heard({RemoteEvent::Kind::Connected, conn, std::move(device), {}});
    }
    void frame(std::uint64_t conn, const nlohmann::json& frame) {
        // The "p" field is put in first and the caller's fields are merged over it, so tests can
        // leave it out of their frames.
        nlohmann::json sent = {{"p", 1}};
        sent.update(frame);
        answerer_.heard({RemoteEvent::Kind::Frame, conn, {}, sent.dump()});
    }
    void disconnect(std::uint64_t conn) {
        answerer_.heard({RemoteEvent::Kind::Disconnected, conn, {}, {}});
    }
    // `device` connects on `conn`, has its Snapshot and submits `text` as `id`.
    void submit_on(std::uint64_t conn, std::string device, std::string_view id,
                   std::string_view text) {
        // Tests count on this order: frame 0 on the connection is the Snapshot that answers the
        // Resync, and frame 1 the Ack of the Submit.
        connect(conn, std::move(device));
        frame(conn, {{"t", "Resync"}, {"lastSeenVersion", 0}});
        frame(conn, {{"t", "Submit"}, {"requestId", id}, {"text", text}});
    }

    // The frames sent to `conn`, parsed.
    std::vector<nlohmann::json> sent_to(std::uint64_t conn) {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> frames;
        for (const auto& [to, text] : sent_)
            if (to == conn) frames.push_back(nlohmann::json::parse(text));
        return frames;
    }
    // What the desktop was told, with when.
    std::vector<std::pair<nlohmann::json, Steady::time_point>> told() {
        // Returns a copy, so a test can walk the list while turn threads go on adding to it.
        std::lock_guard lock(mutex_);
        return told_;
    }
    // Waits until the desktop was told an event of `kind`; returns it.
    nlohmann::json await_told(std::string_view kind) {
        nlohmann::json found;
        kyv::testing::wait_until(
            [&] {
                // Each poll copies the list and lets the lock go, so the hooks can record between
                // polls. The loop does not stop at the first match, so with several the newest is
                // returned.
                for (const auto& [payload, at] : told())
                    if (payload["event"]["kind"] == kind) found = payload;
                return !found.is_null();
            },
            std::string("the desktop to be told ") + std::string(kind));
        return found;
    }
    std::vector<std::string> stops() {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    int turns() {
        std::lock_guard lock(mutex_);
        return turns_;
    }
    const Answerer& answerer() const { return answerer_; }

  private:
    // Runs while answerer_ is being built. That member is declared last, so the mutex, the lists
    // and alive_every_ that the hooks use exist by then.
    Hooks hooks() {
        Hooks hooks;
        hooks.send = [this](std::uint64_t conn, std::string frame) {
            std::lock_guard lock(mutex_);
            sent_.emplace_back(conn, std::move(frame));
            return true;
        };
        hooks.tell = [this](const nlohmann::ordered_json& payload) {
            std::lock_guard lock(mutex_);
            // Parsing the dump again turns the ordered payload into plain json, whose comparisons
            // ignore key order. The time is taken here for the test of the pace.
            told_.emplace_back(nlohmann::json::parse(payload.dump()), Steady::now());
        };
        hooks.readiness = [this] { return readiness(); };
        hooks.turn = [this](std::string, std::string, const agents::commands::PieceHeard& heard) {
            {
                // The lock covers only the counter. A turn can block on a latch and its pieces
                // lead back into the send and tell hooks, which take the same mutex, so holding it
                // across the turn would deadlock.
                std::lock_guard lock(mutex_);
                ++turns_;
            }
            return turn(heard);
        };
        hooks.stop = [this](const std::string& stream_id) {
            // Still held while stop_answers runs, so a scripted answer must not call rig methods
            // that lock, such as told() or stops().
            std::lock_guard lock(mutex_);
            stops_.push_back(stream_id);
            return stop_answers();
        };
        // Work runs on a real thread that is kept for the destructor to join. The function type is
        // move-only, so it has to be moved into the thread.
        hooks.spawn = [this](std::move_only_function<void()> work) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back(std::move(work));
        };
        hooks.alive_every = alive_every_;
        return hooks;
    }

    // Guards the recorded lists, the turn count and the thread list, which the test thread and the
    // turn threads both reach.
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::string>> sent_;
    std::vector<std::pair<nlohmann::json, Steady::time_point>> told_;
    std::vector<std::string> stops_;
    int turns_ = 0;
    std::vector<std::thread> threads_;
    std::chrono::milliseconds alive_every_;
    Answerer answerer_;
};

// A point a scripted turn waits at until the test opens it.
class PhoneLatch {
  public:
    // Stays open once opened: a turn that arrives later passes straight through, and one call
    // releases all the turns waiting here.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers both an open() that came before the wait and a spurious wake-up;
        // the limit keeps a forgotten latch from blocking forever.
        if (!opened_.wait_for(lock, kyv::testing::kWaitLimit, [&] { return open_; }))
            throw std::runtime_error("a scripted turn waited too long");
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// A turn that waits at `held`, then speaks `reply`.
auto held_turn(PhoneLatch& held, std::string reply) {
    // The latch is held by reference and must outlive the turn; the reply is copied.
    return [&held, reply](const agents::commands::PieceHeard&) {
        held.wait();
        return Result<TurnOutcome>(TurnOutcome::spoke(reply, "m", 1, 1.0));
    };
}

TEST(PhoneAnswerer, AnswersAConnectedPhoneAndTellsTheDesktop) {
    AnswererRig rig;
    // Goes to the answerer directly, since submit_on would connect first.
    rig.answerer().heard(
        {RemoteEvent::Kind::Frame, 5, {}, R"({"p":1,"t":"Resync","lastSeenVersion":0})"});
    EXPECT_TRUE(rig.sent_to(5).empty());  // no Connected heard: no device to answer for

    PhoneLatch held;
    rig.turn = [&](const auto& heard) {
        heard(StreamChunk::response("Still"));
        held.wait();
        return Result<TurnOutcome>(TurnOutcome::spoke("Still here.", "m", 2, 1.0));
    };
    rig.submit_on(1, "dev-a", "r1", "hi");
    // The piece before the model held its answer is out as TaskWorking.
    kyv::testing::wait_until(
        [&] {
            const auto told = rig.told();
            return !told.empty() &&
                   told.back().first["event"]["task"]["response"]["message"] == "Still";
        },
        "the first piece's TaskWorking");
    // r1 is held at the latch, so this Submit meets a running request. It must come before the
    // latch opens, or r1 could settle first and r2 be accepted.
    rig.frame(1, {{"t", "Submit"}, {"requestId", "r2"}, {"text", "again"}});
    held.open();
    const auto responded = rig.await_told("RESPONDED");

    const auto frames = rig.sent_to(1);
    // Counted without the terminal event, which may not have reached the connection yet: the
    // Snapshot, the Ack, TaskCreated, the progress events and the refusal of r2.
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(frames[0]["t"], "Snapshot");
    EXPECT_EQ(frames[1], nlohmann::json::parse(R"({"p":1,"t":"Ack","accepted":true})"));
    EXPECT_EQ(frames[2]["event"]["kind"], "TaskCreated");
    // Searched for rather than indexed, because its place among the progress events is not fixed.
    EXPECT_TRUE(std::ranges::any_of(frames, [](const auto& f) {
        return f == nlohmann::json::parse(R"({"p":1,"t":"Ack","accepted":false,"reason":"Busy"})");
    }));
    kyv::testing::wait_until([&] { return rig.sent_to(1).back()["event"]["kind"] == "RESPONDED"; },
                             "the terminal event on the connection");
    // The desktop heard every event, versions one apart, with the device.
    const auto told = rig.told();
    // Versions start at 1 for the first event and leave no gaps, so a missed event shows as a
    // jump.
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].first["deviceId"], "dev-a");
        EXPECT_EQ(told[i].first["version"], i + 1);
    }
    EXPECT_EQ(responded["event"]["task"]["response"]["message"], "Still here.");
    EXPECT_EQ(rig.turns(), 1);
    EXPECT_EQ(rig.answerer().exchanges()[0]["snapshot"]["lastSettled"]["event"], "RESPONDED");
    // The desktop fetches an answer as the phone does.
    EXPECT_EQ(rig.answerer().text("dev-a", "r1", 6).dump(),
              R"({"requestId":"r1","from":6,"text":"here.","next":null})");
    // The same request id under another device counts as missing, so answers cannot be read across
    // devices.
    EXPECT_EQ(rig.answerer().text("dev-b", "r1", 0).dump(), R"({"requestId":"r1","missing":true})");
}

TEST(PhoneAnswerer, ARequestEndedBeforeItsTurnStartsNeverRunsIt) {
    // A Cancel ends it CANCELLED, a revocation of its device FAILED.
    const struct {
        bool revoke;
        std::string_view ending;
    } cases[] = {{false, "CANCELLED"}, {true, "FAILED"}};
    for (const auto& c : cases) {
        // Lives outside the inner scope, whose end joins the turn threads. Checking it inside
        // could pass simply because a late turn had not started yet.
        std::atomic<int> turns = 0;
        {
            AnswererRig rig;
            PhoneLatch checked;
            // Holding the readiness check keeps the request accepted but its turn not yet started,
            // the window in which the Cancel or the revocation has to arrive.
            rig.readiness = [&] {
                checked.wait();
                return Result<Readiness>(Readiness{true, "READY"});
            };
            rig.turn = [&](const auto&) {
                ++turns;
                return Result<TurnOutcome>(TurnOutcome::spoke("late", "m", 1, 1.0));
            };
            rig.submit_on(1, "dev-a", "r1", "hi");
            if (c.revoke)
                rig.answerer().revoked("dev-a");
            else
                rig.frame(1, {{"t", "Cancel"}, {"requestId", "r1"}});
            checked.open();
            const auto ended = rig.await_told(c.ending);
            EXPECT_EQ(ended["event"]["task"]["state"], c.ending);
            // No stream was started, so there is nothing for the stop hook to be asked about.
            EXPECT_TRUE(rig.stops().empty());
            rig.answerer().revoked("nobody");  // a device never heard of: nothing
        }                                      // the rig's threads are done
        EXPECT_EQ(turns, 0) << c.ending;
    }
}

// The first stop answers false because the stream is not registered yet. The answerer must
// remember the Cancel and ask again when the next piece, "a", is heard; otherwise the turn would
// run on after the phone gave up on it.
TEST(PhoneAnswerer, ACancelOfAStreamNotYetRunningIsAskedAgainAtItsNextPiece) {
    AnswererRig rig;
    std::atomic<bool> registered = false;
    rig.stop_answers = [&] { return registered.load(); };
    PhoneLatch asked;
    rig.turn = [&](const auto& heard) {
        heard(StreamChunk::thinking());
        asked.wait();  // the Cancel came, and its stop found no stream
        registered = true;
        heard(StreamChunk::response("a"));
        return Result<TurnOutcome>(TurnOutcome::cancelled());
    };
    rig.submit_on(1, "dev-a", "r1", "hi");
    // A Cancel before this point would end the request without running its turn, which is another
    // case.
    kyv::testing::wait_until([&] { return rig.turns() == 1; }, "the turn to start");
    rig.frame(1, {{"t", "Cancel"}, {"requestId", "r1"}});
    EXPECT_EQ(rig.stops().size(), 1u);
    asked.open();
    const auto cancelled = rig.await_told("CANCELLED");
    const auto stops = rig.stops();
    ASSERT_GE(stops.size(), 2u);
    // The repeated stop names the same stream as the first one.
    EXPECT_EQ(stops.front(), stops.back());
    // Text heard before the turn ended stays in the cancelled response.
    EXPECT_EQ(cancelled["event"]["task"]["response"]["message"], "a");
}

// A readiness that is not true ends the request before its turn. The phone gets a sentence made
// from the state, not the bare "NOT_RUNNING".
TEST(PhoneAnswerer, ARequestKyvCannotThinkForFailsInTheReadinessWords) {
    AnswererRig rig;
    rig.readiness = [] { return Result<Readiness>(Readiness{false, "NOT_RUNNING"}); };
    rig.submit_on(1, "dev-a", "r1", "hi");
    const auto failed = rig.await_told("FAILED");
    EXPECT_EQ(failed["event"]["task"]["response"]["message"],
              "Kyv cannot think yet: its model server is installed, not running.");
    EXPECT_EQ(rig.turns(), 0);
}

TEST(PhoneAnswerer, APhoneThatLeavesMidTurnFindsItsRequestWhenItComesBack) {
    AnswererRig rig;
    PhoneLatch held;
    rig.turn = held_turn(held, "Done.");
    rig.submit_on(1, "dev-a", "r1", "hi");
    kyv::testing::wait_until([&] { return rig.told().size() >= 2; }, "the request to start");
    const auto seen = rig.sent_to(1);
    // The held turn sends no pieces, so the terminal event is the only one still to come, which
    // makes the version after the return predictable.
    const int version = seen.back()["version"];
    // Leaves before the latch opens, so the answer is finished with no connection to send it to.
    rig.disconnect(1);
    held.open();
    rig.await_told("RESPONDED");
    EXPECT_EQ(rig.sent_to(1).size(), seen.size());  // nothing after it left

    rig.connect(2, "dev-a");
    rig.frame(2, {{"t", "Resync"}, {"lastSeenVersion", version}});
    const auto back = rig.sent_to(2);
    // A single Snapshot brings the phone up to date; missed events are not replayed one by one.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["snapshot"]["version"], version + 1);
    EXPECT_EQ(back[0]["snapshot"]["settledHistory"][0]["task"]["response"]["message"], "Done.");
    // The request has settled, so it is found in the history and no longer as the one running.
    EXPECT_TRUE(back[0]["snapshot"]["request"].is_null());
}

TEST(PhoneAnswerer, ProgressGoesOutAtMostEveryQuarterSecondAndTheLastPieceToo) {
    AnswererRig rig;
    PhoneLatch done;
    rig.turn = [&](const auto& heard) {
        // Forty pieces at least 20 ms apart take 800 ms or more, so several quarter-second
        // intervals pass while far more pieces arrive than may be sent.
        for (int i = 0; i < 40; ++i) {
            heard(StreamChunk::response("x"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The turn stays open after its last piece, so neither a further piece nor the end of the
        // turn can push the remaining text out; the answerer has to send it by itself.
        done.wait();
        return Result<TurnOutcome>(TurnOutcome::spoke(std::string(40, 'x'), "m", 40, 1.0));
    };
    rig.submit_on(1, "dev-a", "r1", "hi");
    kyv::testing::wait_until(
        [&] {
            const auto told = rig.told();
            return told.back().first["event"]["task"]["response"]["message"] ==
                   std::string(40, 'x');
        },
        "the whole answer in a TaskWorking");
    done.open();
    rig.await_told("RESPONDED");
    std::optional<Steady::time_point> last;
    for (const auto& [payload, at] : rig.told()) {
        if (payload["event"]["kind"] != "TaskWorking") continue;
        if (last) {
            // Ten milliseconds below the quarter second, to allow for when the times are taken in
            // the tell hook.
            EXPECT_GE(at - *last, std::chrono::milliseconds(240));
        }
        last = at;
    }
}

TEST(PhoneAnswerer, AConnectionWithATurnRunningHearsFromKyvAtLeastEveryAliveInterval) {
    // A short interval, so that several Alive frames fall within the test; the rig's default of an
    // hour keeps them out of the other tests.
    AnswererRig rig(std::chrono::milliseconds(50));
    PhoneLatch held;
    rig.turn = held_turn(held, "Done.");
    rig.submit_on(1, "dev-a", "r1", "hi");
    const auto alive = nlohmann::json::parse(R"({"p":1,"t":"Alive"})");
    const auto alives = [&](std::uint64_t conn) {
        return std::ranges::count(rig.sent_to(conn), alive);
    };
    kyv::testing::wait_until([&] { return alives(1) >= 3; }, "three Alive frames");
    // Only the connection hears them: the desktop has its own.
    EXPECT_EQ(rig.told().size(), 2u);
    // A phone that comes back mid-turn hears them too.
    rig.disconnect(1);
    rig.connect(2, "dev-a");
    kyv::testing::wait_until([&] { return alives(2) >= 1; },
                             "an Alive frame on the new connection");
    held.open();
    rig.await_told("RESPONDED");
    kyv::testing::wait_until([&] { return rig.sent_to(2).back()["t"] == "Event"; },
                             "the terminal event");
    // None after the request settled.
    const auto settled = rig.sent_to(2).size();
    // Four intervals long, so a timer still running after the request settled would show up as
    // extra frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rig.sent_to(2).size(), settled);
}

TEST(PhoneAnswerer, ARevokedDeviceIsSentNothingMoreAndItsRequestStopsFailed) {
    AnswererRig rig;
    PhoneLatch stopped;
    // The turn goes on only once its stream was asked to stop. The hook runs with the rig's mutex
    // held, which is fine here because the latch has a mutex of its own.
    rig.stop_answers = [&] {
        stopped.open();
        return true;
    };
    rig.turn = [&](const auto& heard) {
        heard(StreamChunk::response("Still"));
        stopped.wait();  // until the revocation stops the stream
        // Heard after the revocation: it must neither reach the phone nor replace the reason in
        // the failed response.
        heard(StreamChunk::response(" more"));
        return Result<TurnOutcome>(TurnOutcome::cancelled());
    };
    rig.submit_on(1, "dev-a", "r1", "hi");
    rig.submit_on(2, "dev-b", "b1", "other");  // another device, untouched
    // Waits until dev-a's stream is running and heard, so the revocation meets a turn in progress
    // and not one still to start.
    kyv::testing::wait_until(
        [&] {
            return rig.answerer()
                       .exchanges()[0]["snapshot"]["request"]["task"]["response"]["message"] ==
                   "Still";
        },
        "the first piece");
    // Taken before the revocation, so the later comparison also shows that the FAILED event goes
    // to the desktop and not to the phone.
    const auto before = rig.sent_to(1).size();
    rig.answerer().revoked("dev-a");
    const auto failed = rig.await_told("FAILED");
    EXPECT_EQ(failed["deviceId"], "dev-a");
    EXPECT_EQ(failed["event"]["task"]["response"]["message"], std::string(kRevokedReason));
    EXPECT_EQ(rig.stops().size(), 1u);  // its stream, once
    // Its frames are no longer answered, and nothing reached it since.
    rig.frame(1, {{"t", "Resync"}, {"lastSeenVersion", 0}});
    rig.connect(3, "dev-a");
    rig.frame(3, {{"t", "Resync"}, {"lastSeenVersion", 0}});
    // dev-b's turn may not have started yet; it must run so that its end can be awaited.
    kyv::testing::wait_until([&] { return rig.turns() == 2; }, "both turns to start");
    // Both turns return cancelled(), yet dev-a's request ends FAILED and dev-b's CANCELLED: the
    // revocation decides the ending, not the outcome of the turn.
    rig.await_told("CANCELLED");  // dev-b's turn ended by the same latch
    EXPECT_EQ(rig.sent_to(1).size(), before);
    EXPECT_TRUE(rig.sent_to(3).empty());
    const auto exchanges = rig.answerer().exchanges();
    EXPECT_EQ(exchanges[0]["snapshot"]["lastSettled"]["event"], "FAILED");
    EXPECT_FALSE(rig.sent_to(2).empty());
}

// dev-a's turn is still held when dev-b submits, so a Busy check or a version count shared between
// devices would show in dev-b's first frames.
TEST(PhoneAnswerer, DevicesKeepTheirOwnVersionsAndRequests) {
    AnswererRig rig;
    PhoneLatch held;
    rig.turn = held_turn(held, "ok");
    rig.submit_on(1, "dev-a", "a1", "first");
    rig.disconnect(1);
    rig.submit_on(2, "dev-b", "b1", "second");
    const auto frames = rig.sent_to(2);
    ASSERT_GE(frames.size(), 3u);
    // Version 0 although dev-a has already had events; dev-b's first event is then version 1.
    EXPECT_EQ(frames[0]["snapshot"]["version"], 0);
    EXPECT_EQ(frames[1]["accepted"], true);
    EXPECT_EQ(frames[2]["version"], 1);
    // Releases both turns at once, as they wait at the same latch.
    held.open();
    kyv::testing::wait_until(
        [&] {
            // Counts both endings, because await_told would return after the first of them.
            int settled = 0;
            for (const auto& [payload, at] : rig.told())
                settled += payload["event"]["kind"] == "RESPONDED";
            return settled == 2;
        },
        "both requests to settle");
    const auto all = rig.answerer().exchanges();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["deviceId"], "dev-a");
    EXPECT_EQ(all[0]["snapshot"]["lastSettled"]["requestId"], "a1");
    EXPECT_EQ(all[1]["snapshot"]["lastSettled"]["requestId"], "b1");
}

}  // namespace
}  // namespace kyv::remote::phone
