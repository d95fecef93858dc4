// The remote commands (the operator's view of remote access) and the
// desktop's LAN address list, which the remote start-up, the status and
// pairing commands and the phone self-test take afresh at each call.
//
// remote_status: the command server's port, fingerprint, slot and counters,
// the addresses and the ceremony port; without a command server running
// false, zeros, empty texts and nulls (the ceremony port too). The addresses
// and the host name are resolved before any state lock is taken, so a slow
// resolver never holds up remote_send.
// remote_open_pairing: a web-client offer living kPairingTtlMs and its
// address "https://<host>:<ceremony port>/pair#fp=<fingerprint>&s=<secret>
// &p=<command port>" (the secrets travel in the fragment, which a browser
// keeps to the page), with its QR code (remote/qr.hpp, at least 220 px).
// Earlier offers stay redeemable. Refusals: "the ceremony service is not
// running" (checked first), "the remote service is not running", the
// database's text, the QR encoder's text.
// remote_devices: every paired device, revoked ones included, oldest first;
// an unreadable table gives none. remote_revoke: true when the device exists
// (revoked before or not); once it has answered, nothing more is sent to the
// device: a connection it holds ends with the "Revoked" error frame, and its
// phone request still running stops and settles FAILED (remote/phone_answerer.hpp).
// remote_send: queues one text frame for the slot
// holder under exactly that connection id; false otherwise, never an error.
// remote_exchanges: what each phone paired through the web client has asked
// since the start, as Kyv answers it (remote/phone_answerer.hpp): one
// {"deviceId","snapshot"} per device, the snapshot as its Resync gets it
// (each answer once, a long one cut). remote_exchange_text: the rest of an
// answer carried cut there or in a "kyv://phone" event, piece by piece as
// the phone's Fetch gets it: {"requestId","from","text","next"} from byte
// `from` (0 when absent), `next` null at the end; {"requestId","missing":
// true} when it is no longer held.
// Locks: CeremonyState, RemoteState, db::Db and the answerer's one after the
// other, never two at once, except remote_status (RemoteState, then
// CeremonyState inside).
//
// lan_addresses: resolve the host name (ca::host_name) through the resolver;
// when that gives no usable address, resolve the name without ".local".
// Usable: IPv4 (dotted decimal), first octet not 127, each text once. Sorted
// by rank, keeping the resolver's order among equals: private ranges (10/8,
// 172.16/12, 192.168/16) first, then every other address, then the shared
// range 100.64/10; "127.0.0.1" always ends the list, so it is never empty.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace kyv::db {
class Db;
}
namespace kyv::remote {
class RemoteState;
class CeremonyState;
}  // namespace kyv::remote
namespace kyv::remote::phone {
class Answerer;
}

namespace kyv::remote::commands {

// The texts of the addresses `host` resolves to, in the resolver's order,
// IPv4 and IPv6 alike; an error resolves to none.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

// The system resolver (getaddrinfo, as a host with port 0).
std::vector<std::string> resolve_system(const std::string& host);

// The address list; see the file head.
std::vector<std::string> lan_addresses(const Resolver& resolve = resolve_system);

inline constexpr std::int64_t kPairingTtlMs = 120'000;
inline constexpr int kPairingQrMinPixels = 220;

struct RemoteStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::string fingerprint;
    bool connected = false;
    std::vector<std::string> addresses;
    std::uint16_t ceremony_port = 0;
    std::string hostname;
    std::uint64_t rejections = 0;
    std::optional<std::string> last_rejection;
    std::optional<std::string> connected_device;
    std::optional<std::uint64_t> last_disconnect_ms;
};
void to_json(nlohmann::ordered_json& out, const RemoteStatus& status);

struct OpenPairingResult {
    std::string uri;
    std::string qr_svg;
    std::int64_t expires_at_ms = 0;
    std::int64_t ttl_ms = kPairingTtlMs;
};
void to_json(nlohmann::ordered_json& out, const OpenPairingResult& result);

struct RemoteDeviceView {
    std::string device_id;
    std::string device_name;
    std::int64_t created_at_ms = 0;
    bool revoked = false;
};
void to_json(nlohmann::ordered_json& out, const RemoteDeviceView& device);

// The pairing address (see the file head).
std::string pairing_uri(std::string_view host, std::uint16_t ceremony_port,
                        std::string_view fingerprint, std::string_view secret,
                        std::uint16_t command_port);

RemoteStatus remote_status(RemoteState& remote, CeremonyState& ceremony);
Result<OpenPairingResult> remote_open_pairing(db::Db& db, RemoteState& remote,
                                              CeremonyState& ceremony);
std::vector<RemoteDeviceView> remote_devices(db::Db& db);
bool remote_revoke(db::Db& db, RemoteState& remote, phone::Answerer& phones, std::string device_id);
// What follows a revocation of `device_id` at once: a connection it holds
// ends with the "Revoked" error frame, and its phone request still running
// stops and settles FAILED; it is sent nothing more.
void cut_off(RemoteState& remote, phone::Answerer& phones, const std::string& device_id);
bool remote_send(RemoteState& remote, std::uint64_t conn_id, std::string frame);
nlohmann::ordered_json remote_exchanges(phone::Answerer& phones);
nlohmann::ordered_json remote_exchange_text(phone::Answerer& phones, std::string device_id,
                                            std::string request_id,
                                            std::optional<std::uint64_t> from);

}  // namespace kyv::remote::commands
