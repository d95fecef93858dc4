/*
 * Turns one device's incoming JSON frames into ordered frames to send back, and a turn's progress
 * into numbered events. Device::frame parses a frame, makes sure its connection has had a
 * Snapshot, then hands it to the resync, submit, fetch or cancel path. An accepted Submit fills
 * live_, grew() lengthens its answer, working() reports it, and settle() moves it into history_.
 * Each event passes through event(), which advances version_, so events must go out in the order
 * they were made. Nothing here locks: the caller must serialize calls on one Device.
 */
#include "remote/phone.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/write.hpp"
#include "text/text.hpp"

namespace kyv::remote::phone {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kResyncRequired = R"({"p":1,"t":"Error","code":"ResyncRequired"})";

// The model server's states as the desktop page words them.
constexpr std::pair<std::string_view, std::string_view> kRuntimeWords[] = {
    {"NOT_INSTALLED", "not installed"},
    {"NOT_RUNNING", "installed, not running"},
    {"STARTING", "starting"},
    {"UNREACHABLE", "running, but not at this address"},
    {"MISCONFIGURED", "another program holds this address"},
    {"MODEL_MISSING", "running, without the thinking model"},
    {"DOWNLOADING", "downloading a model"},
    {"LOADING", "loading a model"},
    {"READY", "ready"},
    {"GENERATING", "working"},
    {"FAILED", "its last model task failed"},
};

// A state without an entry comes back as it was given, so the result may point into the argument
// and must not outlive it.
std::string_view runtime_words(std::string_view state) {
    for (const auto& [word, words] : kRuntimeWords)
        if (word == state) return words;
    return state;
}

// {"p":1,"t":<type>, then `fields`' members}.
std::string phone_frame(std::string_view type, const ordered_json& fields) {
    // ordered_json keeps insertion order, so "p" and "t" are written first. A field named "p" or
    // "t" would overwrite them.
    ordered_json frame = {{"p", 1}, {"t", type}};
    for (const auto& [key, value] : fields.items()) frame[key] = value;
    std::string text;
    json::append_compact(text, frame);
    return text;
}

std::string ack(std::optional<std::string_view> refused) {
    ordered_json fields = {{"accepted", !refused}};
    if (refused) fields["reason"] = *refused;
    return phone_frame("Ack", fields);
}

// Counts the two texts only, not ids or JSON syntax. settle() adds and subtracts with this same
// measure, so its running total stays exact.
std::size_t settled_bytes(const Settled& settled) {
    return settled.task.raw_input.size() + settled.task.message.size();
}

// The answer's first bytes up to `most`, cut at a character, and whether
// that is less than the whole.
std::pair<std::string_view, bool> carried_message(const Task& task, std::size_t most) {
    // The returned view points into task.message and holds only until that string changes.
    const std::string_view carried = text::cut_to_bytes(task.message, most);
    return {carried, carried.size() < task.message.size()};
}

// `task` with `message` for its answer, and "cut": true after it when that
// is not the whole.
ordered_json task_with(const Task& task, std::string_view message, bool cut) {
    ordered_json response = {{"voiced", false}, {"message", message}};
    if (cut) response["cut"] = true;
    return {{"rawInput", task.raw_input},
            {"state", task.state},
            {"response", std::move(response)},
            {"createdAt", task.created_at}};
}

// `task` with its answer cut to `most` bytes.
ordered_json task_carried(const Task& task, std::size_t most) {
    const auto [message, cut] = carried_message(task, most);
    return task_with(task, message, cut);
}

ordered_json settled_carried(const Settled& settled, std::size_t most) {
    return {{"requestId", settled.request_id},
            {"event", to_string(settled.ending)},
            {"task", task_carried(settled.task, most)}};
}

// The most bytes of `text`, cut at a character, whose written form (quoted
// and escaped, json::string_bytes) takes at most `budget` bytes. Escapes are
// per character, so the text is measured step by step, once.
std::size_t written_within(std::string_view text, std::size_t budget) {
    constexpr std::size_t kStep = 4096;
    if (json::string_bytes(text) <= budget) return text.size();
    // A text of 5000 plain letters with a budget of 4500: the first step of 4096 brings `used` to
    // 4098, and the remaining 904 would bring it to 5002, so the cut falls inside that second
    // step.
    std::size_t used = 2;  // the quotes
    std::size_t at = 0;
    while (at < text.size()) {
        const std::string_view step = text::cut_to_bytes(text.substr(at), kStep);
        // string_bytes counts a pair of quotes on every call, but the whole text has only one
        // pair, already in `used`.
        const std::size_t cost = json::string_bytes(step) - 2;
        if (used + cost > budget) {
            std::size_t fits = 0;
            // Tries halving lengths from the largest power of two in the step, keeping each prefix
            // that still fits. In the example 512 is too much, then 256, 128, 16 and 2 are kept:
            // 402 bytes, written up to exactly 4500, so 4498 are returned.
            for (std::size_t most = std::bit_floor(step.size()); most > 0; most /= 2) {
                const std::string_view more = text::cut_to_bytes(step, fits + most);
                // Cutting at a character can give back no more than is already kept, as when the
                // next character is wider than `most`; such a try is passed over.
                if (more.size() > fits && used + json::string_bytes(more) - 2 <= budget)
                    fits = more.size();
            }
            return at + fits;
        }
        used += cost;
        at += step.size();
    }
    return text.size();
}

}  // namespace

std::string_view to_string(Ending ending) {
    switch (ending) {
        case Ending::Responded:
            return "RESPONDED";
        case Ending::Failed:
            return "FAILED";
        case Ending::Cancelled:
            return "CANCELLED";
    }
    // Reached only by a value outside the enumerators.
    return "FAILED";
}

void to_json(ordered_json& out, const Task& task) {
    out = task_with(task, task.message, false);
}

void to_json(ordered_json& out, const Settled& settled) {
    // With the largest size as its bound no answer is cut, unlike in the Snapshot's history.
    out = settled_carried(settled, std::numeric_limits<std::size_t>::max());
}

Device::Answer Device::frame(std::uint64_t conn, std::string_view text, std::int64_t now_ms) {
    Answer answer;
    auto read = json::read(text);
    if (!read || !read->is_object()) return answer;
    const nlohmann::json& frame = *read;
    const auto p = frame.find("p");
    // The check is on the JSON type too: 1.0 or "1" is not answered.
    if (p == frame.end() || !p->is_number_integer() || *p != 1) return answer;
    const auto t = frame.find("t");
    // A missing or non-string type becomes "", which matches no branch below but still gets an
    // unsynced connection its Snapshot.
    const std::string type = t != frame.end() && t->is_string() ? t->get<std::string>() : "";
    if (type == "Resync") {
        // An absent lastSeenVersion is passed as null, which resync() treats as not a number.
        resync(conn, frame.value("lastSeenVersion", nlohmann::json()), answer.said);
        return answer;
    }
    // Must come before the request is handled: the Snapshot then shows the state the following Ack
    // and events build on.
    if (synced_conn_ != conn) resync(conn, nlohmann::json(), answer.said);
    if (type == "Submit") {
        submit(frame, now_ms, answer);
    } else if (type == "Fetch") {
        const auto id = frame.find("requestId");
        if (id != frame.end() && id->is_string())
            answer.said.push_back(
                {phone_frame("Text", this->text(id->get_ref<const std::string&>(),
                                          frame.value("from", nlohmann::json(0)))),
                 std::nullopt});
    } else if (type == "Cancel") {
        const auto id = frame.find("requestId");
        // A Cancel that arrives after its request settled, or names another one, changes nothing.
        // A matching one only marks the request: it stays live, and a new Submit is refused as
        // Busy, until settle() is called.
        if (live_ && id != frame.end() && id->is_string() && *id == live_->request_id) {
            live_->stopping = true;
            answer.stop = true;
        }
    }
    return answer;
}

void Device::resync(std::uint64_t conn, const nlohmann::json& last_seen, std::vector<Said>& said) {
    // With version 7 held, a last seen 7 or 3 gets the Snapshot alone; 8 or null gets the Error
    // first. The Snapshot follows in both cases.
    if (!last_seen.is_number() || last_seen.get<double>() > static_cast<double>(version_))
        said.push_back({std::string(kResyncRequired), std::nullopt});
    synced_conn_ = conn;
    said.push_back({phone_frame("Snapshot", {{"snapshot", snapshot()}}), std::nullopt});
}

void Device::submit(const nlohmann::json& frame, std::int64_t now_ms, Answer& answer) {
    const auto id = frame.find("requestId");
    const auto given = frame.find("text");
    // A view into `frame`, without a copy; the accepted text is copied into the Task below, since
    // live_ outlasts the frame.
    const std::string_view text =
        given != frame.end() && given->is_string()
            ? text::trim(given->get_ref<const nlohmann::json::string_t&>())
            : std::string_view();
    std::optional<std::string_view> refused;
    if (live_)
        refused = reason::kBusy;
    else if (id == frame.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
             text.empty())
        refused = reason::kMalformed;
    else if (text::count_scalars(text) > kSubmitChars)
        refused = reason::kTooLong;
    // The Ack goes first, so the page learns of the acceptance before the request's events.
    answer.said.push_back({ack(refused), std::nullopt});
    if (refused) return;
    live_ = Live{id->get<std::string>(), Task{std::string(text), "EXECUTING", "", now_ms}};
    answer.said.push_back(event("TaskCreated", live_->request_id, nullptr));
    // working() has a value here: live_ was just set and its `carried` is empty, which differs
    // even from an empty answer's {0, false}.
    answer.said.push_back(*working());
    answer.start = true;
}

ordered_json Device::text(const std::string& request_id, const nlohmann::json& from) const {
    const Task* task = nullptr;
    if (live_ && live_->request_id == request_id) task = &live_->task;
    for (const auto& settled : history_)
        if (settled.request_id == request_id) task = &settled.task;
    // Stays empty for a negative, fractional or non-numeric `from`, which is then answered as
    // missing.
    std::optional<std::size_t> at;
    if (from.is_number_unsigned()) at = from.get<std::size_t>();
    // Unsigned numbers pass this test too. One too large for int64_t turns negative here and keeps
    // the value taken above, which then lies past the answer's end.
    if (from.is_number_integer() && from.get<std::int64_t>() >= 0)
        at = static_cast<std::size_t>(from.get<std::int64_t>());
    if (task == nullptr || !at || *at > task->message.size())
        return {{"requestId", request_id}, {"missing", true}};
    // A `from` inside a character starts at the character.
    const std::string_view answer = task->message;
    // If a character begins at byte 4 and `from` is 5, start is 4, and the reply's "from" says 4.
    // A `from` equal to the answer's size is valid: empty text and a null next.
    const std::size_t start = text::cut_to_bytes(answer, *at).size();
    // No more bytes than the bound can be written in fewer: measure those only.
    std::string_view piece = text::cut_to_bytes(answer.substr(start), kFetchBytes);
    // The 2 is for the quotes written_within counts and kFetchBytes does not. A piece of 1048576
    // newlines, each written as two bytes, is cut to 524288.
    piece = piece.substr(0, written_within(piece, kFetchBytes + 2));
    const std::size_t next = start + piece.size();
    return {{"requestId", request_id},
            {"from", start},
            {"text", piece},
            {"next", next < answer.size() ? ordered_json(next) : ordered_json(nullptr)}};
}

Said Device::event(std::string_view kind, const std::string& request_id, ordered_json task) {
    ++version_;
    ordered_json said = {
        {"version", version_},
        {"event", {{"kind", kind}, {"requestId", request_id}, {"task", std::move(task)}}}};
    // Braced initializers run left to right, so the frame is written from `said` before it is
    // moved away.
    return {phone_frame("Event", said), std::move(said)};
}

void Device::grew(std::string_view piece) {
    if (live_) live_->task.message += piece;
}

std::optional<Said> Device::working() {
    if (!live_) return std::nullopt;
    const auto [message, cut] = carried_message(live_->task, kCarriedBytes);
    const std::pair<std::size_t, bool> carried{message.size(), cut};
    // The answer only grows while live, so an equal size and cut mean equal bytes. In plain
    // letters, 16384 bytes give {16384, false}; one more gives {16384, true} and a last event;
    // after that nothing changes.
    if (live_->carried == carried) return std::nullopt;
    live_->carried = carried;
    return event("TaskWorking", live_->request_id, task_carried(live_->task, kCarriedBytes));
}

std::optional<Said> Device::settle(Ending ending, std::optional<std::string> message) {
    if (!live_) return std::nullopt;
    // live_ is emptied before the event is made, so the device can take a new Submit as soon as
    // this returns.
    Live ended = std::move(*live_);
    live_.reset();
    ended.task.state = to_string(ending);
    // Without a message the text gathered by grew() stays as the answer, as for a cancelled
    // request.
    if (message) ended.task.message = std::move(*message);
    history_.push_back({std::move(ended.request_id), ending, std::move(ended.task)});
    std::size_t bytes = 0;
    for (const auto& kept : history_) bytes += settled_bytes(kept);
    // Drops the oldest until both limits hold, but never the one just added, even if it alone
    // passes kHistoryBytes. Five texts of 1 MiB lose one: four make exactly 4 MiB, which is
    // allowed.
    while (history_.size() > 1 && (history_.size() > kHistoryKeep || bytes > kHistoryBytes)) {
        bytes -= settled_bytes(history_.front());
        history_.pop_front();
    }
    // As much of the answer as one event may carry; the rest is fetched.
    const Settled& settled = history_.back();
    // Bounded by written size, since escaping can make an answer several times longer than its
    // bytes.
    const std::size_t fits = written_within(settled.task.message, kEventAnswerBytes);
    return event(to_string(ending), settled.request_id, task_carried(settled.task, fits));
}

// Reads the state without advancing version_, so the next event is one above the version given
// here.
ordered_json Device::snapshot() const {
    ordered_json request = nullptr;
    if (live_)
        request = {{"requestId", live_->request_id},
                   {"settled", false},
                   {"cancellable", true},
                   {"task", task_carried(live_->task, kCarriedBytes)},
                   {"prompts", ordered_json::array()}};
    ordered_json history = ordered_json::array();
    for (const auto& settled : history_) history.push_back(settled_carried(settled, kCarriedBytes));
    // The last settled is the history's last: named, not carried again.
    ordered_json last = nullptr;
    if (!history_.empty())
        last = {{"requestId", history_.back().request_id},
                {"event", to_string(history_.back().ending)}};
    return {{"version", version_},
            {"request", std::move(request)},
            {"lastSettled", std::move(last)},
            {"settledHistory", std::move(history)}};
}

std::optional<std::string> cannot_think(const Result<Readiness>& readiness) {
    // A failed check counts as not ready, so the request ends with this text instead of running a
    // turn.
    if (!readiness)
        return fmt::format("Kyv could not check its model server: {}", readiness.error());
    if (readiness->ready) return std::nullopt;
    return fmt::format("Kyv cannot think yet: its model server is {}.",
                       runtime_words(readiness->state));
}

std::pair<Ending, std::optional<std::string>> ending_of(
    const Result<agents::TurnOutcome>& outcome) {
    using Kind = agents::TurnOutcome::Kind;
    if (!outcome)
        return {Ending::Failed, fmt::format("Kyv could not take that: {}", outcome.error())};
    switch (outcome->kind) {
        case Kind::Spoke:
            // This text replaces what was streamed when it is passed to settle(); the empty
            // message for Cancelled leaves the streamed part in place.
            return {Ending::Responded, outcome->text};
        case Kind::Cancelled:
            return {Ending::Cancelled, std::nullopt};
        case Kind::Unavailable:
        case Kind::NoAnswer:
            return {Ending::Failed, fmt::format("Kyv could not answer: {}", outcome->reason)};
        case Kind::ModelBusy:
            // With no holder this reads "The model is busy; try again shortly.", otherwise " with
            // " and the holder come before the semicolon.
            return {Ending::Failed,
                    fmt::format("The model is busy{}; try again shortly.",
                                outcome->holder.empty() ? "" : " with " + outcome->holder)};
        case Kind::NothingToDo:
            return {Ending::Failed, "Nothing was said."};
    }
    // A kind not matched above still ends the request, with its own word as the reason.
    return {Ending::Failed, std::string(agents::to_string(outcome->kind))};
}

}  // namespace kyv::remote::phone
