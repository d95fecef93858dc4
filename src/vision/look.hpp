// The look: one complete reading of the screen for one agent, and the shared
// road of every question about the screen.
//
// `look` captures the selected target (else the first display) through the
// observation paths, which check OBSERVE_SCREEN, audit and store the capture;
// has the vision model read it with the fixed report prompt; parses the reply
// and stores it as a visual observation. It writes the agent's activity row
// as it goes, every row at the caller's `now`: CAPTURING (only for an agent
// with a live OBSERVE_SCREEN grant), ANALYZING once a capture exists, then
// GRANTED, or FAILED with failure_note when the capture (with the grant), the
// model or its reply fails. A failed activity write is ignored; a failure to
// store the observation returns the database's text and leaves ANALYZING.
// Failure texts, which callers classify by their heads:
//   "could not see the screen: {e}"   the capture failed or was refused
//   "could not read the screen: {e}"  the model failed, or returned no words
//   anything else                     a database text
//
// `look_and_answer` holds the model lease (in the agent's name, kLookLeaseMs)
// around the look and one conversational turn over the sighting prompt; when
// another holder has the lease it captures nothing and fails with
// "the model is in use by {holder}". The lease is released when the agent
// still holds it, whatever happened.
// Thread safety: runs on the caller's thread and blocks it (capture, model).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agents/turn.hpp"
#include "db/connection.hpp"
#include "environment/observation.hpp"
#include "util/result.hpp"
#include "vision/ollama.hpp"
#include "vision/sight.hpp"

namespace kyv::vision::look {

// How long the look holds the model lease before another holder may take it.
inline constexpr std::int64_t kLookLeaseMs = 180'000;
// The most tokens the vision model may write for one report.
inline constexpr std::uint32_t kReportTokens = 700;
// How many characters of an error's first line a FAILED note keeps.
inline constexpr std::size_t kNoteChars = 140;

inline constexpr std::string_view kCouldNotSee = "could not see the screen";
inline constexpr std::string_view kCouldNotRead = "could not read the screen";
inline constexpr std::string_view kNoWords = "the vision model returned no words";
inline constexpr std::string_view kModelInUse = "the model is in use by ";

// A connection on the database at `path` (the agents, environment and
// vision tables are made at start); the opener's text on failure.
Result<db::Connection> open_store(const std::filesystem::path& path);

// The note of a FAILED stage: the error's first line (without a carriage
// return before the line feed), trimmed, and when longer than kNoteChars
// characters its first kNoteChars followed by "...".
std::string failure_note(std::string_view error);

// One look for `agent_id` at `now`; the stored observation.
Result<sight::VisualObservation> look(db::Connection& conn, std::string_view agent_id,
                                      environment::observation::Capturer& capturer,
                                      const ollama::VisionModel& model, std::int64_t now);

// A successful look and how the agent's answering turn ended.
struct SightingView {
    sight::VisualObservation observation;
    agents::TurnOutcome thought;
};
// {"observation","thought"}
void to_json(nlohmann::ordered_json& out, const SightingView& view);

// The lease taken on `lease_conn`, the look on `look_conn`, then one turn of
// `runtime` with sight::format_sighting(question, observation) as the operator's
// message (not cut), then the lease released.
Result<SightingView> look_and_answer(db::Connection& look_conn, db::Connection& lease_conn,
                                     agents::AgentRuntime& runtime, std::string_view agent_id,
                                     std::string_view question,
                                     environment::observation::Capturer& capturer,
                                     const ollama::VisionModel& model, std::int64_t now);

}  // namespace kyv::vision::look
