// The mobile commands: the operator's side of the native phone app.
//
// Every body but mobile_protocol_info opens its own short-lived connection
// with open_db (the remote and mobile tables are made at start) and closes
// it when it returns.
//
// mobile_open_pairing: needs the command server ("the device service is not
// running", nothing written); its port and this desktop's certificates give
// the endpoint "<host>:<port>" and the authority's PEM; every OPEN offer is
// closed, a new one minted (it lives kOfferTtlMs) and its payload encoded as
// a QR code (remote/qr.hpp, at least 420 px); PAIRING_OPENED is recorded with
// the endpoint. The pairing id is never returned.
// mobile_security_events: newest first, 100 by default, never more than 500;
// a given "deviceId" (empty included) narrows to that device's events.
// mobile_revoke_device: whether the device exists (revoked before or not);
// one that exists is cut off at once as remote_revoke cuts it off
// (remote::commands::cut_off); its grants and sessions end and
// DEVICE_REVOKED "OPERATOR" is recorded whatever the answer. mobile_revoke_capability: true and PERMISSION_REVOKED
// when a live grant ended; false and nothing recorded otherwise.
// mobile_grant: VOICE is refused ("Voice is not implemented yet"), an unknown
// or revoked device too ("no such device"); a grant replaces the one before
// and records PERMISSION_GRANTED. mobile_devices: every paired device, oldest
// first, with its live-session state and its four permissions.
// The locks in memory: RemoteState's, held to read the command port or to
// cut a revoked device off, and the phone answerer's (one after the other).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "mobile/events.hpp"
#include "remote/ca.hpp"
#include "util/result.hpp"

namespace kyv::shell {
class AppHandle;
}
namespace kyv::command {
struct DbPath;
}
namespace kyv::remote {
class RemoteState;
}
namespace kyv::remote::phone {
class Answerer;
}

namespace kyv::mobile::commands {

inline constexpr int kPairingQrMinPixels = 420;
inline constexpr std::uint64_t kDefaultEventLimit = 100;
inline constexpr std::uint64_t kMaxEventLimit = 500;

// A connection on `path`; the opening's text when it fails.
Result<db::Connection> open_db(const std::filesystem::path& path);

// The command server's port and this desktop's certificates, loaded (or made)
// for the current LAN addresses: what a phone is pointed at. Without the
// server "the device service is not running"; else a data-folder or
// certificate error's text.
struct RunningServer {
    std::uint16_t port = 0;
    remote::ca::ServerIdentity identity;
};
Result<RunningServer> running_server(const shell::AppHandle& app, remote::RemoteState& remote);

struct OpenedPairing {
    std::string payload;
    std::string qr_svg;
    std::int64_t expires_at_ms = 0;
    std::int64_t ttl_ms = 0;
    std::string endpoint;
};
void to_json(nlohmann::ordered_json& out, const OpenedPairing& pairing);

struct ProtocolInfo {
    std::uint32_t protocol_version = 0;
    std::string desktop_version;
    std::int64_t session_ttl_ms = 0;
};
void to_json(nlohmann::ordered_json& out, const ProtocolInfo& info);

struct DevicePermission {
    std::string capability;
    std::string label;
    bool implemented = false;
    bool granted = false;
    std::optional<std::int64_t> expires_at;
};
void to_json(nlohmann::ordered_json& out, const DevicePermission& permission);

struct MobileDevice {
    std::string device_id;
    std::string device_name;
    std::int64_t created_at = 0;
    bool revoked = false;
    bool connected = false;
    std::optional<std::int64_t> last_seen_at;
    std::vector<DevicePermission> permissions;
};
void to_json(nlohmann::ordered_json& out, const MobileDevice& device);

Result<OpenedPairing> mobile_open_pairing(shell::AppHandle app, const command::DbPath& db,
                                          remote::RemoteState& remote);
ProtocolInfo mobile_protocol_info();
Result<std::vector<events::SecurityEvent>> mobile_security_events(
    const command::DbPath& db, std::optional<std::string> device_id,
    std::optional<std::uint64_t> limit);
Result<bool> mobile_revoke_device(const command::DbPath& db, remote::RemoteState& remote,
                                  remote::phone::Answerer& phones, std::string device_id);
Result<bool> mobile_revoke_capability(const command::DbPath& db, std::string device_id,
                                      std::string capability_name);
Result<void> mobile_grant(const command::DbPath& db, std::string device_id,
                          std::string capability_name, std::optional<std::int64_t> ttl_ms);
Result<std::vector<MobileDevice>> mobile_devices(const command::DbPath& db);

}  // namespace kyv::mobile::commands
