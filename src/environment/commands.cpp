/*
 * Turns requests made of plain texts and numbers into calls on the capability, capture_store and
 * observation functions, and shapes their answers. A command that needs the database opens its
 * connection first, so an opening failure is reported before a bad capability word or a missing
 * agent. The commands share nothing but the database and a constant catalogue, whose rows are
 * found by a capability's numeric value. The observing commands also build a capturer that lives
 * for the one call. The to_json functions settle the key names and key order of two of the
 * replies.
 */
#include "environment/commands.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "agents/store.hpp"
#include "db/connection.hpp"
#include "environment/observation.hpp"
#include "json/write.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"

namespace kyv::environment::commands {
namespace {

using capability::Capability;

// env_audit's count when the front end names none.
constexpr std::uint64_t kDefaultAuditLimit = 100;

// Rows are picked by position, with a capability's numeric value as the index, so a new capability
// needs its row at the matching place. A surplus row does not compile, but a lacking one does: it
// is value-initialised, with empty texts, risk Low and all three flags false.
struct CatalogueRow {
    std::string_view label;
    std::string_view description;
    CapabilityRisk risk;
    bool needs_approval;
    // Only described to the front end: env_grant tests for ReadFiles itself and does not read this
    // flag, so a change here needs the matching change there.
    bool requires_scope;
    bool implemented;
};

// One row per capability, in capability order.
constexpr std::array<CatalogueRow, capability::kAllCapabilities.size()> kCatalogue = {{
    {"See the screen", "Take a still picture of this display, on demand.", CapabilityRisk::Low,
     false, false, true},
    {"List windows", "See which applications and windows are open.", CapabilityRisk::Low, false,
     false, true},
    {"Read files", "Read files, only inside a folder you name.", CapabilityRisk::Medium, false,
     true, true},
    {"Run commands", "Run a command. You approve each one.", CapabilityRisk::High, true, false,
     true},
    {"Control input", "Move the pointer and type. Not implemented.", CapabilityRisk::High, true,
     false, false},
}};

}  // namespace

std::string_view to_string(CapabilityRisk risk) {
    switch (risk) {
        case CapabilityRisk::Low:
            return "LOW";
        case CapabilityRisk::Medium:
            return "MEDIUM";
        // High leaves the switch so that the function ends in a return for whatever value comes; a
        // number outside the enumerators reads "HIGH" too. With no default case, compilers can
        // warn when a new enumerator has no text.
        case CapabilityRisk::High:
            break;
    }
    return "HIGH";
}

void to_json(nlohmann::ordered_json& out, const CapabilityInfo& info) {
    // ordered_json keeps insertion order, so the order of the assignments below is the order of
    // the keys in the reply.
    out = nlohmann::ordered_json::object();
    out["capability"] = capability::to_string(info.capability);
    out["label"] = info.label;
    out["description"] = info.description;
    out["risk"] = to_string(info.risk);
    out["needsApproval"] = info.needs_approval;
    out["requiresScope"] = info.requires_scope;
    out["implemented"] = info.implemented;
    out["granted"] = info.granted;
    out["scope"] = json::or_null(info.scope);
    out["expiresAt"] = json::or_null(info.expires_at);
}

void to_json(nlohmann::ordered_json& out, const ObservationStatus& status) {
    out = nlohmann::ordered_json::object();
    out["observing"] = status.observing;
    out["observers"] = status.observers;
    out["lastCaptureAt"] = json::or_null(status.last_capture_at);
}

Result<std::vector<CapabilityInfo>> env_capabilities(const ipc::DbPath& db, std::string agent_id) {
    auto conn = TRY(capability::open(db.path));
    // The grants come from one call with one time, so two rows of the same answer are not judged
    // at different moments.
    auto grants = capability::live_grants(conn, agent_id, util::now_ms());
    std::vector<CapabilityInfo> rows;
    for (const Capability each : capability::kAllCapabilities) {
        const CatalogueRow& entry = kCatalogue[static_cast<std::size_t>(each)];
        // A reference, so that the scope can be moved out instead of copied; each slot is visited
        // once. Moving the scope leaves `live` itself engaged, so its expiry can still be read
        // afterwards.
        auto& live = grants[static_cast<std::size_t>(each)];
        // The label and description are views of string literals in the catalogue, so they stay
        // valid after this function returns.
        rows.push_back({.capability = each,
                        .label = entry.label,
                        .description = entry.description,
                        .risk = entry.risk,
                        .needs_approval = entry.needs_approval,
                        .requires_scope = entry.requires_scope,
                        .implemented = entry.implemented,
                        .granted = live.has_value(),
                        .scope = live ? std::move(live->scope) : std::nullopt,
                        .expires_at = live ? live->expires_at : std::nullopt});
    }
    return rows;
}

Result<void> env_grant(const ipc::DbPath& db, std::string agent_id, std::string word,
                       std::optional<std::string> scope, std::optional<std::int64_t> ttl_ms) {
    auto conn = TRY(capability::open(db.path));
    const Capability granted = TRY(capability::parse_capability(word));
    // TRY passes a failed lookup on with its own text; only a lookup that worked and found nobody
    // becomes "no such agent".
    if (!TRY(agents::store::get(conn, agent_id))) return fail(std::string(kNoSuchAgent));
    // For the other capabilities the scope, present or not, goes on to capability::grant
    // unexamined. For READ_FILES a scope of spaces alone is refused, while " /srv/data" is passed
    // on with its leading space.
    if (granted == Capability::ReadFiles && (!scope || text::is_blank(*scope)))
        return fail(std::string(kReadFilesNeedsScope));
    return capability::grant(conn, agent_id, granted, scope, ttl_ms, util::now_ms());
}

Result<bool> env_revoke(const ipc::DbPath& db, std::string agent_id, std::string word) {
    auto conn = TRY(capability::open(db.path));
    // A word that names no capability is an error, whereas an answer of false only says that there
    // was nothing to revoke.
    const Capability revoked = TRY(capability::parse_capability(word));
    return capability::revoke(conn, agent_id, revoked, util::now_ms());
}

Result<int> env_revoke_all(const ipc::DbPath& db, std::string agent_id) {
    auto conn = TRY(capability::open(db.path));
    // Read once before the loop, so the revocations of one request share a time. They are separate
    // calls, and no transaction is opened around them here.
    const std::int64_t now = util::now_ms();
    int revoked = 0;
    for (const Capability each : capability::kAllCapabilities) {
        if (capability::revoke(conn, agent_id, each, now)) ++revoked;
    }
    return revoked;
}

Result<capability::CheckResult> env_check(const ipc::DbPath& db, std::string agent_id,
                                          std::string word, std::optional<std::string> scope) {
    auto conn = TRY(capability::open(db.path));
    const Capability checked = TRY(capability::parse_capability(word));
    // The observation paths pass their check's result to record_decision; this command does not,
    // so asking leaves no DECIDE event.
    return capability::check(conn, agent_id, checked, std::move(scope), util::now_ms());
}

Result<std::vector<capability::CapabilityEvent>> env_audit(const ipc::DbPath& db,
                                                           std::optional<std::uint64_t> limit) {
    auto conn = TRY(capability::open(db.path));
    // The default replaces only an absent limit. An explicit 0 or 10000 is handed on unchanged,
    // and bounding it is left to list_events.
    return capability::list_events(conn, limit.value_or(kDefaultAuditLimit));
}

Result<ObservationStatus> env_indicator(const ipc::DbPath& db) {
    auto conn = TRY(capability::open(db.path));
    // Both observer queries below get this same time, so a grant cannot expire between them by the
    // clock alone.
    const std::int64_t now = util::now_ms();
    // An unreadable capture time simply becomes none here, while a failure of either query below
    // fails the whole command.
    ObservationStatus status{.last_capture_at = observation::last_capture_at(conn)};
    status.observing = TRY(capability::any_observer(conn, now));
    status.observers = TRY(capability::observer_names(conn, now));
    return status;
}

Result<std::string> env_capture_dir() {
    return TRY(observation::usable_capture_folder()).string();
}

Result<std::vector<capture_store::CaptureRule>> env_capture_rules(const ipc::DbPath& db) {
    auto conn = TRY(capture_store::open(db.path));
    return capture_store::list_rules(conn);
}

Result<void> env_capture_rule_add(const ipc::DbPath& db, capture_store::CaptureRule rule) {
    auto conn = TRY(capture_store::open(db.path));
    return capture_store::add_rule(conn, rule, util::now_ms());
}

Result<bool> env_capture_rule_remove(const ipc::DbPath& db, capture_store::CaptureRule rule) {
    auto conn = TRY(capture_store::open(db.path));
    return capture_store::remove_rule(conn, rule);
}

Result<void> env_capture_target_set(const ipc::DbPath& db, capture_store::CaptureTarget target) {
    auto conn = TRY(capture_store::open(db.path));
    return capture_store::select_target(conn, target);
}

// There are two levels to test: the Result fails when the store cannot be opened, and a successful
// Result holds an empty optional when nothing is selected.
Result<std::optional<capture_store::CaptureTarget>> env_capture_target_get(const ipc::DbPath& db) {
    auto conn = TRY(capture_store::open(db.path));
    return capture_store::selected_target(conn);
}

Result<void> env_capture_target_clear(const ipc::DbPath& db) {
    auto conn = TRY(capture_store::open(db.path));
    return capture_store::clear_target(conn);
}

Result<observation::Observation> env_observe(const ipc::DbPath& db, std::string agent_id) {
    auto conn = TRY(capability::open(db.path));
    observation::X11Capturer capturer;
    return observation::observe_screen(conn, agent_id, capturer, util::now_ms());
}

Result<observation::Observation> env_observe_target(const ipc::DbPath& db, std::string agent_id,
                                                    capture_store::CaptureTarget target) {
    auto conn = TRY(capture_store::open(db.path));
    // Read once and handed down, so one set of rules judges the whole capture; a rule added
    // meanwhile counts from the next request.
    const auto rules = capture_store::list_rules(conn);
    observation::X11Capturer capturer;
    return observation::observe_target(conn, agent_id, capturer, target, rules, util::now_ms());
}

Result<std::vector<observation::CaptureSource>> env_capture_sources(const ipc::DbPath& db) {
    auto conn = TRY(capture_store::open(db.path));
    // The rules are read afresh for each listing, so an added or removed rule shows in the
    // `denied` flags of the next answer.
    return observation::capture_sources(capture_store::list_rules(conn));
}

Result<std::vector<observation::Observation>> env_recent_observations(
    const ipc::DbPath& db, std::string agent_id, std::optional<std::uint64_t> limit) {
    auto conn = TRY(capability::open(db.path));
    // An explicit 0 is not replaced by the default and gives an empty list.
    return observation::recent(conn, agent_id, limit.value_or(observation::kDefaultRecent));
}

}  // namespace kyv::environment::commands
