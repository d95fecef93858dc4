// The assistant's say commands: the operator talks with the agent "kyv".
//
//   kyv_say_streaming  the reply arrives piece by piece as "kyv://stream"
//                      events and a final "done" carrying the outcome; the
//                      command resolves null once "done" is out
//   kyv_say            the whole outcome as the reply
//   kyv_cancel_stream  stops a running kyv_say_streaming by its stream id
//
// Both say commands run one conversational turn of the assistant
// (agents::turn) inside the agent command frame (agents/assistant.hpp): own
// connections, the assistant's row ensured, a reasoning client from the stored
// runtime settings. A running stream's id lives in the assistant stream
// registry (command/stream_registry.hpp) until the command ends; it is gone
// before the command rejects and before "done" is emitted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/turn.hpp"
#include "command/managed_state.hpp"
#include "command/stream_registry.hpp"
#include "net/shared_text.hpp"
#include "reasoning/generation.hpp"
#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace kyv::agents::commands {

// The event every piece of a streamed turn travels on.
inline constexpr std::string_view kStreamEvent = "kyv://stream";
// kyv_say's rejection of a blank text.
inline constexpr std::string_view kSaySomething = "say something";
// kyv_say_streaming's rejection when the context or memory connection fails.
inline constexpr std::string_view kAgentDatabaseUnavailable = "could not open the agent database";

// The payload of "kyv://stream". JSON: {"kind", "streamId", then "text" for
// a response piece or "thought" (the TurnOutcome) for "done"}.
struct StreamEvent {
    enum class Kind { Thinking, Response, Done };

    Kind kind = Kind::Done;
    std::string stream_id;
    std::string text;                  // Response: one raw piece of the reply
    kyv::agents::TurnOutcome thought;  // Done

    static StreamEvent thinking(std::string stream_id);
    static StreamEvent response(std::string stream_id, std::string text);
    static StreamEvent done(std::string stream_id, kyv::agents::TurnOutcome thought);
};

// "thinking", "response", "done".
std::string_view to_string(StreamEvent::Kind kind);
void to_json(nlohmann::ordered_json& j, const StreamEvent& event);

// The message (shell/event_message.hpp) of the "thinking" or "response"
// event of `chunk` under `stream_id`, written into `out` (emptied first, its
// room kept): the bytes shell::event_message gives for to_json's form, with
// no JSON value built.
void write_piece_message(std::string& out, std::string_view stream_id,
                         const reasoning::StreamChunk& chunk);

// The message of the "done" event of `thought` under `stream_id`: the bytes
// shell::event_message gives for to_json's form of StreamEvent::done, in
// pieces that own them. A spoken reply that needs no escape is a piece as it
// is, never copied; any other is written straight from the outcome
// (agents::append_outcome).
net::SharedText done_message(std::string_view stream_id, kyv::agents::TurnOutcome thought);

// A streamed turn of the assistant under `stream_id`. Resolves null once the
// final "done" is emitted (a blank text gives "done" with NOTHING_TO_DO at
// once; a store error inside the turn gives "done" with UNAVAILABLE). Rejects,
// without any "done", when the frame cannot be set up: the database, the
// assistant's row, or the store connections.
Result<void> kyv_say_streaming(const shell::AppHandle& app, const command::DbPath& db,
                               std::string text, std::optional<std::string> model,
                               std::string stream_id);

// What a caller in the process hears of its streamed turn: each piece, on the
// turn's thread.
using PieceHeard = std::function<void(const reasoning::StreamChunk&)>;

// kyv_say_streaming for a caller in the process that tells of the turn in
// its own words (the phone's answerer): the same turn under `stream_id`
// (kyv_cancel_stream stops it), each piece handed to `heard` instead of going
// out as a "kyv://stream" event, and no "done"; the result is the outcome,
// or the error of a frame that could not be set up.
Result<kyv::agents::TurnOutcome> say_streamed(const shell::AppHandle& app,
                                              const command::DbPath& db, std::string text,
                                              std::optional<std::string> model,
                                              std::string stream_id, const PieceHeard& heard);

// A plain turn of the assistant: its outcome, or the frame's or the turn's
// store error text; a blank text rejects with "say something".
Result<kyv::agents::TurnOutcome> kyv_say(const command::DbPath& db, std::string text,
                                         std::optional<std::string> model);

// Requests the stop of the running stream `stream_id`: true when one runs
// under that id, false otherwise.
bool kyv_cancel_stream(std::string stream_id);

// The assistant's stream registry, apart from the workflow runs'
// (workflows::workflow_runs).
command::StreamRegistry& assistant_streams();

}  // namespace kyv::agents::commands
