// The vision command bodies and the assistant's look.
#include "vision/commands.hpp"

#include <algorithm>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "agents/assistant.hpp"
#include "agents/runtime.hpp"
#include "environment/capability.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"

namespace kyv::vision::sight {
namespace {

namespace assistant = kyv::agents::assistant;

}  // namespace

ollama::Client resolve_model(const std::filesystem::path& path,
                             const std::optional<std::string>& model) {
    return ollama::client_for(path, model);
}

reasoning::ollama::ReasoningClient resolve_reasoner(const std::filesystem::path& path,
                                                    const std::optional<std::string>& model) {
    return assistant::make_reasoner(path, model, assistant::kTurnTimeout);
}

void to_json(nlohmann::ordered_json& out, const LookOutcome& outcome) {
    out = nlohmann::ordered_json::object();
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, SightingView>) {
                out["outcome"] = "Saw";
                out["observation"] = v.observation;
                out["thought"] = v.thought;
            } else if constexpr (std::is_same_v<V, LookOutcome::NotPermitted>) {
                out["outcome"] = "NotPermitted";
            } else if constexpr (std::is_same_v<V, LookOutcome::CouldNotSee>) {
                out["outcome"] = "CouldNotSee";
                out["reason"] = v.reason;
            } else if constexpr (std::is_same_v<V, LookOutcome::CouldNotRead>) {
                out["outcome"] = "CouldNotRead";
                out["reason"] = v.reason;
            } else {
                out["outcome"] = "ModelBusy";
                out["holder"] = v.holder;
            }
        },
        outcome.value);
}

LookOutcome outcome_of_failure(db::Connection& conn, std::string_view error, std::int64_t now) {
    if (error.starts_with(MODEL_IN_USE)) {
        while (error.starts_with(MODEL_IN_USE)) error.remove_prefix(MODEL_IN_USE.size());
        return {LookOutcome::ModelBusy{std::string(error)}};
    }
    const auto verdict = environment::capability::check(
                             conn, assistant::ASSISTANT_ID,
                             environment::capability::Capability::ObserveScreen, std::nullopt, now)
                             .verdict;
    if (!verdict.permits()) return {LookOutcome::NotPermitted{}};
    if (error.starts_with(COULD_NOT_READ)) return {LookOutcome::CouldNotRead{std::string(error)}};
    return {LookOutcome::CouldNotSee{std::string(error)}};
}

Result<LookOutcome> kyv_look_on(const std::filesystem::path& path,
                                environment::observation::Capturer& capturer,
                                std::string_view asked,
                                const std::optional<std::string>& vision_model,
                                const std::optional<std::string>& model) {
    const std::string_view question = text::trim(asked);
    if (question.empty()) return fail(std::string(ASK_SOMETHING));

    const auto reasoner =
        TRY(assistant::assistant_frame(path, model, assistant::kTurnTimeout, open_store));
    agents::AgentRuntime runtime{reasoner, TRY(open_store(path))};
    auto look_conn = TRY(open_store(path));

    const std::int64_t now = util::now_ms();
    const ollama::Client vision = resolve_model(path, vision_model);
    auto seen = look_and_answer(look_conn, runtime.store, runtime, assistant::ASSISTANT_ID,
                                question, capturer, vision, now);
    if (seen) return LookOutcome{std::move(*seen)};

    auto conn = TRY(open_store(path));
    return outcome_of_failure(conn, seen.error(), now);
}

Result<LookOutcome> kyv_look(const ipc::DbPath& db, std::string asked,
                             std::optional<std::string> vision_model,
                             std::optional<std::string> model) {
    environment::observation::X11Capturer capturer;
    return kyv_look_on(db.path, capturer, asked, vision_model, model);
}

Result<std::vector<VisualObservation>> vision_recent(const ipc::DbPath& db, std::string agent_id,
                                                     std::optional<std::uint64_t> limit) {
    auto conn = TRY(open_store(db.path));
    const std::uint64_t n = limit ? std::min(*limit, kRecentMost) : kRecentDefault;
    return recent(conn, agent_id, static_cast<std::int64_t>(n));
}

Result<void> vision_forget(const ipc::DbPath& db, std::string agent_id) {
    auto conn = TRY(open_store(db.path));
    TRY(conn.execute("DELETE FROM agent_vision_activity WHERE agent_id = ?1", {agent_id}));
    return forget(conn, agent_id, environment::observation::capture_folder());
}

}  // namespace kyv::vision::sight

namespace kyv::vision::ollama {

reasoning::RuntimeStatus vision_status(const ipc::DbPath& db, std::optional<std::string> model) {
    return sight::resolve_model(db.path, model).list_models();
}

}  // namespace kyv::vision::ollama
