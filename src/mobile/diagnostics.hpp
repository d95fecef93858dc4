// The phone-path self-test (`mobile_diagnose`): the desktop plays its own
// native phone app against its command port, layer by layer, and names the
// first layer that breaks.
//
// Ten layers, always all ten records in this order (LAYERS): the LAN address
// and the listener are checked here (run); the network layers 3 to 10 are the
// probe (diagnostics_probe.cpp): TCP, TLS with an observing verifier (the
// served leaf is recorded, whatever it is), the served leaf and the CA against
// what this desktop issued, the WebSocket upgrade, the handshake gate (an
// invalid first frame must be refused), then, unless pairing is left out, a
// throw-away offer paired through the real path, its token authenticated on a
// second connection and a HELLO answered by a WELCOME the phone can read.
// Connections after the gate are pinned to the issued leaf. A failed layer
// skips every later one (with the layer's own "because"), except the
// listener's, after which the probe still runs. A SKIPPED record has an empty
// detail and tookMs 0.
//
// Clean-up (cleanup_self_test): every path that minted an offer ends with it.
// It finds the device (given, or the one the offer was redeemed into, for a
// PAIRED reply that was lost), revokes it with its grants and sessions,
// records DEVICE_REVOKED "SELF_TEST", proves the credential dead and closes
// the offer. It never fails; a statement that errs leaves its count 0 or its
// flag false, and a credential not proven dead puts a WARNING in the verdict.
//
// The report (build_report): failedAt is the first FAIL; the verdict names it,
// or says healthy, or counts the layers not attempted; then the advisory
// (CGNAT or link-local probed address) and the WARNING.
//
// Threads: the command runs on the blocking pool and holds its thread for the
// whole self-test; every network step has its time-out (5 s, 1.5 s for the
// gate's second wait, 400 ms for the listener). RemoteState is locked only to
// read the port; the one connection the command opens is shared by the probe
// and the clean-up behind db::Db's lock, held only for their statements.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "remote/ca.hpp"
#include "remote/commands.hpp"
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

namespace kyv::mobile::diagnostics {

struct LayerName {
    std::string_view id;
    std::string_view label;
};
inline constexpr std::array<LayerName, 10> kLayers{{
    {"LAN_ADDRESSES", "LAN address discovery"},
    {"LISTENER_BOUND", "Listener bound"},
    {"TCP_CONNECT", "TCP connect"},
    {"TLS_HANDSHAKE", "TLS handshake"},
    {"CERTIFICATE_IDENTITY", "Certificate identity"},
    {"WEBSOCKET_UPGRADE", "WebSocket upgrade"},
    {"PROTOCOL_GATE", "Protocol handshake gate"},
    {"PAIRING", "Pairing"},
    {"AUTHENTICATION", "Authentication"},
    {"SESSION", "Session"},
}};

inline constexpr std::chrono::seconds kStepTimeout{5};
inline constexpr std::chrono::milliseconds kGateCloseWait{1500};
inline constexpr std::chrono::milliseconds kListenerTimeout{400};
// The invalid first frame that a working gate refuses.
inline constexpr std::string_view kProbeFrame = R"({"type":"Diagnose","probe":true})";
inline constexpr std::string_view kSelfTestDeviceName = "Kyv self-test (diagnostic)";

struct LayerState {
    enum class Kind { Ok, Fail, Skipped };
    Kind kind = Kind::Ok;
    std::string text;  // the reason (Fail) or the because (Skipped)

    static LayerState ok() { return {}; }
    static LayerState fail(std::string reason) { return {Kind::Fail, std::move(reason)}; }
    static LayerState skipped(std::string because) { return {Kind::Skipped, std::move(because)}; }
};

struct DiagnoseLayer {
    std::string_view layer;
    std::string_view label;
    LayerState state;
    std::string detail;
    std::uint64_t took_ms = 0;
};
// {"layer","label","state", "reason" or "because" (not for OK),"detail","tookMs"}
void to_json(nlohmann::ordered_json& out, const DiagnoseLayer& layer);

using Layers = std::vector<DiagnoseLayer>;
using Clock = std::chrono::steady_clock;

// Appends the next layer's record (id and label by position); never to a full list.
void push_layer(Layers& layers, LayerState state, std::string detail, Clock::duration elapsed);
// Fills the list up to ten with SKIPPED records carrying `because`.
void skip_remaining(Layers& layers, std::string_view because);

struct DiagnoseTarget {
    std::vector<unsigned char> leaf_der;  // the leaf this desktop issued
    std::vector<unsigned char> ca_der;
    std::string fingerprint;  // the one the desktop advertises
    std::optional<std::string> address;
    std::chrono::milliseconds timeout = kStepTimeout;
    std::uint16_t port = 0;  // the command port
    bool include_pairing = true;
};
// The defaults: no address, pairing included, kStepTimeout.
DiagnoseTarget target_for(std::uint16_t port, const remote::ca::ServerIdentity& identity);

struct SelfTestCleanup {
    std::optional<std::string> pairing_id;
    std::optional<std::string> device_id;
    bool offer_closed = false;
    bool device_revoked = false;
    std::uint64_t capabilities_revoked = 0;
    std::uint64_t sessions_ended = 0;
    bool credential_proven_dead = false;
};
void to_json(nlohmann::ordered_json& out, const SelfTestCleanup& cleanup);

// See the file head; `cleanup.pairing_id` is the caller's to set.
void cleanup_self_test(const db::Db& db, std::string_view pairing_id,
                       const std::optional<std::string>& device_id,
                       const std::optional<std::string>& token, SelfTestCleanup& cleanup);

// The frames, JSON objects with their members in ascending key order.
std::string pair_frame(std::string_view secret);
std::string auth_frame(std::string_view device_id, std::string_view token);
// A HELLO envelope: version 1, request id "diag-" + 64 fresh hex digits, no
// session, sent now.
std::string hello_envelope(std::string_view device_id);

// Whether a reply to kProbeFrame let the peer past the handshake: not JSON, a
// "type" of PAIRED/AUTHED/WELCOME, or any other reply that is not a refusal
// (a "type" of FAILED/UNAUTHORIZED/PAIR_REFUSED, or "t":"Error").
bool is_acceptance(std::string_view reply);
// The reply to a pairing offer's frame as the phone reads it: the device id
// and token of a PAIRED reply, or the failure's text (the first that holds:
// not JSON, not PAIRED, no deviceId, no token).
Result<std::pair<std::string, std::string>> read_paired_reply(std::string_view reply);
// Judges the reply to HELLO as the phone reads it and appends SESSION.
void check_welcome(Layers& layers, std::string_view reply, Clock::duration elapsed);

struct DiagnoseReport {
    std::string target;  // "{address}:{port}" or "<no address>:{port}"
    std::vector<std::string> addresses;
    Layers layers;
    std::optional<std::string> failed_at;
    std::vector<std::string> advisories;
    std::string verdict;
    SelfTestCleanup cleanup;
};
void to_json(nlohmann::ordered_json& out, const DiagnoseReport& report);

DiagnoseReport build_report(std::string target_text, std::vector<std::string> addresses,
                            std::vector<std::string> advisories, Layers layers,
                            SelfTestCleanup cleanup);

// Layers 3 to 10 on a private event loop run on the calling thread
// (diagnostics_probe.cpp). Fills the list to ten whatever happens.
void probe_phone_path(const DiagnoseTarget& target, const std::string& address, Layers& layers,
                      SelfTestCleanup& cleanup, const db::Db& db);

// The whole self-test on `db` (every remote and mobile table present), the
// addresses from `resolve` as remote::commands::lan_addresses gives them.
DiagnoseReport run(const db::Db& db, const DiagnoseTarget& target,
                   const remote::commands::Resolver& resolve = remote::commands::resolve_system);

// The command: needs the command server ("the device service is not
// running"); a data-folder, certificate or database error is its text.
Result<DiagnoseReport> mobile_diagnose(shell::AppHandle app, const command::DbPath& db,
                                       remote::RemoteState& remote,
                                       std::optional<std::string> address,
                                       std::optional<bool> include_pairing);

}  // namespace kyv::mobile::diagnostics
