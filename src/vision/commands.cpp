// The vision command bodies and the assistant's look.
#include "vision/commands.hpp"

#include <algorithm>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "agents/assistant.hpp"
#include "agents/turn.hpp"
#include "environment/capability.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"

namespace kyv::vision::commands {
namespace {

namespace assistant = kyv::agents::assistant;

}  // namespace

ollama::Client resolve_model(const std::filesystem::path& path,
                             const std::optional<std::string>& model) {
    return ollama::client_for(path, model);
}

reasoning::ollama::ReasoningClient resolve_reasoner(const std::filesystem::path& path,
                                                    const std::optional<std::string>& model) {
    // The answering turn gets the assistant's own turn time-out, not the 300 s that
    // resolve_model's client carries.
    return assistant::make_reasoner(path, model, assistant::kTurnTimeout);
}

// The object keeps insertion order, so "outcome" comes first whatever the alternative: a look
// blocked by holder "agent-2" becomes {"outcome":"ModelBusy","holder":"agent-2"}.
void to_json(nlohmann::ordered_json& out, const LookOutcome& outcome) {
    out = nlohmann::ordered_json::object();
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, look::SightingView>) {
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
                // Only ModelBusy is left for this branch. A new alternative needs its own branch
                // above: without a holder member it would not compile here, and with one it would
                // be written as ModelBusy.
                out["outcome"] = "ModelBusy";
                out["holder"] = v.holder;
            }
        },
        outcome.value);
}

// Works from the heads that look and look_and_answer put on their texts, so changing one of those
// constants changes the sorting here too. The order of the tests matters: a busy lease is settled
// before the database is asked, and a missing permission outranks both screen failures.
LookOutcome outcome_of_failure(db::Connection& conn, std::string_view error, std::int64_t now) {
    if (error.starts_with(look::kModelInUse)) {
        while (error.starts_with(look::kModelInUse)) error.remove_prefix(look::kModelInUse.size());
        // What remains after the head is the holder: "the model is in use by agent-2" gives
        // "agent-2". It is empty when look_and_answer found no holder to name.
        return {LookOutcome::ModelBusy{std::string(error)}};
    }
    const auto verdict = environment::capability::check(
                             conn, assistant::kAssistantId,
                             environment::capability::Capability::ObserveScreen, std::nullopt, now)
                             .verdict;
    // This comes before the text is examined, so even a "could not read the screen" error is
    // reported as NotPermitted when the check at `now` does not permit.
    if (!verdict.permits()) return {LookOutcome::NotPermitted{}};
    if (error.starts_with(look::kCouldNotRead))
        return {LookOutcome::CouldNotRead{std::string(error)}};
    // The fallback keeps the whole text, so a database or turn failure stays readable in the
    // reason although it lacks the screen head.
    return {LookOutcome::CouldNotSee{std::string(error)}};
}

Result<LookOutcome> kyv_look_on(const std::filesystem::path& path,
                                environment::observation::Capturer& capturer,
                                std::string_view asked,
                                const std::optional<std::string>& vision_model,
                                const std::optional<std::string>& model) {
    const std::string_view question = text::trim(asked);
    // Rejected before any connection is opened or the model lease is tried, so a blank question
    // leaves no trace in the database.
    if (question.empty()) return fail(std::string(kAskSomething));

    const auto reasoner =
        TRY(assistant::assistant_frame(path, model, assistant::kTurnTimeout, look::open_store));
    auto store = TRY(look::open_store(path));
    // The runtime takes over this connection; from here on it is reached as runtime.store.
    agents::AgentRuntime runtime{reasoner, std::move(store)};
    auto look_conn = TRY(look::open_store(path));

    // One instant serves the whole look and the permission check after a failure, so both judge
    // the grant at the same time however long the model took.
    const std::int64_t now = util::now_ms();
    const ollama::Client vision = resolve_model(path, vision_model);
    // The lease is taken on the runtime's own connection, while the capture, activity rows and
    // observation go through look_conn.
    auto seen = look::look_and_answer(look_conn, runtime.store, runtime, assistant::kAssistantId,
                                      question, capturer, vision, now);
    if (seen) return LookOutcome{std::move(*seen)};

    // From here a failure becomes an ordinary outcome; only a failed opening still makes the
    // command itself fail.
    auto conn = TRY(look::open_store(path));
    return outcome_of_failure(conn, seen.error(), now);
}

Result<LookOutcome> kyv_look(const command::DbPath& db, std::string asked,
                             std::optional<std::string> vision_model,
                             std::optional<std::string> model) {
    environment::observation::X11Capturer capturer;
    return kyv_look_on(db.path, capturer, asked, vision_model, model);
}

Result<std::vector<sight::VisualObservation>> vision_recent(const command::DbPath& db,
                                                            std::string agent_id,
                                                            std::optional<std::uint64_t> limit) {
    auto conn = TRY(look::open_store(db.path));
    // No limit gives 6, a limit of 20 gives 20 and 200 gives 50. The cap also keeps the signed
    // conversion below from overflowing.
    const std::uint64_t n = limit ? std::min(*limit, kRecentMost) : kRecentDefault;
    return sight::recent(conn, agent_id, static_cast<std::int64_t>(n));
}

Result<void> vision_forget(const command::DbPath& db, std::string agent_id) {
    auto conn = TRY(look::open_store(db.path));
    // A failed delete returns here, before sight::forget is called.
    TRY(conn.execute("DELETE FROM agent_vision_activity WHERE agent_id = ?1", {agent_id}));
    return sight::forget(conn, agent_id, environment::observation::capture_folder());
}

reasoning::RuntimeStatus vision_status(const command::DbPath& db,
                                       std::optional<std::string> model) {
    return resolve_model(db.path, model).list_models();
}

}  // namespace kyv::vision::commands
