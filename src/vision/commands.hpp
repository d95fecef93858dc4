// The vision commands: the assistant's look (kyv_look), the vision model's
// status (vision_status), an agent's latest visual observations
// (vision_recent) and forgetting what an agent has seen (vision_forget). The
// indicator command is vision::activity::vision_indicator.
//
// Every body opens its own connections with look::open_store on the path of
// `DbPath` and closes them before it returns. kyv_look fails only for a blank
// question ("ask something"), a failed opening (the opener's text) or a
// failure to make sure of the assistant's row; everything that goes wrong
// inside the look is a LookOutcome:
//   Saw           the look and the answering turn (whatever the turn's outcome)
//   ModelBusy     another holder had the model lease (checked first)
//   NotPermitted  the assistant lacks OBSERVE_SCREEN now (checked unaudited)
//   CouldNotRead  the vision model failed or returned no words
//   CouldNotSee   anything else: the capture failed or was refused, a
//                 database failure, the turn call's failure
// Thread safety: each call keeps nothing; any number may run at once (model
// use is serialised by the lease).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "command/managed_state.hpp"
#include "db/connection.hpp"
#include "reasoning/generation.hpp"
#include "reasoning/ollama.hpp"
#include "util/result.hpp"
#include "vision/look.hpp"
#include "vision/sight.hpp"

namespace kyv::vision::commands {

// kyv_look's rejection of a blank question.
inline constexpr std::string_view kAskSomething = "ask something";
// vision_recent's count without a limit, and its most with one.
inline constexpr std::uint64_t kRecentDefault = 6;
inline constexpr std::uint64_t kRecentMost = 50;

// The vision client: the stored endpoint, `model` when present and not blank
// (sent as written), else the stored vision model; 300 s.
ollama::Client resolve_model(const std::filesystem::path& path,
                             const std::optional<std::string>& model);
// The answering turn's client, built the same way on the reasoning model.
reasoning::ollama::ReasoningClient resolve_reasoner(const std::filesystem::path& path,
                                                    const std::optional<std::string>& model);

// How the assistant's look ended. JSON: {"outcome": variant name (mixed
// case), then the variant's fields}.
struct LookOutcome {
    struct NotPermitted {};
    struct CouldNotSee {
        std::string reason;
    };
    struct CouldNotRead {
        std::string reason;
    };
    struct ModelBusy {
        std::string holder;
    };
    std::variant<look::SightingView, NotPermitted, CouldNotSee, CouldNotRead, ModelBusy> value;
};
void to_json(nlohmann::ordered_json& out, const LookOutcome& outcome);

// A failed look's error text as an outcome other than Saw, at `now`.
LookOutcome outcome_of_failure(db::Connection& conn, std::string_view error, std::int64_t now);

// Command `kyv_look`: the assistant looks at the screen of the process's X
// display and answers `asked` (trimmed, never cut).
Result<LookOutcome> kyv_look(const command::DbPath& db, std::string asked,
                             std::optional<std::string> vision_model,
                             std::optional<std::string> model);

// kyv_look on a given capturer (tests bring their own screen).
Result<LookOutcome> kyv_look_on(const std::filesystem::path& path,
                                environment::observation::Capturer& capturer,
                                std::string_view asked,
                                const std::optional<std::string>& vision_model,
                                const std::optional<std::string>& model);

// Command `vision_recent`: the agent's observations, newest first; at most
// `limit` (capped at kRecentMost), kRecentDefault without one.
Result<std::vector<sight::VisualObservation>> vision_recent(const command::DbPath& db,
                                                            std::string agent_id,
                                                            std::optional<std::uint64_t> limit);

// Command `vision_forget`: the agent's activity row, then its captures and
// visual observations (sight::forget). Grants, audit and memories stay.
Result<void> vision_forget(const command::DbPath& db, std::string agent_id);

// Command `vision_status`: whether the vision model (the argument when not
// blank, else the stored one) is installed on the local model server. Never
// fails; an unreachable or remote server is UNAVAILABLE.
reasoning::RuntimeStatus vision_status(const command::DbPath& db, std::optional<std::string> model);

}  // namespace kyv::vision::commands
