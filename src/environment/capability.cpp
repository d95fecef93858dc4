/*
 * Decides from the database whether an agent may use a capability, and keeps the grants and the
 * audit events beside them. A check tests the agent first and its grant row second, and a read
 * that fails counts as a refusal. Granting and revoking change the row and add an audit event in
 * one atomic write, while a check records nothing. The functions that look up live grants and
 * observers repeat the same tests for archiving, revocation and expiry, so a change to one of
 * these rules must reach all of them, the SQL included. The caller passes the current time in; no
 * state is held between calls.
 */
#include "environment/capability.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "json/write.hpp"
#include "text/text.hpp"
#include "util/checked.hpp"
#include "util/id.hpp"

namespace kyv::environment::capability {
namespace {

using Kind = CapabilityVerdict::Kind;

// Indexed by the enum's numeric value in to_string, so the order must follow the enumerators. The
// words are also stored in the capability columns: changing one orphans the rows written with it.
constexpr std::array<std::string_view, 5> kCapabilityWords = {
    "OBSERVE_SCREEN", "INSPECT_WINDOWS", "READ_FILES", "RUN_COMMAND", "CONTROL_INPUT"};

constexpr std::string_view kGrantKind = "GRANT";
constexpr std::string_view kRevokeKind = "REVOKE";
constexpr std::string_view kGranted = "granted";
constexpr std::string_view kRevoked = "revoked";

// list_events reads at least one and at most this many events.
constexpr std::uint64_t kMaxEvents = 500;

constexpr std::string_view kSelectArchivedAt = "SELECT archived_at FROM agents WHERE agent_id = ?1";
// Reads revoked rows too and leaves that test to row_verdict; kSelectLiveRow filters them out in
// SQL instead.
constexpr std::string_view kSelectGrantRow =
    "SELECT scope, expires_at, revoked_at FROM agent_capabilities "
    "WHERE agent_id = ?1 AND capability = ?2";
constexpr std::string_view kSelectLiveRow =
    "SELECT scope, expires_at FROM agent_capabilities "
    "WHERE agent_id = ?1 AND capability = ?2 AND revoked_at IS NULL";
// The agent's archived_at with each of its grant rows (none: one row of NULLs).
constexpr std::string_view kSelectAgentGrants =
    "SELECT a.archived_at, c.capability, c.scope, c.expires_at, c.revoked_at FROM agents a "
    "LEFT JOIN agent_capabilities c ON c.agent_id = ?1 WHERE a.agent_id = ?1";
// There is one row per agent and capability, so a new grant replaces the old one whole: scope,
// times and expiry are overwritten, not merged, and an earlier revocation is cleared. The conflict
// clause needs a unique key on that pair.
constexpr std::string_view kUpsertGrant =
    "INSERT INTO agent_capabilities "
    "(agent_id, capability, scope, granted_at, expires_at, revoked_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, NULL) "
    "ON CONFLICT(agent_id, capability) DO UPDATE SET scope = excluded.scope, "
    "granted_at = excluded.granted_at, expires_at = excluded.expires_at, revoked_at = NULL";
// The revoked_at test makes a second revocation change no row, which keeps the time of the first
// and tells revoke that nothing was live.
constexpr std::string_view kRevokeRow =
    "UPDATE agent_capabilities SET revoked_at = ?3 "
    "WHERE agent_id = ?1 AND capability = ?2 AND revoked_at IS NULL";
constexpr std::string_view kInsertEvent =
    "INSERT INTO environment_audit "
    "(event_id, at, agent_id, kind, capability, scope, decision, detail) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Events with the same time are ordered by rowid, so the later insert comes first.
constexpr std::string_view kSelectEvents =
    "SELECT event_id, at, agent_id, kind, capability, scope, decision, detail "
    "FROM environment_audit ORDER BY at DESC, rowid DESC LIMIT ?1";
// The live OBSERVE_SCREEN grants of unarchived agents at ?1.
#define KYV_OBSERVERS_FROM                                                 \
    " FROM agent_capabilities c JOIN agents a ON a.agent_id = c.agent_id " \
    "WHERE c.capability = 'OBSERVE_SCREEN' AND c.revoked_at IS NULL "      \
    "AND (c.expires_at IS NULL OR c.expires_at > ?1) AND a.archived_at IS NULL"
constexpr std::string_view kSelectObserverNames =
    "SELECT a.name" KYV_OBSERVERS_FROM " ORDER BY a.name";
constexpr std::string_view kSelectAnyObserver = "SELECT c.agent_id" KYV_OBSERVERS_FROM " LIMIT 1";
#undef KYV_OBSERVERS_FROM

// The agent test of a check: none when the agent is known and unarchived.
std::optional<CapabilityVerdict> agent_verdict(db::Connection& conn, std::string_view agent_id) {
    // The result has three layers: whether the query succeeded, whether the agent has a row, and
    // whether its archived_at is set.
    const auto archived_at =
        conn.query_optional(kSelectArchivedAt, {agent_id},
                            [](const db::Row& row) { return row.checked_optional_int64(0); });
    // A failed read is reported like a missing agent, so a database error never lets a check pass.
    if (!archived_at || !*archived_at) return CapabilityVerdict{Kind::UnknownAgent, {}};
    // Tests that a value is present, not what it is: an archived_at of 0 still means archived.
    if (**archived_at) return CapabilityVerdict{Kind::AgentArchived, {}};
    return std::nullopt;
}

// NULL has a meaning in each column: no scope limit, no expiry, not revoked.
struct GrantRow {
    std::optional<std::string> scope;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> revoked_at;
};

// Scope, expiry and revocation from the row's columns `first` to `first` + 2.
Result<GrantRow> read_grant_row_from(const db::Row& row, int first) {
    GrantRow grant;
    grant.scope = TRY(row.checked_optional_text(first));
    grant.expires_at = TRY(row.checked_optional_int64(first + 1));
    grant.revoked_at = TRY(row.checked_optional_int64(first + 2));
    return grant;
}

Result<GrantRow> read_grant_row(const db::Row& row) {
    return read_grant_row_from(row, 0);
}

// Both sides are normalized first, so a request cannot step out through dot segments: with a grant
// of "work", "work/../secret" becomes "secret" and is outside. The slash test keeps siblings
// apart: "work/a" is inside "work", but "workshop" is not, because the character after the prefix
// is "s".
bool in_scope(std::string_view granted, std::string_view requested) {
    const std::string g = normalize_scope(granted);
    const std::string r = normalize_scope(requested);
    return r == g || (r.size() > g.size() && r.starts_with(g) && r[g.size()] == '/');
}

// The order of the tests decides which refusal is reported: missing or revoked, then expired, then
// out of scope, then not implemented. live_grant relies on it, since the last two verdicts prove
// that the grant is live.
CapabilityVerdict row_verdict(db::Connection& conn, std::string_view agent_id,
                              Capability capability,
                              const std::optional<std::string>& requested_scope, std::int64_t now) {
    const auto row =
        conn.query_optional(kSelectGrantRow, {agent_id, to_string(capability)}, read_grant_row);
    if (!row || !*row || (*row)->revoked_at) return {Kind::NotGranted, {}};
    const GrantRow& grant = **row;
    // The expiry time itself is already too late: a grant with expires_at 1500 holds at 1499 and
    // is expired at 1500. The observer queries draw the same line with expires_at > ?1.
    if (grant.expires_at && *grant.expires_at <= now)
        return CapabilityVerdict::expired(*grant.expires_at);
    // A grant with a scope refuses a request that names none; a grant without a scope covers both.
    if (grant.scope && (!requested_scope || !in_scope(*grant.scope, *requested_scope)))
        return {Kind::OutOfScope, {}};
    // Comes last, so an agent without a usable grant still gets the reason for that instead.
    if (capability == Capability::ControlInput) return {Kind::NotImplemented, {}};
    return CapabilityVerdict::allowed(grant.expires_at);
}

}  // namespace

std::string_view to_string(Capability capability) {
    return kCapabilityWords[static_cast<std::size_t>(capability)];
}

// The inverse of to_string. The match is exact, so lower case or surrounding spaces fail.
Result<Capability> parse_capability(std::string_view word) {
    for (const Capability capability : kAllCapabilities) {
        if (to_string(capability) == word) return capability;
    }
    return fail(fmt::format("`{}` is not a capability", word));
}

// These words go into the decision column, and list_events compares against the same literals when
// it reads them back; change both together.
std::string_view to_string(AuditDecision decision) {
    switch (decision) {
        case AuditDecision::Allowed:
            return "ALLOWED";
        case AuditDecision::Denied:
            return "DENIED";
        case AuditDecision::Event:
            break;
    }
    return "EVENT";
}

std::string_view to_string(CapabilityVerdict::Kind kind) {
    switch (kind) {
        case Kind::Allowed:
            return "ALLOWED";
        case Kind::NotGranted:
            return "NOT_GRANTED";
        case Kind::Expired:
            return "EXPIRED";
        case Kind::OutOfScope:
            return "OUT_OF_SCOPE";
        case Kind::AgentArchived:
            return "AGENT_ARCHIVED";
        case Kind::UnknownAgent:
            return "UNKNOWN_AGENT";
        case Kind::NotImplemented:
            break;
    }
    return "NOT_IMPLEMENTED";
}

std::string diagnostic(const CapabilityVerdict& verdict) {
    switch (verdict.kind) {
        case Kind::Allowed:
            // Doubled braces print as single ones: an expiry of 1500 gives "Allowed { expires_at:
            // Some(1500) }".
            return verdict.at ? fmt::format("Allowed {{ expires_at: Some({}) }}", *verdict.at)
                              : std::string("Allowed { expires_at: None }");
        case Kind::NotGranted:
            return "NotGranted";
        case Kind::Expired:
            return fmt::format("Expired {{ expired_at: {} }}", verdict.at.value_or(0));
        case Kind::OutOfScope:
            return "OutOfScope";
        case Kind::AgentArchived:
            return "AgentArchived";
        case Kind::UnknownAgent:
            return "UnknownAgent";
        case Kind::NotImplemented:
            break;
    }
    return "NotImplemented";
}

// The time key depends on the verdict: expiresAt appears only when allowed, expiredAt only when
// expired, and the other kinds carry neither.
void to_json(nlohmann::ordered_json& out, const CapabilityVerdict& verdict) {
    out = nlohmann::ordered_json::object();
    out["verdict"] = to_string(verdict.kind);
    if (verdict.kind == Kind::Allowed) out["expiresAt"] = json::or_null(verdict.at);
    if (verdict.kind == Kind::Expired) out["expiredAt"] = verdict.at.value_or(0);
}

void to_json(nlohmann::ordered_json& out, const CheckResult& result) {
    out = nlohmann::ordered_json::object();
    out["agentId"] = result.agent_id;
    out["capability"] = to_string(result.capability);
    out["scope"] = json::or_null(result.scope);
    // Uses the verdict's own to_json, so this is a nested object whose word sits under a second
    // "verdict" key.
    out["verdict"] = result.verdict;
    out["at"] = result.at;
}

void to_json(nlohmann::ordered_json& out, const CapabilityEvent& event) {
    out = nlohmann::ordered_json::object();
    out["eventId"] = event.event_id;
    out["at"] = event.at;
    out["agentId"] = event.agent_id;
    out["kind"] = event.kind;
    out["capability"] = json::or_null(event.capability);
    out["scope"] = json::or_null(event.scope);
    out["decision"] = to_string(event.decision);
    out["detail"] = event.detail;
}

Result<db::Connection> open(const std::filesystem::path& path) {
    return db::Connection::open(path);
}

// Works on the text alone and never asks the file system. "C:\Work\.\Src\..\Docs\" becomes
// "c:/work/docs": slashes are unified, letters lowered, "." and empty parts dropped, and ".."
// removes "src". A leading slash disappears as well.
std::string normalize_scope(std::string_view scope) {
    std::string slashed(scope);
    std::ranges::replace(slashed, '\\', '/');
    // The kept parts are views into this string, so it must stay alive and unchanged until they
    // are joined.
    const std::string lowered = text::to_unicode_lower(slashed);
    std::vector<std::string_view> kept;
    std::string_view rest = lowered;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part == "..") {
            // With nothing left to remove, ".." is simply dropped: "../a" becomes "a".
            if (!kept.empty()) kept.pop_back();
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last part forever.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string joined;
    for (const std::string_view part : kept) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

CheckResult check(db::Connection& conn, std::string_view agent_id, Capability capability,
                  std::optional<std::string> requested_scope, std::int64_t now) {
    // The agent test comes first, so an archived agent is reported as archived whatever grants it
    // holds.
    const auto refused = agent_verdict(conn, agent_id);
    // Has to be computed before requested_scope is moved into the result below.
    const CapabilityVerdict verdict =
        refused ? *refused : row_verdict(conn, agent_id, capability, requested_scope, now);
    return {.agent_id = std::string(agent_id),
            .capability = capability,
            .scope = std::move(requested_scope),
            .verdict = verdict,
            .at = now};
}

Result<void> grant(db::Connection& conn, std::string_view agent_id, Capability capability,
                   std::optional<std::string_view> scope, std::optional<std::int64_t> ttl_ms,
                   std::int64_t now) {
    // A missing, zero or negative ttl means no expiry. With now 1000 and ttl 500 the grant ends at
    // 1500; the saturating sum keeps a huge ttl from wrapping round to a time in the past.
    const std::optional<std::int64_t> expires_at =
        ttl_ms && *ttl_ms > 0 ? std::optional(util::saturating_add(now, *ttl_ms)) : std::nullopt;
    const std::string detail =
        expires_at ? fmt::format("{} until {}", kGranted, *expires_at) : std::string(kGranted);
    // The row and its event stand or fall together, so no grant exists without its audit entry.
    // Whether the agent exists is not tested here; check refuses an unknown agent later.
    return db::write_atomically(conn, [&]() -> Result<void> {
        TRY(conn.execute(kUpsertGrant, {agent_id, to_string(capability), scope, now, expires_at}));
        TRY(record_event(conn, agent_id, kGrantKind, capability, scope, AuditDecision::Event,
                         detail, now));
        return {};
    });
}

// False means either that no unrevoked row was there or that the write failed; the caller cannot
// tell which. A grant that has expired but was never revoked still counts as revocable.
bool revoke(db::Connection& conn, std::string_view agent_id, Capability capability,
            std::int64_t now) {
    const auto revoked = db::write_atomically(conn, [&]() -> Result<bool> {
        if (TRY(conn.execute(kRevokeRow, {agent_id, to_string(capability), now})) == 0)
            return false;
        TRY(record_event(conn, agent_id, kRevokeKind, capability, std::nullopt,
                         AuditDecision::Event, kRevoked, now));
        return true;
    });
    return revoked && *revoked;
}

// Opens no transaction of its own, so inside grant and revoke it joins theirs, and its failure
// undoes their row change. An absent capability or scope is stored as NULL.
Result<std::string> record_event(db::Connection& conn, std::string_view agent_id,
                                 std::string_view kind, std::optional<Capability> capability,
                                 std::optional<std::string_view> scope, AuditDecision decision,
                                 std::string_view detail, std::int64_t at) {
    std::string event_id = util::new_id();
    const std::optional<std::string_view> capability_word =
        capability ? std::optional(to_string(*capability)) : std::nullopt;
    TRY(conn.execute(kInsertEvent, {event_id, at, agent_id, kind, capability_word, scope,
                                    to_string(decision), detail}));
    return event_id;
}

Result<std::vector<CapabilityEvent>> list_events(db::Connection& conn, std::uint64_t limit) {
    // A limit of 0 reads one event and 10000 reads 500. Clamping before the cast also keeps a huge
    // unsigned value from turning negative.
    const auto bounded = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxEvents));
    return conn.query_all(kSelectEvents, {bounded},
                          [](const db::Row& row) -> Result<CapabilityEvent> {
                              const std::string decision = TRY(row.checked_text(6));
                              CapabilityEvent event;
                              event.event_id = TRY(row.lenient_text(0));
                              event.at = TRY(row.checked_int64(1));
                              event.agent_id = TRY(row.lenient_text(2));
                              event.kind = TRY(row.lenient_text(3));
                              event.capability = TRY(row.lenient_optional_text(4));
                              event.scope = TRY(row.lenient_optional_text(5));
                              // A word that is neither of the two reads as Event, not as an error.
                              event.decision = decision == "ALLOWED"  ? AuditDecision::Allowed
                                               : decision == "DENIED" ? AuditDecision::Denied
                                                                      : AuditDecision::Event;
                              event.detail = TRY(row.lenient_text(7));
                              return event;
                          });
}

// Grants limited to a scope count too, since the query does not look at scope. Names are not made
// distinct: two observers with the same name give two entries.
Result<std::vector<std::string>> observer_names(db::Connection& conn, std::int64_t now) {
    return conn.query_all(kSelectObserverNames, {now},
                          [](const db::Row& row) { return row.lenient_text(0); });
}

Result<bool> any_observer(db::Connection& conn, std::int64_t now) {
    // Only the presence of a row matters, so the callback ignores its content. A database failure
    // is passed to the caller and not read as "nobody observes".
    const auto found =
        TRY(conn.query_optional(kSelectAnyObserver, {now}, [](const db::Row&) { return true; }));
    return found.has_value();
}

std::optional<LiveGrant> live_grant(db::Connection& conn, std::string_view agent_id,
                                    Capability capability, std::int64_t now) {
    // Asking without a scope makes a live grant that has one answer OutOfScope, so that verdict
    // counts as live here, as does NotImplemented, which comes after the grant tests.
    switch (check(conn, agent_id, capability, std::nullopt, now).verdict.kind) {
        case Kind::Allowed:
        case Kind::OutOfScope:
        case Kind::NotImplemented:
            break;
        default:
            return std::nullopt;
    }
    // The verdict carries no scope, so the row is read again. If it was revoked in between, the
    // query finds nothing and the result is empty.
    const auto live = conn.query_optional(kSelectLiveRow, {agent_id, to_string(capability)},
                                          [capability](const db::Row& row) -> Result<LiveGrant> {
                                              LiveGrant grant;
                                              grant.capability = capability;
                                              grant.scope = TRY(row.checked_optional_text(0));
                                              grant.expires_at = TRY(row.checked_optional_int64(1));
                                              return grant;
                                          });
    if (!live) return std::nullopt;
    return *live;
}

// Does the work of live_grant for every capability with one query. Each slot is indexed by the
// capability's enum value, and an empty slot means no live grant.
std::array<std::optional<LiveGrant>, kAllCapabilities.size()> live_grants(db::Connection& conn,
                                                                          std::string_view agent_id,
                                                                          std::int64_t now) {
    std::array<std::optional<LiveGrant>, kAllCapabilities.size()> grants;
    auto stmt = conn.prepare_cached(kSelectAgentGrants);
    if (!stmt || !stmt->bind({agent_id})) return grants;
    for (;;) {
        const auto stepped = stmt->step();
        // A failure midway also discards the slots already filled, so the caller never gets a
        // partial list. An unknown agent yields no rows at all and ends the loop at once with
        // every slot empty.
        if (!stepped) return {};
        if (!*stepped) break;
        const db::Row row = stmt->row();
        // The agent test of check: unreadable or archived, nothing is live.
        const auto archived_at = row.checked_optional_int64(0);
        // The join repeats archived_at on each row, and an agent without grants still yields one
        // row, so this test always runs for a known agent.
        if (!archived_at || *archived_at) return {};
        if (row.type(1) != db::Row::Type::Text) continue;  // no grant row, or no word
        const auto capability = parse_capability(row.text_view(1));
        if (!capability) continue;
        // The grant test of check: unreadable, revoked or expired rows grant nothing.
        const auto grant = read_grant_row_from(row, 2);
        // Keep this the same as row_verdict: expiry at exactly now is over. Scope is handed on,
        // not tested.
        if (!grant || grant->revoked_at || (grant->expires_at && *grant->expires_at <= now))
            continue;
        grants[static_cast<std::size_t>(*capability)] = LiveGrant{
            .capability = *capability, .scope = grant->scope, .expires_at = grant->expires_at};
    }
    return grants;
}

}  // namespace kyv::environment::capability
