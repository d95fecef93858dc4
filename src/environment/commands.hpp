// The environment commands on capabilities: the catalogue joined with one
// agent's grants, granting, revoking, checking, the audit trail, and the
// observation indicator; and on capture: the rules, the selected target, the
// observations and the capture sources. Each body opens its own connection
// on the path of `DbPath` (capability::open, or capture_store::open where
// rules or the target are read) and drops it before it returns, and reads
// the clock (util::now_ms) once. Rejections are texts: the
// opening's, a capability word's ("`{word}` is not a capability"),
// env_grant's "no such agent" and "READ_FILES must be limited to a folder",
// and the database's own. No text argument is trimmed or changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "command/managed_state.hpp"
#include "environment/capability.hpp"
#include "environment/capture_store.hpp"
#include "environment/observation.hpp"
#include "util/result.hpp"

namespace kyv::environment::commands {

inline constexpr std::string_view kNoSuchAgent = "no such agent";
inline constexpr std::string_view kReadFilesNeedsScope = "READ_FILES must be limited to a folder";

enum class CapabilityRisk { Low, Medium, High };
// "LOW", "MEDIUM", "HIGH".
std::string_view to_string(CapabilityRisk risk);

// One catalogue row with one agent's live grant of it (granted: a known,
// unarchived agent whose row is neither revoked nor expired, whatever its
// scope; scope and expires_at are that grant's).
struct CapabilityInfo {
    capability::Capability capability = capability::Capability::ObserveScreen;
    std::string_view label;
    std::string_view description;
    CapabilityRisk risk = CapabilityRisk::Low;
    bool needs_approval = false;
    bool requires_scope = false;
    bool implemented = true;
    bool granted = false;
    std::optional<std::string> scope;
    std::optional<std::int64_t> expires_at;
};
// {"capability","label","description","risk","needsApproval","requiresScope",
//  "implemented","granted","scope","expiresAt"}
void to_json(nlohmann::ordered_json& out, const CapabilityInfo& info);

// Who may watch the screen now: whether anyone holds a live OBSERVE_SCREEN
// grant, their names in binary order, and the newest capture time.
struct ObservationStatus {
    bool observing = false;
    std::vector<std::string> observers;
    std::optional<std::int64_t> last_capture_at;
};
// {"observing","observers","lastCaptureAt"}
void to_json(nlohmann::ordered_json& out, const ObservationStatus& status);

// The five catalogue rows in capability order, with the agent's grants; an
// unknown or archived agent has none.
Result<std::vector<CapabilityInfo>> env_capabilities(const command::DbPath& db,
                                                     std::string agent_id);

// Grants `capability` to an existing agent (archived ones included): checked
// in order the word, the agent, then READ_FILES's scope (absent or blank is
// refused; the scope is stored untrimmed). A positive ttl_ms expires the
// grant that long after now; absent, zero or negative never.
Result<void> env_grant(const command::DbPath& db, std::string agent_id, std::string capability,
                       std::optional<std::string> scope, std::optional<std::int64_t> ttl_ms);

// True when an unrevoked grant was revoked. The agent is not looked up.
Result<bool> env_revoke(const command::DbPath& db, std::string agent_id, std::string capability);

// Revokes each capability in order at one time; how many were revoked (0-5).
Result<int> env_revoke_all(const command::DbPath& db, std::string agent_id);

// The verdict now, for the requested scope (an empty text is one). Writes
// nothing.
Result<capability::CheckResult> env_check(const command::DbPath& db, std::string agent_id,
                                          std::string capability, std::optional<std::string> scope);

// The newest audit events, `limit` of them (absent: 100; at least 1, at most 500).
Result<std::vector<capability::CapabilityEvent>> env_audit(const command::DbPath& db,
                                                           std::optional<std::uint64_t> limit);

// The capture folder's path (environment::observation::usable_capture_folder:
// refused when it is not valid UTF-8); the folder is not created.
Result<std::string> env_capture_dir();

// Who may watch the screen. The two reads are separate statements, so a
// grant changing in between can make `observing` and `observers` disagree.
Result<ObservationStatus> env_indicator(const command::DbPath& db);

// The capture rules, oldest first.
Result<std::vector<capture_store::CaptureRule>> env_capture_rules(const command::DbPath& db);
// Stores the rule as given (duplicates too).
Result<void> env_capture_rule_add(const command::DbPath& db, capture_store::CaptureRule rule);
// Removes every stored copy; true when one was removed.
Result<bool> env_capture_rule_remove(const command::DbPath& db, capture_store::CaptureRule rule);

// The selected capture target: set (as received, nothing checked against the
// machine), read (none: nothing selected) and cleared.
Result<void> env_capture_target_set(const command::DbPath& db, capture_store::CaptureTarget target);
Result<std::optional<capture_store::CaptureTarget>> env_capture_target_get(
    const command::DbPath& db);
Result<void> env_capture_target_clear(const command::DbPath& db);

// An observation of the first display, or of `target` under the capture
// rules, for `agent_id` through the system's capturer.
Result<observation::Observation> env_observe(const command::DbPath& db, std::string agent_id);
Result<observation::Observation> env_observe_target(const command::DbPath& db, std::string agent_id,
                                                    capture_store::CaptureTarget target);
// The displays and windows that could be captured, judged by the rules.
Result<std::vector<observation::CaptureSource>> env_capture_sources(const command::DbPath& db);
// The agent's newest observations (absent limit: 6).
Result<std::vector<observation::Observation>> env_recent_observations(
    const command::DbPath& db, std::string agent_id, std::optional<std::uint64_t> limit);

}  // namespace kyv::environment::commands
