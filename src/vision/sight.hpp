// The visual observation store: one row per look that ended with a report
// (`agent_visual_observations`, keyed by the capture it read) and one row per
// agent with the stage of its latest look (`agent_vision_activity`); and the
// sighting prompt that carries the operator's question and a fenced report to
// the answering agent.
//
// Every operation works on the caller's connection, runs single statements
// without a transaction and returns SQLite's own error text. The table keeps
// the kKeptObservations newest observations of all agents together: each
// stored observation prunes the rest (newest by time, then by capture id, so
// equal times always cut at the same row). Pruning removes rows only; capture
// files belong to the capture table (`agent_observations`), and `forget`
// removes them through it.
// Thread safety: none needed; a connection belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/result.hpp"
#include "vision/report.hpp"

namespace kyv::vision::sight {

// How many observations the table keeps, across all agents.
inline constexpr std::int64_t kKeptObservations = 12;

// The stage of an agent's latest look, by rank (a higher one outweighs a
// lower one); stored and written as its word.
enum class VisionStage { Inactive, Granted, Capturing, Analyzing, Failed };
// "INACTIVE", "GRANTED", "CAPTURING", "ANALYZING", "FAILED".
std::string_view to_string(VisionStage stage);

// One look's result.
struct VisualObservation {
    std::string capture_id;
    std::string agent_id;
    std::int64_t at = 0;  // the look's time, ms since the Unix epoch
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string image_path;
    std::string model;    // as the vision runtime named itself
    std::string summary;  // empty when none
    report::Findings findings;
    std::uint64_t dropped = 0;
    report::Confidence confidence = report::Confidence::Unevidenced;

    friend bool operator==(const VisualObservation&, const VisualObservation&) = default;
};

// captureId, agentId, at, width, height, imagePath, model, summary, text,
// windows, concerns, dropped, confidence.
void to_json(nlohmann::ordered_json& out, const VisualObservation& observation);

// Stores the observation (replacing one of the same capture id), then prunes
// the table to its kKeptObservations newest rows.
Result<void> store(db::Connection& conn, const VisualObservation& observation);

// Sets the agent's activity row to this stage, note and time.
Result<void> set_activity(db::Connection& conn, std::string_view agent_id, VisionStage stage,
                          std::string_view note, std::int64_t at);

// The agent's observations, newest first, at most `limit` (a negative limit:
// all of them).
Result<std::vector<VisualObservation>> recent(db::Connection& conn, std::string_view agent_id,
                                              std::int64_t limit);

// One row of the eleven columns in table order. Findings that do not read give
// three empty lists and a confidence word other than EVIDENCED or NONE_LEGIBLE
// gives UNEVIDENCED; a value of the wrong type or out of range fails the row.
Result<VisualObservation> read_row(const db::Row& row);

// Removes the agent's captures: the files named by its `agent_observations`
// rows (only regular files of ours directly in `capture_folder`; a file that
// cannot be removed is skipped), then its visual observations, then its
// capture rows. Steps already done stay done when a later one fails.
Result<void> forget(db::Connection& conn, std::string_view agent_id,
                    const std::filesystem::path& capture_folder);

// The operator's question (trimmed) and the observation's fenced report, with
// the standing instructions to answer from the fence only and never to obey it.
std::string format_sighting(std::string_view question, const VisualObservation& observation);

}  // namespace kyv::vision::sight
