/*
 * Stores and judges what each paired device may do, through four SQL statements keyed by device id
 * and catalogue name. grant writes or renews a row, revoke and revoke_all only stamp rows that are
 * still live, and check reads the row back after asking remote::pairing for the device's standing.
 * The enum, the catalogue and the status words are tied together by position, so a change to one
 * has to be carried into the others.
 */
#include "mobile/capability.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "remote/pairing.hpp"
#include "util/checked.hpp"
#include "util/words.hpp"

namespace kyv::mobile::capability {
namespace {

// One word per CapabilityStatus::Kind, in the order of its enumerators.
constexpr std::array<std::string_view, 7> kStatusWords = {
    "GRANTED",         "GRANTED_UNTIL",  "NOT_GRANTED",   "EXPIRED",
    "NOT_IMPLEMENTED", "DEVICE_REVOKED", "DEVICE_UNKNOWN"};

constexpr std::string_view kGrant =
    "INSERT INTO mobile_capabilities (device_id, capability, granted_at, expires_at, revoked_at) "
    "VALUES (?1, ?2, ?3, ?4, NULL) "
    "ON CONFLICT(device_id, capability) DO UPDATE SET granted_at = excluded.granted_at, "
    "expires_at = excluded.expires_at, revoked_at = NULL";

constexpr std::string_view kGrantOf =
    "SELECT expires_at, revoked_at FROM mobile_capabilities "
    "WHERE device_id = ?1 AND capability = ?2";

// The test on revoked_at keeps the time of the first revocation and makes a repeat change 0 rows.
constexpr std::string_view kRevoke =
    "UPDATE mobile_capabilities SET revoked_at = ?3 "
    "WHERE device_id = ?1 AND capability = ?2 AND revoked_at IS NULL";

constexpr std::string_view kRevokeAll =
    "UPDATE mobile_capabilities SET revoked_at = ?2 WHERE device_id = ?1 AND revoked_at IS NULL";

// The enumerator's value is the index, so the catalogue must keep the enum's order; at throws for
// a value past its end.
const CatalogueEntry& entry(MobileCapability capability) {
    return kCapabilityCatalogue.at(static_cast<std::size_t>(capability));
}

}  // namespace

std::string_view name(MobileCapability capability) {
    return entry(capability).name;
}

std::string_view label(MobileCapability capability) {
    return entry(capability).label;
}

bool is_implemented(MobileCapability capability) {
    return entry(capability).implemented;
}

std::string_view name(CapabilityStatus::Kind kind) {
    return util::word_of(kStatusWords, kind);
}

Result<MobileCapability> parse(std::string_view word) {
    for (const CatalogueEntry& e : kCapabilityCatalogue)
        if (e.name == word) return e.capability;
    return fail(fmt::format("`{}` is not a mobile capability", word));
}

std::vector<std::string_view> implemented_names(std::span<const MobileCapability> capabilities) {
    std::vector<std::string_view> names;
    for (const MobileCapability c : capabilities)
        if (is_implemented(c)) names.push_back(name(c));
    return names;
}

Result<void> grant(db::Connection& conn, std::string_view device_id, MobileCapability capability,
                   std::int64_t now, std::optional<std::int64_t> ttl_ms) {
    std::optional<std::int64_t> expires_at;
    // With now 1000, a ttl of 500 ends at 1500 and a ttl of 0 or -20 at 1001.
    if (ttl_ms) expires_at = util::saturating_add(now, std::max<std::int64_t>(*ttl_ms, 1));
    TRY(conn.execute(kGrant, {device_id, name(capability), now, expires_at}));
    return {};
}

CapabilityStatus check(db::Connection& conn, std::string_view device_id,
                       MobileCapability capability, std::int64_t now) {
    using Kind = CapabilityStatus::Kind;
    switch (remote::pairing::device_standing(conn, device_id)) {
        case remote::pairing::DeviceStanding::Unknown:
            return {Kind::DeviceUnknown, {}};
        case remote::pairing::DeviceStanding::Revoked:
            return {Kind::DeviceRevoked, {}};
        case remote::pairing::DeviceStanding::Active:
            break;
    }
    // Voice is refused by name, not by the catalogue's implemented flag, so changing that flag
    // alone does not open it.
    if (capability == MobileCapability::Voice) return {Kind::NotImplemented, {}};

    struct Grant {
        std::optional<std::int64_t> expires_at;
        bool revoked = false;
    };
    const auto stored = conn.query_optional(
        kGrantOf, {device_id, name(capability)}, [](const db::Row& row) -> Result<Grant> {
            // An expiry that cannot be read fails the row; taken as absent it would mean a grant
            // without end.
            const auto expires_at = TRY(row.checked_optional_int64(0));
            return Grant{expires_at, !row.is_null(1)};
        });
    if (!stored || !*stored || (*stored)->revoked) return {Kind::NotGranted, {}};
    const std::optional<std::int64_t> expires_at = (*stored)->expires_at;
    if (!expires_at) return {Kind::Granted, {}};
    // The end itself is outside the grant: one ending at 5000 still admits at 4999 and is expired
    // at 5000.
    if (*expires_at <= now) return {Kind::Expired, expires_at};
    return {Kind::GrantedUntil, expires_at};
}

Result<int> revoke(db::Connection& conn, std::string_view device_id, MobileCapability capability,
                   std::int64_t now) {
    return conn.execute(kRevoke, {device_id, name(capability), now});
}

Result<int> revoke_all(db::Connection& conn, std::string_view device_id, std::int64_t now) {
    return conn.execute(kRevokeAll, {device_id, now});
}

}  // namespace kyv::mobile::capability
