// What a paired native phone may ask of the desktop beyond its status: the
// capability catalogue, the per-device grants in mobile_capabilities
// (db::schema::kMobileCapabilityTable; one row per device and capability
// ever granted, never deleted), and the check the request gate runs before
// SAY, LOOK and SCREEN.
//
// A capability's upper-case name is its form everywhere outside memory: in
// the table, on the wire and in command arguments; parse matches it exactly.
//
// check answers, in this order: the device (no remote_devices row or a failed
// lookup: DEVICE_UNKNOWN; revoked: DEVICE_REVOKED), then VOICE
// (NOT_IMPLEMENTED), then the grant (none, revoked or unreadable: NOT_GRANTED;
// expires_at <= now: EXPIRED at that time; a later expiry: GRANTED_UNTIL it;
// no expiry: GRANTED). It never fails: a database failure is a refusal.
//
// Times are milliseconds since the Unix epoch, always given by the caller.
// Threads: each call runs on the caller's connection; no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::command {
struct ArgShape;
}
namespace kyv::mobile::capability {

// In catalogue order.
enum class MobileCapability { Chat, Voice, RequestObservation, ViewScreen };

struct CatalogueEntry {
    MobileCapability capability;
    std::string_view name;
    std::string_view label;
    bool implemented;
};

inline constexpr std::array<CatalogueEntry, 4> kCapabilityCatalogue = {{
    {MobileCapability::Chat, "CHAT", "Chat", true},
    {MobileCapability::Voice, "VOICE", "Voice", false},
    {MobileCapability::RequestObservation, "REQUEST_OBSERVATION", "Request screen observation",
     true},
    {MobileCapability::ViewScreen, "VIEW_SCREEN", "See the desktop screen", true},
}};

std::string_view name(MobileCapability capability);
std::string_view label(MobileCapability capability);
bool is_implemented(MobileCapability capability);

// The capability named exactly `word`, or "`{word}` is not a mobile capability".
Result<MobileCapability> parse(std::string_view word);
// The catalogue's names, as a text argument's fixed words.
const command::ArgShape& capability_words();

// The names of the implemented ones among `capabilities`, in the given order.
std::vector<std::string_view> implemented_names(std::span<const MobileCapability> capabilities);

// The answer of a check. GRANTED and GRANTED_UNTIL admit; the names of the
// others are the words refusal events carry.
struct CapabilityStatus {
    enum class Kind {
        Granted,
        GrantedUntil,
        NotGranted,
        Expired,
        NotImplemented,
        DeviceRevoked,
        DeviceUnknown
    };
    Kind kind = Kind::NotGranted;
    // The end of the grant for GRANTED_UNTIL and EXPIRED; none otherwise.
    std::optional<std::int64_t> at;

    bool admits() const { return kind == Kind::Granted || kind == Kind::GrantedUntil; }
    friend bool operator==(const CapabilityStatus&, const CapabilityStatus&) = default;
};
std::string_view name(CapabilityStatus::Kind kind);

// Grants the capability from now, ending ttl_ms later (a ttl below 1 counts
// as 1; saturating) or never without one. A grant already stored for the
// device and capability is replaced: new granted_at and expiry, revocation
// cleared. The error is the database's.
Result<void> grant(db::Connection& conn, std::string_view device_id, MobileCapability capability,
                   std::int64_t now, std::optional<std::int64_t> ttl_ms);

CapabilityStatus check(db::Connection& conn, std::string_view device_id,
                       MobileCapability capability, std::int64_t now);

// Revokes the device's grant of one capability when it is not revoked yet;
// the number of rows changed (0 or 1).
Result<int> revoke(db::Connection& conn, std::string_view device_id, MobileCapability capability,
                   std::int64_t now);
// Revokes every grant of the device not revoked yet; the number changed.
Result<int> revoke_all(db::Connection& conn, std::string_view device_id, std::int64_t now);

}  // namespace kyv::mobile::capability
