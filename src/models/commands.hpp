// The model commands: the overview of the local model server (its state, the
// installed models, the catalogue, the configured defaults, the jobs), and
// installing, testing, removing, cancelling and choosing models.
//
// Install and test create a job and return it at once while a job thread
// does the work; remove waits for the server. Every operation that reaches the
// server first checks the model-name rule and the loopback rule, then keeps to
// one operation per model (the check and the new job are one step of the
// registry). Removing a model that is configured as a default is refused.
// Each command builds a fresh `ModelsContext`; only the registry outlives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/managed_state.hpp"
#include "models/catalogue.hpp"
#include "models/job_threads.hpp"
#include "models/jobs.hpp"
#include "models/transport.hpp"
#include "runtime/remedy.hpp"
#include "runtime/state.hpp"
#include "runtime/state_texts.hpp"
#include "settings/model_server.hpp"
#include "util/result.hpp"

namespace kyv::models::commands {

// The reply when the registry could not keep a new job.
inline constexpr std::string_view kNotRecorded = "the job could not be recorded";

struct ModelsContext {
    std::filesystem::path db_path;
    job_threads::TransportHandle transport;
    jobs::RegistryHandle registry;
    job_threads::ThreadStarter start_thread = job_threads::detached_threads();
};

// The stored endpoint's transport (15 s) and the process-wide registry.
ModelsContext open_transport(const std::filesystem::path& db_path);

// The stored runtime settings; the defaults (every flag true) when the
// database cannot be opened.
settings::RuntimeSettings load_settings(const std::filesystem::path& db_path);

// REASONING when `name` fills the configured reasoning model, else VISION when
// it fills the vision model, else nothing.
std::optional<catalogue::ModelRole> default_role_of(std::string_view name,
                                                    const settings::RuntimeSettings& settings);

struct ModelsOverview {
    std::string endpoint;
    bool loopback = false;
    runtime::state::RuntimeState state;
    std::string state_detail;
    std::optional<std::string> state_technical;
    runtime::state::Guidance guidance;
    bool can_start_runtime = false;
    std::optional<runtime::Remedy> remedy;
    std::vector<catalogue::InstalledModel> installed;
    std::vector<catalogue::CatalogueEntry> suggested;
    std::string catalogue_caveat;
    std::string reasoning_model;
    std::string vision_model;
    bool reasoning_model_is_default = true;
    bool vision_model_is_default = true;
    std::vector<jobs::ModelJob> jobs;
    std::int64_t checked_at = 0;
};
// Members in the order above, camelCase.
void to_json(nlohmann::ordered_json& out, const ModelsOverview& overview);

// The overview; never fails (an unanswering server is UNAVAILABLE with an
// empty list, an unreadable database gives the default settings).
ModelsOverview overview(const ModelsContext& context);

// Name rule (with the example), loopback rule, one operation per model, then
// a new RUNNING INSTALL job whose thread downloads the model.
Result<jobs::ModelJob> start_install(const ModelsContext& context, std::string_view model);
// The same for a TEST job (short refusal texts).
Result<jobs::ModelJob> start_test(const ModelsContext& context, std::string_view model);
// Name rule, loopback rule, not a configured default, one operation per
// model; then the removal, waited for. The server's refusal is a FAILED job.
Result<jobs::ModelJob> remove(const ModelsContext& context, std::string_view model);
// Asks a RUNNING job to stop (the id as given) and answers with the job,
// normally still RUNNING: its own thread ends it.
Result<jobs::ModelJob> cancel(const ModelsContext& context, std::string_view job_id);
// Name rule (with the pattern), then stores the model under the role's key and
// answers with a fresh overview.
Result<ModelsOverview> set_default(const ModelsContext& context, catalogue::ModelRole role,
                                   std::string_view model);

// The command bodies.
ModelsOverview models_overview(const command::DbPath& db);
Result<jobs::ModelJob> models_install(const command::DbPath& db, std::string model);
Result<jobs::ModelJob> models_test(const command::DbPath& db, std::string model);
Result<jobs::ModelJob> models_remove(const command::DbPath& db, std::string model);
// The id is used as given. A job that is not RUNNING cannot be cancelled.
Result<jobs::ModelJob> models_cancel(const command::DbPath& db, std::string job_id);
// The role is trimmed and upper-cased (ASCII) before it is matched.
Result<ModelsOverview> models_set_default(const command::DbPath& db, std::string role,
                                          std::string model);
std::vector<jobs::ModelJob> models_jobs();

}  // namespace kyv::models::commands
