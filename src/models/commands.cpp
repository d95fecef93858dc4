// The model commands' bodies and the operations behind them.
#include "models/commands.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "json/write.hpp"
#include "models/activity.hpp"
#include "reasoning/ollama.hpp"
#include "runtime/discovery.hpp"
#include "runtime/endpoint.hpp"
#include "runtime/start.hpp"
#include "settings/endpoint.hpp"
#include "settings/store.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"

namespace kyv::models::commands {

using catalogue::ModelRole;
using catalogue::NameRefusal;
using jobs::ModelJobKind;
using jobs::ModelJobPhase;

// Carries out the model commands: each body that needs the server or the settings opens a context
// and hands it to an operation that takes that context. The overview joins stored settings, the
// server's answers and the job registry into one report. Install, test and remove pass their
// checks before they claim a job in the registry; the first two then leave the work to a thread,
// while remove does it on the caller's. Jobs are read back from the registry, which is the state
// that commands and job threads share.
ModelsContext open_transport(const std::filesystem::path& db_path) {
    const settings::RuntimeSummary runtime = settings::load_runtime(db_path);
    // The thread starter is left out, so it takes its default of detached threads; a caller that
    // fills in the context itself can supply another.
    return {db_path, transport::new_transport(runtime.endpoint, transport::kDefaultTimeout),
            jobs::registry()};
}

settings::RuntimeSettings load_settings(const std::filesystem::path& db_path) {
    // A failed open drops its error and falls through to the defaults, so the caller cannot tell
    // from the result which of the two it got.
    if (auto conn = db::Connection::open(db_path)) return settings::read_runtime(*conn);
    const settings::RuntimeSummary defaults = settings::runtime_defaults();
    settings::RuntimeSettings s;  // every flag true
    s.endpoint = defaults.endpoint;
    s.reasoning_model = defaults.reasoning_model;
    s.vision_model = defaults.vision_model;
    s.cognition_mode = defaults.cognition_mode;
    return s;
}

std::optional<ModelRole> default_role_of(std::string_view name,
                                         const settings::RuntimeSettings& settings) {
    // Reasoning is tried first and wins when a name fits both settings: with `qwen3` stored for
    // both, `qwen3:8b` gives Reasoning.
    if (reasoning::ollama::name_fills(name, settings.reasoning_model)) return ModelRole::Reasoning;
    if (reasoning::ollama::name_fills(name, settings.vision_model)) return ModelRole::Vision;
    return std::nullopt;
}

void to_json(nlohmann::ordered_json& out, const ModelsOverview& o) {
    out = nlohmann::ordered_json::object();
    out["endpoint"] = o.endpoint;
    out["loopback"] = o.loopback;
    out["state"] = o.state;
    out["stateDetail"] = o.state_detail;
    out["stateTechnical"] = json::or_null(o.state_technical);
    out["guidance"] = o.guidance;
    out["canStartRuntime"] = o.can_start_runtime;
    out["remedy"] = json::or_null(o.remedy);
    out["installed"] = o.installed;
    out["suggested"] = o.suggested;
    out["catalogueCaveat"] = o.catalogue_caveat;
    out["reasoningModel"] = o.reasoning_model;
    out["visionModel"] = o.vision_model;
    out["reasoningModelIsDefault"] = o.reasoning_model_is_default;
    out["visionModelIsDefault"] = o.vision_model_is_default;
    out["jobs"] = o.jobs;
    out["checkedAt"] = o.checked_at;
}

ModelsOverview overview(const ModelsContext& context) {
    const settings::RuntimeSettings settings = load_settings(context.db_path);
    // A reference into the transport, which the context keeps alive for the whole call.
    const std::string& endpoint = context.transport->endpoint();

    runtime::StartFacts facts;
    facts.endpoint = endpoint;
    std::vector<reasoning::LocalModel> installed;
    std::vector<std::string> loaded;
    // Listing the installed models doubles as the test of whether the server answers. The local
    // lookups for an executable, processes and a probe run only when it fails.
    if (auto listed = context.transport->list_installed(); !listed) {
        // The server did not answer: look for what is there instead.
        facts.status = reasoning::RuntimeStatus::unavailable(listed.error());
        facts.executable = runtime::find_runtime();
        facts.processes = runtime::running_processes();
        facts.probe = runtime::probe_endpoint(endpoint);
    } else {
        installed = std::move(*listed);
        // A failure here is dropped: the server still counts as answering, and no model is marked
        // as loaded.
        if (auto names = context.transport->list_loaded()) loaded = std::move(*names);
        std::vector<std::string> names;
        // Copied, not moved, because `installed` is still needed below to build the marked
        // entries.
        for (const auto& model : installed) names.push_back(model.name);
        // The condition reads `names` before either branch moves from it, and only one branch
        // runs, so the two moves do not clash. Only the reasoning model decides between ready and
        // missing; a missing vision model does not change this status.
        facts.status =
            reasoning::ollama::is_installed(names, settings.reasoning_model)
                ? reasoning::RuntimeStatus::ready(settings.reasoning_model, std::move(names))
                : reasoning::RuntimeStatus::model_missing(settings.reasoning_model,
                                                          std::move(names));
    }

    // One time serves both the job activity and the start record, so they are judged at the same
    // moment. The time reported as checked_at is taken afresh at the end.
    const std::int64_t t1 = util::now_ms();
    const auto activity = activity::activity(context.registry->snapshot(), loaded, t1);
    const auto started = runtime::started_record_within_window(t1);
    ModelsOverview o;
    // The state has to be set before the detail, technical line, guidance, start flag and remedy,
    // which are all derived from it.
    o.state = runtime::state::derive_state(facts, settings.reasoning_model, started, activity);
    o.endpoint = endpoint;
    // Judged on the address the transport really asked, so the flag and the reported endpoint
    // belong together.
    o.loopback = settings::is_loopback_endpoint(endpoint);
    o.state_detail = runtime::state::detail_line(o.state);
    o.state_technical = runtime::state::technical_line(o.state);
    o.guidance = runtime::state::guidance(o.state, endpoint);
    o.can_start_runtime = std::holds_alternative<runtime::state::NotRunning>(o.state);
    o.remedy = runtime::state::runtime_remedy(o.state);
    // Runs zero times when the server did not answer, which leaves the installed list empty.
    for (const auto& model : installed)
        o.installed.push_back(catalogue::installed_entry(model, settings, loaded));
    o.suggested = catalogue::suggested();
    o.catalogue_caveat = std::string(catalogue::kCatalogueCaveat);
    o.reasoning_model = settings.reasoning_model;
    o.vision_model = settings.vision_model;
    o.reasoning_model_is_default = settings.reasoning_model_is_default;
    o.vision_model_is_default = settings.vision_model_is_default;
    // A second snapshot, taken after the state was derived, so it can hold progress that the state
    // does not yet reflect.
    o.jobs = context.registry->snapshot();
    o.checked_at = util::now_ms();
    return o;
}

namespace {

// Install, test and remove talk only to a server on this machine.
Result<void> check_loopback(const ModelsContext& context) {
    // Tests the transport's own endpoint, the one the request would go to, not a setting read
    // again. The overview does not call this check; it lists models from any endpoint and reports
    // the loopback flag instead.
    const std::string& endpoint = context.transport->endpoint();
    if (settings::is_loopback_endpoint(endpoint)) return {};
    return fail(fmt::format(
        "The model runtime must be on this machine. {} is not loopback, so Kyv will neither "
        "fetch a model from it nor send it a prompt.",
        endpoint));
}

// Reads the job back by id after it was created. A job thread may have moved on by then, so the
// caller can receive a job that has already ended.
Result<jobs::ModelJob> recorded(const ModelsContext& context, std::string_view id) {
    auto job = context.registry->get(id);
    if (!job) return fail(std::string(kNotRecorded));
    return *std::move(job);
}

// The new job, or the busy text ("{name} already has an operation in
// progress ({status}).", followed by `advice` when it is not empty).
Result<jobs::CreatedJob> new_job(const ModelsContext& context, ModelJobKind kind,
                                 const std::string& name, std::string_view status,
                                 std::string_view advice) {
    // Looking for a running job and creating the new one is a single registry call, so two callers
    // cannot both find the model idle. `status` is the new job's first status; the busy text
    // quotes the status of the job already there.
    auto started = context.registry->start_if_idle(kind, name, std::string(status));
    if (auto* busy = std::get_if<jobs::ModelJob>(&started)) {
        std::string text =
            fmt::format("{} already has an operation in progress ({}).", name, busy->status);
        if (!advice.empty()) fmt::format_to(std::back_inserter(text), " {}", advice);
        return fail(std::move(text));
    }
    return std::get<jobs::CreatedJob>(std::move(started));
}

}  // namespace

Result<jobs::ModelJob> start_install(const ModelsContext& context, std::string_view model) {
    // The name and loopback checks come before the job is created, so a refused request leaves no
    // job behind and does not block the model.
    const std::string name = TRY(catalogue::valid_name(model, NameRefusal::WithExample));
    TRY(check_loopback(context));
    const jobs::CreatedJob job =
        TRY(new_job(context, ModelJobKind::Install, name, jobs::kInstallStarting,
                    "Wait for it, or stop it first."));
    // The closure holds copies of the id, name, stop and shared handles. The caller's context may
    // be a temporary that is gone while the download still runs, so capturing it by reference
    // would leave the thread with dangling references.
    job_threads::start_job_thread(
        context.start_thread, *context.registry, job.id, "model-install",
        [id = job.id, name, transport = context.transport, registry = context.registry,
         stop = job.stop] { job_threads::run_install(id, name, transport, registry, stop); });
    return recorded(context, job.id);
}

Result<jobs::ModelJob> start_test(const ModelsContext& context, std::string_view model) {
    const std::string name = TRY(catalogue::valid_name(model, NameRefusal::Short));
    TRY(check_loopback(context));
    const jobs::CreatedJob job =
        TRY(new_job(context, ModelJobKind::Test, name, jobs::kTestAsking, {}));
    // No stop is passed in, unlike for an install: the test body makes one request and has no step
    // that checks for one.
    job_threads::start_job_thread(
        context.start_thread, *context.registry, job.id, "model-test",
        [id = job.id, name, transport = context.transport, registry = context.registry] {
            job_threads::run_test(id, name, transport, registry);
        });
    return recorded(context, job.id);
}

Result<jobs::ModelJob> remove(const ModelsContext& context, std::string_view model) {
    const std::string name = TRY(catalogue::valid_name(model, NameRefusal::Short));
    TRY(check_loopback(context));
    // Settings are read at this moment, so a default changed by an earlier command counts. The tag
    // rule applies: with `qwen3` configured, removing `qwen3:8b` is refused as well. A model that
    // fits both settings is reported as the reasoning one, and stays refused as the vision one
    // after only the first is changed.
    if (const auto role = default_role_of(name, load_settings(context.db_path))) {
        const bool reasoning = *role == ModelRole::Reasoning;
        return fail(fmt::format(
            "{} is the model Kyv currently {}, so removing it would leave Kyv unable to do that "
            "with nothing on "
            "screen to say why. Point `{}` at another model first \u2014 the Set as default "
            "control on any "
            "installed model does it \u2014 and then remove this one. (Kyv is not stopping you: "
            "`ollama rm {}` "
            "in a terminal still works, and this guard only exists so it cannot happen by "
            "accident.)",
            name, reasoning ? "thinks with" : "looks with",
            reasoning ? settings::kReasoningModelKey : settings::kVisionModelKey, name));
    }
    // The removal is waited for, yet it still gets a job, so that another operation on the same
    // model meets the busy reply meanwhile.
    const jobs::CreatedJob job =
        TRY(new_job(context, ModelJobKind::Remove, name, jobs::kRemoving, {}));
    // A refusal by the server ends the job as failed but is not an error of this function; the
    // caller has to look at the job's phase.
    if (auto removed = context.transport->remove(name)) {
        context.registry->finish(job.id, ModelJobPhase::Done, std::string(jobs::kRemoved));
    } else {
        context.registry->finish(job.id, ModelJobPhase::Failed, std::string(jobs::kFailed),
                                 removed.error());
    }
    return recorded(context, job.id);
}

Result<jobs::ModelJob> cancel(const ModelsContext& context, std::string_view job_id) {
    // An unknown id and a job that has already ended get the same reply.
    if (!context.registry->cancel(job_id))
        return fail(fmt::format("`{}` is not a job that is still running.", job_id));
    // Cancelling and reading are two separate registry calls, so the job is checked again here and
    // not assumed to be there still.
    auto job = context.registry->get(job_id);
    if (!job) return fail(fmt::format("`{}` is not a job this build knows.", job_id));
    return *std::move(job);
}

namespace {

// Puts a failed settings write into words for the user. Database errors pass through with their
// own detail, while the other kinds get a fixed text.
std::string setting_error_text(const settings::SettingError& error, std::string_view key) {
    using Kind = settings::SettingError::Kind;
    switch (error.kind()) {
        case Kind::UnknownKey:
            return fmt::format("`{}` is not a setting this build knows", key);
        case Kind::Empty:
            return "A model name cannot be empty.";
        case Kind::NotLoopback:
            return fmt::format(
                "`{}` was refused as a non-local endpoint, which should not be possible.", key);
        case Kind::Database:
            return error.detail();
    }
    // Reached only by a kind outside the four enumerators, since each case returns.
    return error.detail();
}

}  // namespace

Result<ModelsOverview> set_default(const ModelsContext& context, ModelRole role,
                                   std::string_view model) {
    // Neither the loopback rule nor the installed list is consulted, so a model can be chosen
    // before it is downloaded. For the reasoning role the overview then reports it as missing.
    const std::string name = TRY(catalogue::valid_name(model, NameRefusal::WithPattern));
    const std::string_view key =
        role == ModelRole::Reasoning ? settings::kReasoningModelKey : settings::kVisionModelKey;
    // A database that cannot be opened is an error here, unlike in `load_settings`, because there
    // is no default to fall back on for a write.
    auto conn = TRY(db::Connection::open(context.db_path));
    if (auto written = settings::set(conn, key, name, util::now_ms()); !written) {
        return fail(setting_error_text(written.error(), key));
    }
    // The overview reads the settings from the database again, so the answer shows what was stored
    // and not what was asked for.
    return overview(context);
}

ModelsOverview models_overview(const command::DbPath& db) {
    return overview(open_transport(db.path));
}

// The context is a temporary and ends with this statement; the job thread lives on through its own
// copies of the handles.
Result<jobs::ModelJob> models_install(const command::DbPath& db, std::string model) {
    return start_install(open_transport(db.path), model);
}

Result<jobs::ModelJob> models_test(const command::DbPath& db, std::string model) {
    return start_test(open_transport(db.path), model);
}

Result<jobs::ModelJob> models_remove(const command::DbPath& db, std::string model) {
    return remove(open_transport(db.path), model);
}

// The context is new, but its registry is the process-wide one, so a job started by an earlier
// command can be found.
Result<jobs::ModelJob> models_cancel(const command::DbPath& db, std::string job_id) {
    return cancel(open_transport(db.path), job_id);
}

Result<ModelsOverview> models_set_default(const command::DbPath& db, std::string role,
                                          std::string model) {
    const ModelsContext context = open_transport(db.path);
    const std::string word = text::to_ascii_upper(text::trim(role));
    std::optional<ModelRole> parsed;
    // Matching against the role list means a role added there, with its own word, is accepted
    // without a change here. For example, ` vision ` becomes `VISION` and matches; `sight` is
    // refused and quoted as `SIGHT`.
    for (const ModelRole each : catalogue::kModelRoles)
        if (word == catalogue::to_string(each)) parsed = each;
    if (!parsed)
        return fail(
            fmt::format("`{}` is not a role this build knows. It is REASONING or VISION.", word));
    return set_default(context, *parsed, model);
}

// Goes straight to the registry without opening a context, so it needs neither the database nor
// the server.
std::vector<jobs::ModelJob> models_jobs() {
    return jobs::registry()->snapshot();
}

}  // namespace kyv::models::commands
