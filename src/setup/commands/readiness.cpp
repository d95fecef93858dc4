/*
 * Builds the setup report from gathered facts and turns it into JSON. setup_readiness reads the
 * settings, readiness_for collects the facts, and assess_runtime derives a state and then makes
 * the checks. The state has to come first, because the runtime check, the detail line and the
 * guidance are worded from it. The kind of the quick status separates an answering server from a
 * silent one: a silent one leaves both model checks Unknown, since nobody could be asked what is
 * installed.
 */
#include "setup/commands/readiness.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "json/write.hpp"
#include "reasoning/ollama.hpp"
#include "settings/store.hpp"
#include "setup/commands/start_runtime.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"

namespace kyv::setup::commands {
namespace {

using nlohmann::ordered_json;
using reasoning::RuntimeStatus;

// More installed names than this are summed up as "and N more".
constexpr std::size_t kNamesListed = 4;

std::string not_checked(std::string_view model) {
    return fmt::format(
        "Not checked — {} has to be answering before it can be asked what it has. {} may "
        "already be installed.",
        runtime::kRuntimeName, model);
}

// For advice that has no command to offer: the members not named here keep their defaults.
runtime::Remedy summary_only(std::string summary) {
    return {.summary = std::move(summary)};
}

// The RUNTIME check while nothing answers: its texts by the state.
struct SilentRuntimeCheck {
    std::string_view endpoint;
    // A reference, so the const call operators below can still write to the caller's check; the
    // visitor must not outlive it.
    ReadinessCheck& check;

    void operator()(const runtime::state::NotRunning& s) const {
        check.state = CheckState::Fail;
        // The path is optional, so a program found without one still gives a complete sentence.
        check.detail = fmt::format(
            "Nothing answered. {} IS installed on this machine ({}) — so it is almost "
            "certainly installed but not running.",
            runtime::kRuntimeName, s.path.value_or("path not recorded"));
        // `{0}` names the one argument twice. Unlike the remedies for a wrong or occupied address,
        // this one carries a command, because starting the server is what helps here.
        check.remedy = runtime::Remedy{
            .summary =
                fmt::format("Press Start {0} and Kyv will start it and wait until it answers. "
                            "Opening the {0} app does the same thing, and it can be set to start "
                            "with the computer.",
                            runtime::kRuntimeName),
            .command = std::string(runtime::state::kServeCommand)};
    }
    void operator()(const runtime::state::Starting&) const {
        // Unknown and not Fail, because the start is still in progress. No remedy is set, which
        // matches the text's "Nothing to do".
        check.state = CheckState::Unknown;
        check.detail = fmt::format(
            "Kyv started {} and is waiting for it to answer. A first start takes a few "
            "seconds while the program is read off the disk. Nothing to do.",
            runtime::kRuntimeName);
    }
    void operator()(const runtime::state::Unreachable& s) const {
        check.state = CheckState::Fail;
        check.detail = fmt::format(
            "{} IS running on this machine ({}) — but it is not answering at the address "
            "Kyv is set to use. It is listening on a different address, or it is still "
            "starting up. It does not need installing and it does not need starting.",
            runtime::kRuntimeName, fmt::join(s.process, ", "));
        // No command goes with this: the server already runs, so the mismatch lies between its
        // address and the configured one, and both the configured and the usual address are shown
        // for comparison.
        check.remedy =
            summary_only(fmt::format("Check the port. Kyv is set to {}, and the usual one is {}. "
                                     "There is nothing to install or start.",
                                     endpoint, runtime::kDefaultEndpoint));
    }
    void operator()(const runtime::state::Misconfigured& s) const {
        check.state = CheckState::Fail;
        // Numbered placeholders let the address and the runtime's name be passed once; `{1}`
        // appears twice in the text.
        check.detail = fmt::format(
            "Another program is already using {0}, and it is not {1}. Nothing needs "
            "installing, and starting {1} here would not work — it could not claim the "
            "address.",
            s.address, runtime::kRuntimeName);
        check.remedy = summary_only(
            fmt::format("Either stop whatever is using {}, or point Kyv at the address "
                        "{} is actually on. The usual one is {}.",
                        s.address, runtime::kRuntimeName, runtime::kDefaultEndpoint));
    }
    void operator()(const runtime::state::NotInstalled& s) const {
        check.state = CheckState::Fail;
        // The count comes from the searched list itself, so the text stays true when the set of
        // places changes; three entries give "3 location(s)".
        check.detail = fmt::format(
            "Nothing answered, and no {} program was found in the usual places, so it is "
            "probably not installed. That is a guess, not a fact: this only checked {} "
            "location(s), listed below, and an install somewhere else would not have "
            "been seen.",
            runtime::kRuntimeName, s.searched.size());
        check.remedy = runtime::state::runtime_remedy(s);
    }
    // A silent server never derives to the states of an answering one.
    template <class Answering>
    void operator()(const Answering&) const {}
};

ReadinessCheck runtime_check(const ReadinessFacts& f, const runtime::state::RuntimeState& state) {
    ReadinessCheck check{.id = CheckId::Runtime,
                         .title = fmt::format("{} is running", runtime::kRuntimeName),
                         .state = CheckState::Pass,
                         .required = true};
    // ModelMissing passes too, since a server without the model has still answered. The missing
    // model is reported by reasoning_model_check, so one problem does not fail two checks.
    if (f.seen.status.kind != RuntimeStatus::Kind::Unavailable) {
        check.detail = fmt::format("Answering at {}.", f.seen.endpoint);
        return check;
    }
    // Set for a silent server only; an answering one has returned above with `technical` empty.
    check.technical = runtime::state::technical_line(state);
    // The visitor's exact overloads win over its catch-all template, which changes nothing. A new
    // silent state therefore needs its own overload, or its check keeps the Pass set above and an
    // empty detail.
    std::visit(SilentRuntimeCheck{f.seen.endpoint, check}, state);
    return check;
}

ReadinessCheck reasoning_model_check(const ReadinessFacts& f) {
    const RuntimeStatus& status = f.seen.status;
    ReadinessCheck check{.id = CheckId::ReasoningModel,
                         .title = "Thinking model installed",
                         .state = CheckState::Unknown,
                         .required = true};
    switch (status.kind) {
        case RuntimeStatus::Kind::Ready:
            check.state = CheckState::Pass;
            check.detail =
                fmt::format("{} is installed, and is the model Kyv will think with.", status.model);
            break;
        case RuntimeStatus::Kind::ModelMissing:
            check.state = CheckState::Fail;
            // installed_sentence returns a whole sentence with its full stop, so it sits between
            // two others without punctuation: "... does not have m. Installed: a, b. Until it is
            // pulled, ...".
            check.detail = fmt::format(
                "{} is running but does not have {}. {} Until it is pulled, agents will "
                "report that they cannot think rather than answering.",
                runtime::kRuntimeName, status.model, installed_sentence(status.available));
            check.remedy = runtime::Remedy{
                .summary = "Download the model. It is several gigabytes and only happens once.",
                .command = runtime::state::pull_command(status.model)};
            break;
        case RuntimeStatus::Kind::Unavailable:
            // The state stays at the Unknown it was built with. The name comes from the settings
            // here, while the two answered cases use the model named in the status.
            check.detail = not_checked(f.reasoning_model);
            break;
    }
    return check;
}

ReadinessCheck vision_model_check(const ReadinessFacts& f) {
    // `required` is left at its default of false: without this model just the screen description
    // is lost. The runtime and reasoning checks set it to true.
    ReadinessCheck check{
        .id = CheckId::VisionModel, .title = "Sight model installed", .state = CheckState::Unknown};
    // Tested before the installed list is consulted; otherwise a list that no server supplied
    // would be read as "not installed" and give Fail in place of Unknown.
    if (f.seen.status.kind == RuntimeStatus::Kind::Unavailable) {
        check.detail = not_checked(f.vision_model);
    } else if (reasoning::ollama::is_installed(f.seen.status.available, f.vision_model)) {
        check.state = CheckState::Pass;
        check.detail = fmt::format(
            "{} is installed. Kyv can describe what is on this screen when you grant it "
            "— never before.",
            f.vision_model);
    } else {
        check.state = CheckState::Fail;
        check.detail = fmt::format(
            "{} is not installed, so Kyv cannot look at your screen. Everything else "
            "works without it.",
            f.vision_model);
        check.remedy =
            runtime::Remedy{.summary = "Only needed if you want Kyv to be able to see this screen.",
                            .command = runtime::state::pull_command(f.vision_model)};
    }
    return check;
}

// Judges the text of the address alone, without asking whether anything answers there, so it gives
// Pass or Fail and never Unknown. Like the vision check it leaves `required` false.
ReadinessCheck endpoint_check(std::string_view endpoint) {
    if (is_local_endpoint(endpoint)) {
        return {.id = CheckId::Endpoint,
                .title = "Runs on this machine",
                .state = CheckState::Pass,
                .detail = fmt::format(
                    "{} is on this computer. Prompts, and the memories carried in them, do "
                    "not leave it.",
                    endpoint)};
    }
    return {.id = CheckId::Endpoint,
            .title = "Runs on this machine",
            .state = CheckState::Fail,
            .detail = fmt::format(
                "{} is not this machine. Every prompt Kyv sends — including whatever it "
                "remembers about "
                "you — goes to that address. Sight refuses a non-local endpoint outright, "
                "so looking at "
                "your screen will not work at all.",
                endpoint),
            .remedy = summary_only(fmt::format("Set the endpoint back to {} unless you meant this.",
                                               runtime::kDefaultEndpoint))};
}

}  // namespace

std::string_view to_string(CheckId id) {
    switch (id) {
        case CheckId::Endpoint:
            return "ENDPOINT";
        case CheckId::Runtime:
            return "RUNTIME";
        case CheckId::ReasoningModel:
            return "REASONING_MODEL";
        case CheckId::VisionModel:
            return "VISION_MODEL";
    }
    // Reached only by a value outside the enumerators, as each case returns.
    return "RUNTIME";
}

std::string_view to_string(CheckState state) {
    switch (state) {
        case CheckState::Pass:
            return "PASS";
        case CheckState::Fail:
            return "FAIL";
        case CheckState::Unknown:
            return "UNKNOWN";
    }
    return "UNKNOWN";
}

void to_json(ordered_json& out, const ReadinessCheck& check) {
    out = ordered_json::object();
    // Written as a word on purpose: nlohmann would turn a plain enum into its number, which would
    // shift if the enumerators were reordered.
    out["id"] = to_string(check.id);
    out["title"] = check.title;
    out["state"] = to_string(check.state);
    out["required"] = check.required;
    out["detail"] = check.detail;
    out["technical"] = json::or_null(check.technical);
    out["remedy"] = json::or_null(check.remedy);
}

void to_json(ordered_json& out, const Readiness& r) {
    out = ordered_json::object();
    out["ready"] = r.ready;
    out["endpoint"] = r.endpoint;
    out["reasoningModel"] = r.reasoning_model;
    out["visionModel"] = r.vision_model;
    out["loopback"] = r.loopback;
    out["configured"] = r.configured;
    out["runtimeBinary"] = r.runtime_binary;
    out["state"] = r.state;
    out["stateDetail"] = r.state_detail;
    out["guidance"] = r.guidance;
    // Each element goes through the ReadinessCheck overload above, and the vector's order becomes
    // the array's order.
    out["checks"] = r.checks;
    out["checkedAt"] = r.checked_at;
}

bool is_local_endpoint(std::string_view endpoint) {
    std::string_view e = text::trim(endpoint);
    while (e.ends_with('/')) e.remove_suffix(1);
    constexpr std::array<std::string_view, 3> kLocalPrefixes = {
        "http://127.0.0.1:", "http://localhost:", "http://[::1]:"};
    return std::ranges::any_of(kLocalPrefixes,
                               [&](std::string_view prefix) { return e.starts_with(prefix); });
}

std::string installed_sentence(const std::vector<std::string>& available) {
    if (available.empty())
        return fmt::format("{} has no models installed at all.", runtime::kRuntimeName);
    // Exactly four names are still listed in full; the summary begins at five, as "a, b, c, d, and
    // 1 more."
    if (available.size() <= kNamesListed)
        return fmt::format("Installed: {}.", fmt::join(available, ", "));
    // More than kNamesListed names are certain here, so the iterator stays inside the vector and
    // the unsigned subtraction cannot wrap.
    return fmt::format("Installed: {}, and {} more.",
                       fmt::join(available.begin(), available.begin() + kNamesListed, ", "),
                       available.size() - kNamesListed);
}

Readiness assess_runtime(const ReadinessFacts& f) {
    Readiness r;
    // Must precede the detail line, the guidance and the runtime check, which all read r.state.
    r.state = runtime::state::derive_state(f.seen, f.reasoning_model, f.started);
    // Taken from the quick status, not from the checks: the report can be ready while the vision
    // or endpoint check fails.
    r.ready = f.seen.status.kind == RuntimeStatus::Kind::Ready;
    r.endpoint = f.seen.endpoint;
    r.reasoning_model = f.reasoning_model;
    r.vision_model = f.vision_model;
    r.loopback = is_local_endpoint(f.seen.endpoint);
    r.configured = f.configured;
    r.checked_at = f.checked_at;
    r.runtime_binary = f.seen.executable;
    r.state_detail = runtime::state::detail_line(r.state);
    r.guidance = runtime::state::guidance(r.state, f.seen.endpoint);
    r.checks = {runtime_check(f, r.state), reasoning_model_check(f), vision_model_check(f),
                endpoint_check(f.seen.endpoint)};
    return r;
}

// Separates collecting from judging: what depends on the machine or the clock is gathered into
// `facts` here, and assess_runtime then works from that value, so a report can be made from
// hand-built facts.
Readiness readiness_for(const settings::RuntimeSettings& runtime, const ReadinessSources& sources) {
    ReadinessFacts facts;
    facts.seen = gather_facts(runtime.endpoint, runtime.reasoning_model, sources);
    facts.reasoning_model = runtime.reasoning_model;
    facts.vision_model = runtime.vision_model;
    // One stored key of the four is enough, even if it is the cognition mode, which the report
    // does not show.
    facts.configured = !runtime.is_default;
    // The clock is read after gather_facts, which can block for seconds, so the start window is
    // judged by the time the facts are in. A start whose window closed meanwhile no longer counts.
    facts.started = sources.started(util::now_ms());
    facts.checked_at = util::now_ms();
    return assess_runtime(facts);
}

Result<Readiness> setup_readiness(const command::DbPath& db) {
    // TRY returns the open error to the caller at once, before any facts are gathered.
    auto conn = TRY(settings::open(db.path));
    // The settings are read in full as the argument before readiness_for begins its slow work, so
    // the report uses one set of values even if a row changes meanwhile.
    return readiness_for(settings::read_runtime(conn));
}

}  // namespace kyv::setup::commands
