/*
 * Carries out the operator's commands on phones by joining the pairing, capability, session and
 * event modules over one connection per call. The commands that change something make the change
 * first and record the security event after it, so a step that returns an error leaves no event
 * behind. Pairing and the self-test share running_server for the port and certificates, and the
 * to_json functions give the results their camelCase wire names.
 */
#include "mobile/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "command/managed_state.hpp"
#include "json/write.hpp"
#include "mobile/capability.hpp"
#include "mobile/pairing.hpp"
#include "mobile/session.hpp"
#include "remote/ca.hpp"
#include "remote/commands.hpp"
#include "remote/pairing.hpp"
#include "remote/qr.hpp"
#include "remote/state.hpp"
#include "shell/app_handle.hpp"
#include "util/clock.hpp"
#include "util/product.hpp"

namespace kyv::mobile::commands {
namespace {

using capability::MobileCapability;
using events::SecurityEventKind;

}  // namespace

Result<db::Connection> open_db(const std::filesystem::path& path) {
    return db::Connection::open(path);
}

void to_json(nlohmann::ordered_json& out, const OpenedPairing& pairing) {
    out = nlohmann::ordered_json::object();
    out["payload"] = pairing.payload;
    out["qrSvg"] = pairing.qr_svg;
    out["expiresAtMs"] = pairing.expires_at_ms;
    out["ttlMs"] = pairing.ttl_ms;
    out["endpoint"] = pairing.endpoint;
}

void to_json(nlohmann::ordered_json& out, const ProtocolInfo& info) {
    out = nlohmann::ordered_json::object();
    out["protocolVersion"] = info.protocol_version;
    out["desktopVersion"] = info.desktop_version;
    out["sessionTtlMs"] = info.session_ttl_ms;
}

// A null expiresAt beside granted true means no end; beside granted false it says nothing about
// why.
void to_json(nlohmann::ordered_json& out, const DevicePermission& permission) {
    out = nlohmann::ordered_json::object();
    out["capability"] = permission.capability;
    out["label"] = permission.label;
    out["implemented"] = permission.implemented;
    out["granted"] = permission.granted;
    out["expiresAt"] = kyv::json::or_null(permission.expires_at);
}

void to_json(nlohmann::ordered_json& out, const MobileDevice& device) {
    out = nlohmann::ordered_json::object();
    out["deviceId"] = device.device_id;
    out["deviceName"] = device.device_name;
    out["createdAt"] = device.created_at;
    out["revoked"] = device.revoked;
    out["connected"] = device.connected;
    out["lastSeenAt"] = kyv::json::or_null(device.last_seen_at);
    out["permissions"] = device.permissions;
}

Result<RunningServer> running_server(const shell::AppHandle& app, remote::RemoteState& remote) {
    // Only the port is copied out under the lock, so the certificate work below runs without
    // holding it.
    const auto port = remote.with(
        [](const auto& held) { return held ? std::optional(held->port()) : std::nullopt; });
    if (!port) return fail("the device service is not running");
    const auto data_dir = TRY(app.app_data_dir());
    auto identity = TRY(remote::ca::load_or_create(data_dir, remote::commands::lan_addresses()));
    return RunningServer{*port, std::move(identity)};
}

Result<OpenedPairing> mobile_open_pairing(shell::AppHandle app, const command::DbPath& db,
                                          remote::RemoteState& remote) {
    // Asked for first, so that without a running server the offers already open stay as they are.
    const auto [port, identity] = TRY(running_server(app, remote));
    const std::string endpoint = fmt::format("{}:{}", remote::ca::host_name(), port);
    auto conn = TRY(open_db(db.path));
    (void)pairing::close_open_offers(conn, util::now_ms());
    // The older offers are closed before this one is minted; in the other order the new offer
    // would be closed with them.
    const auto offer = TRY(pairing::create_offer(conn, util::now_ms()));
    std::string payload =
        pairing::payload_text({.endpoint = endpoint,
                               .secret = offer.secret,
                               .ca_pem = pairing::certificate_pem(identity.ca_der),
                               .expires_at = offer.expires_at});
    std::string svg = TRY(remote::qr::encode_svg(payload, kPairingQrMinPixels));
    // Recorded only once the QR code exists. The device id is empty because no phone has paired
    // yet.
    events::record(conn, SecurityEventKind::PairingOpened, "", endpoint, util::now_ms());
    return OpenedPairing{.payload = std::move(payload),
                         .qr_svg = std::move(svg),
                         .expires_at_ms = offer.expires_at,
                         .ttl_ms = pairing::kOfferTtlMs,
                         .endpoint = endpoint};
}

ProtocolInfo mobile_protocol_info() {
    return {.protocol_version = pairing::kProtocolVersion,
            .desktop_version = std::string(util::kVersion),
            .session_ttl_ms = session::kSessionTtlMs};
}

Result<std::vector<events::SecurityEvent>> mobile_security_events(
    const command::DbPath& db, std::optional<std::string> device_id,
    std::optional<std::uint64_t> limit) {
    auto conn = TRY(open_db(db.path));
    // No limit gives 100, 50 gives 50 and 9000 gives 500.
    const std::uint64_t count = limit ? std::min(*limit, kMaxEventLimit) : kDefaultEventLimit;
    if (device_id) return events::recent_for_device(conn, *device_id, count);
    return events::recent(conn, count);
}

Result<bool> mobile_revoke_device(const command::DbPath& db, remote::RemoteState& remote,
                                  remote::phone::Answerer& phones, std::string device_id) {
    auto conn = TRY(open_db(db.path));
    // One time for the grants, the sessions and the event, so their records agree.
    const std::int64_t now = util::now_ms();
    const bool existed = remote::pairing::revoke_device(conn, device_id);
    // The revocation is stored before the live connection is cut, so a phone that reconnects at
    // once already meets a revoked device. The steps after this run for an unknown id too.
    if (existed) remote::commands::cut_off(remote, phones, device_id);
    (void)capability::revoke_all(conn, device_id, now);
    (void)session::end_for_device(conn, device_id, now);
    events::record(conn, SecurityEventKind::DeviceRevoked, device_id, "OPERATOR", now);
    return existed;
}

Result<bool> mobile_revoke_capability(const command::DbPath& db, std::string device_id,
                                      std::string capability_name) {
    auto conn = TRY(open_db(db.path));
    // A misspelt name is an error here, not the false that stands for no live grant.
    const MobileCapability which = TRY(capability::parse(capability_name));
    const std::int64_t now = util::now_ms();
    const auto changed = capability::revoke(conn, device_id, which, now);
    // A database failure also answers false, and no event claims a revocation that was not stored.
    if (!changed || *changed == 0) return false;
    events::record(conn, SecurityEventKind::PermissionRevoked, device_id, capability::name(which),
                   now);
    return true;
}

Result<void> mobile_grant(const command::DbPath& db, std::string device_id,
                          std::string capability_name, std::optional<std::int64_t> ttl_ms) {
    auto conn = TRY(open_db(db.path));
    const MobileCapability which = TRY(capability::parse(capability_name));
    const std::int64_t now = util::now_ms();
    // Refused before the device is looked up; a stored grant would have no effect, since check
    // answers NOT_IMPLEMENTED for it.
    if (which == MobileCapability::Voice) return fail("Voice is not implemented yet");
    const auto devices = remote::pairing::list_devices(conn);
    const auto found =
        std::ranges::find(devices, device_id, &remote::pairing::RemoteDevice::device_id);
    // check tests the device's standing before its grants, so a grant to a revoked device could
    // not admit anything.
    if (found == devices.end() || found->revoked) return fail("no such device");
    // An error leaves here, before the event, so PERMISSION_GRANTED is recorded only for a grant
    // that was stored.
    TRY(capability::grant(conn, device_id, which, now, ttl_ms));
    events::record(conn, SecurityEventKind::PermissionGranted, device_id, capability::name(which),
                   now);
    return {};
}

Result<std::vector<MobileDevice>> mobile_devices(const command::DbPath& db) {
    auto conn = TRY(open_db(db.path));
    // One time for the whole list, so that all sessions and grants are judged at the same moment.
    const std::int64_t now = util::now_ms();
    std::vector<MobileDevice> listed;
    for (const auto& device : remote::pairing::list_devices(conn)) {
        const auto sessions = session::active_for_device(conn, device.device_id, now);
        // A revoked device is shown as not connected even while a session row of it is still
        // active.
        MobileDevice entry{.device_id = device.device_id,
                           .device_name = device.device_name,
                           .created_at = device.created_at,
                           .revoked = device.revoked,
                           .connected = !device.revoked && !sessions.empty()};
        // Without an active session the time stays empty and goes out as null.
        if (!sessions.empty()) entry.last_seen_at = sessions.front().last_seen_at;
        for (const auto& item : capability::kCapabilityCatalogue) {
            // The same judgement the request gate uses, so the list shows what the phone would be
            // allowed now. It covers the whole catalogue: a device without grants still gets four
            // entries, and a revoked one has all four refused.
            const auto status = capability::check(conn, device.device_id, item.capability, now);
            // Only a grant still running carries its end. One that ended at 5000, listed at 6000,
            // shows granted false and no expiry, although check returned the time.
            entry.permissions.push_back(
                {.capability = std::string(item.name),
                 .label = std::string(item.label),
                 .implemented = item.implemented,
                 .granted = status.admits(),
                 .expires_at = status.kind == capability::CapabilityStatus::Kind::GrantedUntil
                                   ? status.at
                                   : std::nullopt});
        }
        listed.push_back(std::move(entry));
    }
    return listed;
}

}  // namespace kyv::mobile::commands
