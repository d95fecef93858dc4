// One command call as the shell hands it to the application's command
// handler: the name, the arguments (a JSON object, or a raw byte payload that
// no command accepts), the application handle, the label of the window the
// call came from, and the reply channel.
//
// Arguments that arrive as text become a Payload through `from_json_text`
// alone: the strict reader (json/reader.hpp) reads them, a text that is not
// JSON or nests too deep is refused whole, and a key given twice is kept as a
// note on the argument that holds it, which that argument's reader then
// reports ("duplicate field `{key}`").
//
// The reply channel answers exactly once: resolve with a JSON value or reject
// with a JSON value (the system rejects with JSON strings). Later answers are
// ignored. A rejection text longer than kMaxRejectionChars characters is cut
// there and ends with "…": texts that quote the caller's input never send a
// megabyte of it back. Copies of a Reply share one answer; when the last copy
// goes without an answer the call is rejected with "Command {} ended without
// a reply", so a lost call never leaves its caller waiting. The answer
// callback runs on the thread that answers (or drops the last copy).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "shell/app_handle.hpp"

namespace kyv::shell {

inline constexpr std::size_t kMaxRejectionChars = 2000;

// What a call finally gets: the resolved value, or the rejection payload.
using Answer = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;
using AnswerCallback = std::function<void(Answer)>;

// The call's arguments: a JSON object (the usual case) or raw bytes.
class Payload {
  public:
    Payload() : body_(nlohmann::json::object()) {}
    // A JSON payload; null becomes the empty object.
    Payload(nlohmann::json args);  // NOLINT(google-explicit-constructor): a payload is its JSON
    static Payload from_bytes(std::vector<std::uint8_t> bytes);
    // The arguments written as JSON text, read strictly (see above).
    static Result<Payload, json::ReadError> from_json_text(std::string_view text,
                                                           json::ReadOptions options = {});

    bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(body_); }
    // The JSON arguments; nullptr for a byte payload.
    const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&body_); }
    // The bytes; nullptr for a JSON payload.
    const std::vector<std::uint8_t>* bytes() const {
        return std::get_if<std::vector<std::uint8_t>>(&body_);
    }
    // The keys given twice in the text, at most one per argument.
    const std::vector<json::Duplicate>& duplicates() const { return duplicates_; }

  private:
    std::variant<nlohmann::json, std::vector<std::uint8_t>> body_;
    std::vector<json::Duplicate> duplicates_;
};

class Reply {
  public:
    // A channel whose answer goes to `on_answer`; `command` names the call in
    // the dropped-reply text.
    Reply(std::string command, AnswerCallback on_answer);

    // Each returns true when it was the answer, false when one came before.
    bool resolve(nlohmann::ordered_json value) const;
    bool reject(nlohmann::ordered_json error) const;
    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Call {
    std::string command;
    Payload args;
    AppHandle app;
    std::string window = "main";
    Reply reply;
};

// The application's command handler: true when it took the call (it then
// owns the reply), false when it knows no command of that name; the shell then
// rejects the call with "Command {} not found".
using CommandHandler = std::function<bool(Call)>;

// Delivers a command call as the front end would: on the event-loop thread,
// to the application's command handler; an unknown command is rejected with
// "Command {} not found". `on_answer` gets the one answer, on the thread
// that gives it.
void invoke(const AppHandle& app, std::string command, Payload args, AnswerCallback on_answer,
            std::string window = "main");
// The same, for a caller whose own thread may deliver the call: when the event
// loop runs and no task of it is under way, the calling thread takes the
// loop's turn (app_core.hpp), runs the tasks posted before and still waiting,
// then the handler, so the call is ordered against everything the loop runs
// exactly as a posted one; otherwise it is posted as by invoke. Either way the
// synchronous commands run one after another, never beside a task of the
// loop. The IPC gateway calls so: on a free loop a call costs no hand-over
// between threads.
void invoke_here_when_free(const AppHandle& app, std::string command, Payload args,
                           AnswerCallback on_answer, std::string window = "main");

// The rejection texts the shell itself gives.
std::string command_not_found_text(std::string_view command);
std::string reply_dropped_text(std::string_view command);

}  // namespace kyv::shell
