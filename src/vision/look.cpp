// The look and the question about the screen.
#include "vision/look.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agents/lease.hpp"
#include "environment/capability.hpp"
#include "text/text.hpp"
#include "vision/report.hpp"

namespace kyv::vision::look {
namespace {

namespace observation = environment::observation;

// Activity writes never change a look's outcome.
void mark_stage(db::Connection& conn, std::string_view agent_id, sight::VisionStage stage,
                std::string_view note, std::int64_t now) {
    (void)sight::set_activity(conn, agent_id, stage, note, now);
}

}  // namespace

Result<db::Connection> open_store(const std::filesystem::path& path) {
    return environment::capability::open(path);
}

std::string failure_note(std::string_view error) {
    // Without a line feed, find returns npos and substr keeps the whole text. "disk full\r\nat
    // page 7" becomes "disk full".
    std::string_view line = error.substr(0, error.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    const std::string_view kept = text::cut_to_scalars(line, kNoteChars);
    // Equal byte sizes mean nothing was cut. A line of 140 ASCII characters is returned unchanged;
    // one of 200 becomes its first 140 plus "...", 143 in all.
    if (kept.size() == line.size()) return std::string(line);
    return std::string(kept) + "...";
}

Result<sight::VisualObservation> look(db::Connection& conn, std::string_view agent_id,
                                      observation::Capturer& capturer,
                                      const ollama::VisionModel& model, std::int64_t now) {
    // Read once and used for both the CAPTURING row and the FAILED row of a refused capture, so an
    // agent without the grant gets no activity row from an attempt. It does not gate the capture
    // itself; observe_selected below decides that.
    const bool granted =
        environment::capability::live_grant(conn, agent_id,
                                            environment::capability::Capability::ObserveScreen, now)
            .has_value();
    if (granted) mark_stage(conn, agent_id, sight::VisionStage::Capturing, "", now);

    auto captured = observation::observe_selected(conn, agent_id, capturer, now);
    if (!captured) {
        if (granted)
            mark_stage(conn, agent_id, sight::VisionStage::Failed, failure_note(captured.error()),
                       now);
        return fail(fmt::format("{}: {}", kCouldNotSee, captured.error()));
    }
    // No grant test is needed any more, because a capture exists only if observe_selected allowed
    // it.
    mark_stage(conn, agent_id, sight::VisionStage::Analyzing, "", now);

    auto described = model.describe_image(ollama::VisionRequest{
        .image_path = captured->image_path,
        .prompt = std::string(report::kVisionPrompt),
        .num_predict = kReportTokens,
    });
    if (!described) {
        mark_stage(conn, agent_id, sight::VisionStage::Failed, failure_note(described.error()),
                   now);
        // The note above keeps the model's bare error, while the returned text gains the head that
        // outcome_of_failure tests for. With the real client both heads show: "could not read the
        // screen: Local vision engine unavailable: the capture is empty".
        return fail(fmt::format("{}: {}", kCouldNotRead, described.error()));
    }
    // The real client already fails on a blank reply, but the VisionModel interface does not
    // promise that, so another implementation is caught here.
    if (text::trim(described->text).empty()) {
        mark_stage(conn, agent_id, sight::VisionStage::Failed, kNoWords, now);
        return fail(fmt::format("{}: {}", kCouldNotRead, kNoWords));
    }

    const report::VisionReport read = report::parse(described->text);
    // The model name is the one the description carries, which may differ from the configured one,
    // and the time is the start of the look rather than the end of the reading.
    sight::VisualObservation seen{
        .capture_id = captured->capture_id,
        .agent_id = std::string(agent_id),
        .at = now,
        .width = captured->width,
        .height = captured->height,
        .image_path = captured->image_path,
        .model = described->model,
        .summary = read.summary,
        .findings = read.findings,
        .dropped = read.dropped,
        .confidence = read.confidence,
    };
    TRY(sight::store(conn, seen));  // ANALYZING stays: the indicator ages it into a failure
    // GRANTED is written only after the observation is stored, so this row never announces a
    // sighting that was not saved.
    mark_stage(conn, agent_id, sight::VisionStage::Granted, "", now);
    return seen;
}

void to_json(nlohmann::ordered_json& out, const SightingView& view) {
    out = nlohmann::ordered_json::object();
    out["observation"] = view.observation;
    out["thought"] = view.thought;
}

Result<SightingView> look_and_answer(db::Connection& look_conn, db::Connection& lease_conn,
                                     agents::AgentRuntime& runtime, std::string_view agent_id,
                                     std::string_view question, observation::Capturer& capturer,
                                     const ollama::VisionModel& model, std::int64_t now) {
    // Two different refusals: a database error leaves through TRY with its own text, while false
    // means the lease was not obtained and leads to the busy text.
    if (!TRY(agents::lease::acquire_lease(lease_conn, agent_id, kLookLeaseMs))) {
        // This is a second query, so the holder may have let go in between; the text then ends
        // right after the head.
        const auto holder = TRY(agents::lease::lease_holder(lease_conn));
        return fail(fmt::format("{}{}", kModelInUse, holder ? holder->holder : ""));
    }
    // Created only after the lease is obtained, so the busy return above never releases another
    // holder's lease. Its destructor runs on each later return, including the TRY exits, and needs
    // lease_conn to be still open.
    const agents::lease::LeaseRelease release(lease_conn, agent_id);

    sight::VisualObservation seen = TRY(look(look_conn, agent_id, capturer, model, now));
    // Runs while the lease is still held and only after a successful look, so a failed look never
    // starts a turn.
    agents::TurnOutcome thought =
        TRY(agents::turn::say(runtime, agent_id, sight::format_sighting(question, seen)));
    return SightingView{std::move(seen), std::move(thought)};
}

}  // namespace kyv::vision::look
