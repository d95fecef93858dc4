// The conversational turn: the operator's text goes to one agent, the agent
// answers through the local reasoning model in its own voice, and the turn
// records both sides, leaves one memory of the reply, moves the agent's
// status and ends with a `TurnOutcome`. A turn only talks and records.
//
// Entry points: `say_streaming` (pieces reach a sink as they arrive; a cancel
// check can stop it) and `say` (the whole reply at the end). Both check the
// text and the engine's readiness, take the model lease for the agent, run the
// turn's core and give the lease back on every way out. `turn` is the core
// alone, for callers that hold the lease themselves.
//
// Outcomes are values; store errors (SQLite's text, "Query returned no rows"
// for an unknown agent) are the Result's error. A turn runs on its caller's
// thread and blocks it on SQLite and on the model server; the runtime's
// connection must not be used by another thread meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/agent.hpp"
#include "agents/context.hpp"
#include "db/connection.hpp"
#include "reasoning/generation.hpp"
#include "util/result.hpp"

namespace kyv::agents {

// What a turn works with. The reasoner is borrowed and must outlive the
// runtime; the connection is the turn's own. Every read and write of the turn
// (status, model lease, context, session and turns, the reply's memory) goes
// through that one connection, so that its page cache stays valid from the
// turn's own writes to the next turn's context read: when nothing else wrote
// in between, the next turn ranks the memories without reading them from the
// file again.
struct AgentRuntime {
    const reasoning::ReasoningEngine& reasoner;  // readiness and generation
    db::Connection store;
};

// How a turn ended. JSON: {"outcome": word, then the variant's fields}.
struct TurnOutcome {
    enum class Kind { Spoke, Unavailable, NoAnswer, ModelBusy, NothingToDo, Cancelled };

    Kind kind = Kind::NothingToDo;
    std::string text;                     // SPOKE: the cleaned reply
    std::string model;                    // SPOKE: the model that answered
    std::uint32_t completion_tokens = 0;  // SPOKE
    double tokens_per_second = 0;         // SPOKE
    std::string reason;                   // UNAVAILABLE, NO_ANSWER
    std::string holder;                   // MODEL_BUSY: possibly empty

    static TurnOutcome spoke(std::string text, std::string model, std::uint32_t completion_tokens,
                             double tokens_per_second);
    static TurnOutcome unavailable(std::string reason);
    static TurnOutcome no_answer(std::string reason);
    static TurnOutcome model_busy(std::string holder);
    static TurnOutcome nothing_to_do();
    static TurnOutcome cancelled();

    bool operator==(const TurnOutcome&) const = default;
};

// "SPOKE", "UNAVAILABLE", "NO_ANSWER", "MODEL_BUSY", "NOTHING_TO_DO", "CANCELLED".
std::string_view to_string(TurnOutcome::Kind kind);

// SPOKE: outcome, text, model, completionTokens, tokensPerSecond;
// UNAVAILABLE and NO_ANSWER: outcome, reason; MODEL_BUSY: outcome, holder;
// NOTHING_TO_DO and CANCELLED: outcome alone.
void to_json(nlohmann::ordered_json& j, const TurnOutcome& outcome);
// Appends to_json's form of `outcome` as json::append_compact writes it, the
// same bytes, with a spoken reply's text written straight from the outcome:
// a long reply is not copied into a JSON value first.
void append_outcome(std::string& out, const TurnOutcome& outcome);
// The same for a spoken reply, in two parts: what comes before its text's
// JSON string, and what comes after it.
void append_spoken_head(std::string& out, const TurnOutcome& outcome);
void append_spoken_tail(std::string& out, const TurnOutcome& outcome);

namespace turn {

// The fixed values of every turn.
inline constexpr std::int64_t kLeaseTtlMs = 300'000;
inline constexpr std::uint32_t kMaxTokens = 1600;
inline constexpr float kTemperature = 0.7F;
// The reply's memory keeps this many characters (Unicode scalar values).
inline constexpr std::size_t kMemoryChars = 4000;

// The value stored under the trimmed, lower-cased name, or absent.
std::optional<double> trait_value(const Personality& map, std::string_view name);

// UNAVAILABLE for an engine that cannot serve, its reason naming the engine
// once ("Local reasoning engine unavailable: ..."); none for READY and
// MODEL_MISSING, with which a turn goes on.
std::optional<TurnOutcome> unavailable(const reasoning::RuntimeStatus& status);

// A turn whose reply travels piece by piece: `sink` gets one thinking mark at
// the model's first non-empty thinking text and then every non-empty piece of
// the reply, raw, on this thread. `cancelled` is asked while the readiness
// check waits for the model list (a cancel there ends the turn CANCELLED with
// nothing written), before the request, before each line of the stream and
// while each is awaited, and once after a failed generation; it is
// called on this thread while another sets its flag, so it must read an
// atomic. A generation that completed is finished normally however
// `cancelled` answers afterwards.
Result<TurnOutcome> say_streaming(AgentRuntime& runtime, std::string_view agent_id,
                                  std::string_view text, const reasoning::ChunkSink& sink,
                                  const reasoning::CancelCheck& cancelled);

// A turn whose reply comes whole at the end. Blank text is NOTHING_TO_DO
// without touching anything; another holder of the model lease gives
// MODEL_BUSY with that holder; the agent must exist.
Result<TurnOutcome> say(AgentRuntime& runtime, std::string_view agent_id, std::string_view text);

// The core of a plain turn for a caller that holds the model lease: no blank
// test, no readiness check, no lease handling. `text` is used as given.
Result<TurnOutcome> turn(AgentRuntime& runtime, std::string_view agent_id, std::string_view text);

// The shared end of both paths: UNAVAILABLE (status ERROR) for a failed
// generation, NO_ANSWER (status ERROR) for a reply that is empty once its
// think blocks are gone, else the reply stored as a turn and remembered (its
// first 4000 characters) and SPOKE (status WORKING).
Result<TurnOutcome> finish_turn(AgentRuntime& runtime, std::string_view agent_id,
                                const ContextSession& session,
                                Result<reasoning::GenerationResult> generation);

// The reply without its "<think>…</think>" blocks (exact, case-sensitive tags,
// no nesting; an unclosed block runs to the end), trimmed at both ends:
// written in the text's own buffer, which it gives back.
std::string strip_think(std::string text);

// The "HOW TO WRITE" lines drawn from the agent's personality.
std::string style_directives(const AgentContext& context);

}  // namespace turn
}  // namespace kyv::agents
