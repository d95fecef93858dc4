// What an agent may do on the operator's machine: grants per agent and
// capability, the checks that answer with a verdict, and the append-only
// audit trail.
//
// Tables (db::schema::kPerceptionTables): `agent_capabilities`, one row per
// (agent_id, capability) holding the scope exactly as the operator gave it
// (NULL: unscoped), granted_at, expires_at (NULL: never) and revoked_at
// (NULL: not revoked); `environment_audit`, one row per event, never updated
// or deleted. No row of either is ever removed here: a revoked or expired
// grant stays until a new grant of the same pair overwrites it. A grant row is
// live at t when it is not revoked and its expires_at is NULL or after t.
// Times are milliseconds since the epoch and always come from the caller.
//
// Every operation runs on its caller's connection (`open`, or one of the
// caller's own: the tables are made at start) and opens none.
// Checks never act and never write; what must be audited is recorded by the
// caller (environment::observation::record_decision). A grant or a
// revocation and its audit event are written in one BEGIN IMMEDIATE
// transaction, so the trail never misses a change nor names one that did not
// happen; the operation therefore fails on a connection already inside a
// transaction. No lock in memory: concurrent callers meet in SQLite, each on
// its own connection.
//
// Errors are the database's own texts. Checks, revocations and live-grant
// reads never fail: a database error reads as the refusing answer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}
namespace kyv::db {
class Connection;
}

namespace kyv::environment::capability {

// In this order, which is the order of everything that covers them all.
enum class Capability { ObserveScreen, InspectWindows, ReadFiles, RunCommand, ControlInput };
inline constexpr std::array<Capability, 5> kAllCapabilities = {
    Capability::ObserveScreen, Capability::InspectWindows, Capability::ReadFiles,
    Capability::RunCommand, Capability::ControlInput};

// The stored and JSON word: "OBSERVE_SCREEN", ...
std::string_view to_string(Capability capability);
// One of the five words exactly (case-sensitive, untrimmed); any other word
// fails with "`{word}` is not a capability".
Result<Capability> parse_capability(std::string_view word);
// The five words, as a text argument's fixed words (command/arg_shape.hpp).
const command::ArgShape& capability_words();

enum class AuditDecision { Allowed, Denied, Event };
// "ALLOWED", "DENIED", "EVENT".
std::string_view to_string(AuditDecision decision);

// The answer of a check. Only Allowed permits; every caller treats each other
// kind as refusal.
struct CapabilityVerdict {
    enum class Kind {
        Allowed,
        NotGranted,
        Expired,
        OutOfScope,
        AgentArchived,
        UnknownAgent,
        NotImplemented
    };
    Kind kind = Kind::NotGranted;
    // Allowed: the grant's expiry (none when it has none); Expired: the
    // expiry that was reached. None for the other kinds.
    std::optional<std::int64_t> at;

    static CapabilityVerdict allowed(std::optional<std::int64_t> expires_at) {
        return {Kind::Allowed, expires_at};
    }
    static CapabilityVerdict expired(std::int64_t expired_at) {
        return {Kind::Expired, expired_at};
    }
    bool permits() const { return kind == Kind::Allowed; }
    bool operator==(const CapabilityVerdict&) const = default;
};
// The JSON tag: "ALLOWED", "NOT_GRANTED", ...
std::string_view to_string(CapabilityVerdict::Kind kind);
// The diagnostic text the operator reads in audit details and refusals:
// "Allowed { expires_at: Some(5) }", "Allowed { expires_at: None }",
// "NotGranted", "Expired { expired_at: 5 }", "OutOfScope", ...
std::string diagnostic(const CapabilityVerdict& verdict);
// {"verdict":"ALLOWED","expiresAt":5|null}, {"verdict":"EXPIRED","expiredAt":5},
// {"verdict":"NOT_GRANTED"}, ...
void to_json(nlohmann::ordered_json& out, const CapabilityVerdict& verdict);

// What a check answered, with what it was asked: the agent id and the
// requested scope as received, and the time the check used.
struct CheckResult {
    std::string agent_id;
    Capability capability = Capability::ObserveScreen;
    std::optional<std::string> scope;
    CapabilityVerdict verdict;
    std::int64_t at = 0;
};
// {"agentId","capability","scope","verdict":{...},"at"}
void to_json(nlohmann::ordered_json& out, const CheckResult& result);

// One audit row as read back; kind and capability are the stored texts.
struct CapabilityEvent {
    std::string event_id;
    std::int64_t at = 0;
    std::string agent_id;
    std::string kind;
    std::optional<std::string> capability;
    std::optional<std::string> scope;
    AuditDecision decision = AuditDecision::Event;
    std::string detail;
};
// {"eventId","at","agentId","kind","capability","scope","decision","detail"}
void to_json(nlohmann::ordered_json& out, const CapabilityEvent& event);

// A live grant row: its stored scope and expiry.
struct LiveGrant {
    Capability capability = Capability::ObserveScreen;
    std::optional<std::string> scope;
    std::optional<std::int64_t> expires_at;
};

// A connection on the database at `path` (db::Connection::open); a failure
// is its display text.
Result<db::Connection> open(const std::filesystem::path& path);

// Scope normalisation: backslashes become "/", the text is lower-cased by
// full Unicode mapping, split at "/", empty parts and "." dropped, ".."
// removes the last kept part (none at the start), and the rest is joined
// with "/". Blanks stay; "C:\Data\" -> "c:/data", "/" -> "".
std::string normalize_scope(std::string_view scope);

// The verdict for `agent_id` holding `capability` at `now`, tested in order:
// the agent (no row or unreadable: UnknownAgent; archived: AgentArchived), the
// grant row (none, unreadable or revoked: NotGranted), the expiry (reached:
// Expired), the scope (a scoped grant needs a requested scope that normalises
// to the grant's or lies below it: else OutOfScope), the capability
// (ControlInput: NotImplemented), else Allowed. Writes nothing.
CheckResult check(db::Connection& conn, std::string_view agent_id, Capability capability,
                  std::optional<std::string> requested_scope, std::int64_t now);

// Grants `capability` to `agent_id` from `now`: the scope as given (none:
// unscoped), an expiry at now + ttl_ms (saturating) when ttl_ms is positive
// and none otherwise; a revoked or expired row is revived and its scope,
// start and expiry replaced. Writes the GRANT event ("granted", or "granted
// until {expiry}") in the same transaction. The agent is not looked up.
Result<void> grant(db::Connection& conn, std::string_view agent_id, Capability capability,
                   std::optional<std::string_view> scope, std::optional<std::int64_t> ttl_ms,
                   std::int64_t now);

// Revokes the pair's unrevoked row (live or expired) at `now` and writes its
// REVOKE event in the same transaction: true then. False when there was no
// such row or the write failed (nothing changed). A row revoked earlier
// keeps its first revoked_at.
bool revoke(db::Connection& conn, std::string_view agent_id, Capability capability,
            std::int64_t now);

// Appends one audit row under a new id and returns the id.
Result<std::string> record_event(db::Connection& conn, std::string_view agent_id,
                                 std::string_view kind, std::optional<Capability> capability,
                                 std::optional<std::string_view> scope, AuditDecision decision,
                                 std::string_view detail, std::int64_t at);

// The newest events first (equal times: the later written first), at least
// 1 and at most 500 of them whatever `limit` says. A stored decision other
// than ALLOWED or DENIED reads as EVENT; texts that are not UTF-8 read with
// U+FFFD, as observation rows do; one unreadable row fails the list.
Result<std::vector<CapabilityEvent>> list_events(db::Connection& conn, std::uint64_t limit);

// Names of the unarchived agents holding a live OBSERVE_SCREEN grant (scoped
// or not) at `now`, in binary order, read as the events are; one unreadable
// row fails the list.
Result<std::vector<std::string>> observer_names(db::Connection& conn, std::int64_t now);
// Whether any such agent exists.
Result<bool> any_observer(db::Connection& conn, std::int64_t now);

// The pair's live grant at `now` when the agent is known and unarchived,
// whatever the grant's scope; none otherwise and on any database error.
std::optional<LiveGrant> live_grant(db::Connection& conn, std::string_view agent_id,
                                    Capability capability, std::int64_t now);

// live_grant of every capability, in kAllCapabilities order, from one query of
// the agent and its grant rows: a row that does not read, or a failed query,
// gives none for what it concerns, as there.
std::array<std::optional<LiveGrant>, kAllCapabilities.size()> live_grants(db::Connection& conn,
                                                                          std::string_view agent_id,
                                                                          std::int64_t now);

}  // namespace kyv::environment::capability
