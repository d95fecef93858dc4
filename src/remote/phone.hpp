// The phone page's request protocol as Kyv answers it, for one device paired
// through the web client: pure, with no clock, thread or socket of its own
// (remote/phone_answerer.hpp runs it for every device).
//
// The page's frames in (each {"p":1,"t":...}; anything else is not answered):
//   Resync {lastSeenVersion}   the Snapshot {version, request, lastSettled,
//                              settledHistory}, where lastSettled names the
//                              history's last {requestId, event} without
//                              carrying its task again; first the Error
//                              ResyncRequired
//                              when lastSeenVersion is not a number or is
//                              above the version held, which the page cannot
//                              continue from
//   Submit {requestId, text}   an Ack {accepted, reason}; refused (in this
//                              order) Busy while a request is live, Malformed
//                              without a requestId or a text, TooLong over
//                              kSubmitChars; accepted, the events TaskCreated
//                              and TaskWorking follow, and the turn runs
//   Cancel {requestId}         stops the live request of that id; nothing
//                              else is answered (its terminal event says so)
//   Fetch {requestId, from}    a Text {requestId, from, text, next}: the
//                              answer of that request (live or settled) from
//                              byte `from` (0 when absent), as much as takes
//                              at most kFetchBytes written (escapes counted,
//                              quotes not), cut at a character; `next`
//                              is where the rest starts, null at the end. A
//                              request not held, or a `from` past its end:
//                              Text {requestId, missing: true}
//   Answer, Approve, others    not answered: no request here asks anything
// A frame from a connection that has not had a Snapshot (a Submit before any
// Resync) is preceded by ResyncRequired and one.
//
// Events out, each {"p":1,"t":"Event","version","event":{kind, requestId,
// task}}, the version one above the one before: TaskCreated (task null),
// TaskWorking (the answer so far), then one terminal event of the request,
// RESPONDED, FAILED or CANCELLED, whose task's message is the answer, the
// reason or what came before the stop. A task: {rawInput, state, response:
// {voiced:false, message}, createdAt}. The settled requests are kept, the
// last kHistoryKeep of them, fewer when their texts pass kHistoryBytes.
//
// What a frame carries is bounded, so that every frame fits what a
// connection may hold unsent (server::kQueueLimit) however long the answers
// are: a TaskWorking and a Snapshot carry each answer's first kCarriedBytes
// only, each answer once, and the terminal event the whole answer unless it
// is longer than kEventAnswerBytes once written; a cut answer's response
// says "cut": true, and the page fetches the rest (Fetch) when it is asked
// to show it whole. A TaskWorking goes out only when what it carries
// changed, so a long answer costs the phone nothing once its first
// kCarriedBytes have gone. The desktop is told the same events, bounded the
// same way, and fetches the rest of a cut answer with text().
//
// The state lives as long as the process: a phone that comes back continues
// its versions and finds its request, running or settled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/assistant.hpp"
#include "agents/turn.hpp"
#include "util/result.hpp"

namespace kyv::remote::phone {

// The settled requests kept, at most.
inline constexpr std::size_t kHistoryKeep = 16;
// And the bytes of their texts, at most (the oldest go first; the last one
// always stays): a Snapshot must stay well inside what a connection may hold
// unsent (server::kQueueLimit).
inline constexpr std::size_t kHistoryBytes = 4 * 1024 * 1024;
// The longest text a Submit may carry, in characters (Unicode scalar values)
// once trimmed: what a turn takes of the operator's words
// (agents::assistant::clean_text cuts there).
inline constexpr std::size_t kSubmitChars = agents::assistant::kCleanTextChars;
// TaskWorking goes out at most this often.
inline constexpr std::chrono::milliseconds kProgressEvery{250};
// The most of an answer a TaskWorking or a Snapshot carries: what the pages
// show of a running answer, and of a settled one before they are asked for
// all of it.
inline constexpr std::size_t kCarriedBytes = 16 * 1024;
// The most bytes an answer takes in a terminal event, written (quoted and
// escaped): with the rest of the frame, well inside server::kQueueLimit.
inline constexpr std::size_t kEventAnswerBytes = 12 * 1024 * 1024;
// The most of an answer one Text frame carries, written (escaped, without
// its quotes).
inline constexpr std::size_t kFetchBytes = 1024 * 1024;
// While a request runs, a connection that was sent nothing for this long is
// sent {"p":1,"t":"Alive"}: the page knows Kyv still works on it.
inline constexpr std::chrono::milliseconds kAliveEvery{2000};
// How a request ends when its device is revoked (remote_revoke): FAILED with
// this reason, for the record; the device is sent nothing more.
inline constexpr std::string_view kRevokedReason =
    "This phone was revoked on the desktop, so Kyv stopped the request.";

// The reasons of a refusing Ack.
namespace reason {
inline constexpr std::string_view kBusy = "Busy";
inline constexpr std::string_view kMalformed = "Malformed";
inline constexpr std::string_view kTooLong = "TooLong";
}  // namespace reason

// How a request ended: RESPONDED, FAILED, CANCELLED (its event's kind and its
// task's state).
enum class Ending { Responded, Failed, Cancelled };
std::string_view to_string(Ending ending);

// One request as the page reads it.
struct Task {
    std::string raw_input;
    std::string state;  // EXECUTING while it runs, then its Ending's word
    std::string message;
    std::int64_t created_at = 0;
};
// {"rawInput","state","response":{"voiced":false,"message"},"createdAt"}
void to_json(nlohmann::ordered_json& out, const Task& task);

struct Settled {
    std::string request_id;
    Ending ending = Ending::Failed;
    Task task;
};
// {"requestId","event","task"}
void to_json(nlohmann::ordered_json& out, const Settled& settled);

// One thing to say, in order: a frame for the device's connection, and for an
// Event frame also its {"version","event"}, which the desktop is told too.
struct Said {
    std::string frame;
    std::optional<nlohmann::ordered_json> event;
};

// The protocol state of one device.
class Device {
  public:
    // What one frame of the device's connection `conn` comes to.
    struct Answer {
        std::vector<Said> said;
        bool start = false;  // a Submit was accepted: run the live request's turn
        bool stop = false;   // the live request is to stop
    };
    Answer frame(std::uint64_t conn, std::string_view text, std::int64_t now_ms);

    // The live request's answer so far grew by `piece`.
    void grew(std::string_view piece);
    // The live request's TaskWorking; none without one, or when it would
    // carry what the last one carried.
    std::optional<Said> working();
    // The live request's terminal event with `message`, or with the answer so
    // far when none is given; none without a live request. Its frame and its
    // `event`, for the desktop, carry as much of the answer as they may.
    std::optional<Said> settle(Ending ending, std::optional<std::string> message = std::nullopt);

    // {"version","request","lastSettled","settledHistory"}: what Resync
    // answers, each answer once and cut to kCarriedBytes.
    nlohmann::ordered_json snapshot() const;
    // {"requestId","from","text","next"}, or {"requestId","missing":true}:
    // what a Fetch of `request_id` from byte `from` (a JSON number) gets
    // (see the file head).
    nlohmann::ordered_json text(const std::string& request_id, const nlohmann::json& from) const;

    bool live() const { return live_.has_value(); }
    // The live request's text, and whether it is to stop.
    const std::string& live_text() const { return live_->task.raw_input; }
    bool stopping() const { return live_ && live_->stopping; }

  private:
    struct Live {
        std::string request_id;
        Task task;
        bool stopping = false;
        // What the last TaskWorking carried: the bytes of the answer, and
        // whether it was cut. None before the first.
        std::optional<std::pair<std::size_t, bool>> carried;
    };

    Said event(std::string_view kind, const std::string& request_id, nlohmann::ordered_json task);
    void resync(std::uint64_t conn, const nlohmann::json& last_seen, std::vector<Said>& said);
    void submit(const nlohmann::json& frame, std::int64_t now_ms, Answer& answer);

    std::int64_t version_ = 0;
    std::optional<Live> live_;
    std::deque<Settled> history_;               // the last one is the last settled, always kept
    std::optional<std::uint64_t> synced_conn_;  // the connection that had the last Snapshot
};

// Why the phone's request cannot run, in the words of the desktop's
// readiness: none when Kyv can think. `readiness` is setup_readiness's reply
// or its error; `state` the runtime state's word ("NOT_RUNNING", ...).
struct Readiness {
    bool ready = false;
    std::string state;
};
std::optional<std::string> cannot_think(const Result<Readiness>& readiness);

// How the live request ends for a turn's outcome (`outcome`), or for a turn
// that could not be set up (its error): RESPONDED with the reply, CANCELLED
// with the answer so far, FAILED with the reason as the desktop page says it.
std::pair<Ending, std::optional<std::string>> ending_of(const Result<agents::TurnOutcome>& outcome);

}  // namespace kyv::remote::phone
