/*
 * Answers the operator's questions about remote access and carries out the operator's orders,
 * without keeping anything between calls. The server states and the database are reached through
 * with() callbacks that hand values out, so no handle is kept past its callback. The values land
 * in plain structs, and the to_json overloads fix the key names and order the outside sees. The
 * address list has its own path: resolve, drop what is unusable, rank, sort, append loopback.
 */
#include "remote/commands.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "db/db.hpp"
#include "json/write.hpp"
#include "remote/ca.hpp"
#include "remote/pairing.hpp"
#include "remote/phone_answerer.hpp"
#include "remote/qr.hpp"
#include "remote/state.hpp"
#include "util/clock.hpp"

namespace kyv::remote::commands {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kLocalSuffix = ".local";

// 0 private, 1 other, 2 shared address space, 3 not four numbers. Each part
// between dots is read as a number from 0 to 255; parts that do not read are
// left out of the count.
int address_rank(std::string_view address) {
    std::vector<unsigned> numbers;
    for (std::size_t start = 0;;) {
        const std::size_t dot = address.find('.', start);
        const std::string_view part = address.substr(start, dot - start);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops at the first character that is not a digit, so the end test refuses
        // "12a", which would otherwise read as 12. 256 reads well but fails the range test.
        if (!part.empty() && error == std::errc() && end == part.data() + part.size() &&
            value <= 255)
            numbers.push_back(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (numbers.size() != 4) return 3;
    const unsigned a = numbers[0], b = numbers[1];
    // The second octet's bounds decide the near cases: 172.31 ranks 0 but 172.32 ranks 1, and
    // 100.127 ranks 2 but 100.128 ranks 1.
    if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return 0;
    if (a == 100 && b >= 64 && b <= 127) return 2;
    return 1;
}

// The usable addresses among what `host` resolves to.
std::vector<std::string> usable_addresses(const Resolver& resolve, const std::string& host) {
    std::vector<std::string> kept;
    for (const std::string& address : resolve(host)) {
        in_addr ip{};
        // inet_pton with AF_INET takes only four decimal parts, so IPv6 texts end here and
        // address_rank never gives 3 for a list built by lan_addresses.
        if (::inet_pton(AF_INET, address.c_str(), &ip) != 1) continue;
        // s_addr is in network byte order; after ntohl the first octet is the top byte, and the
        // shift leaves it alone. The whole 127 block goes, as lan_addresses adds loopback itself.
        if ((ntohl(ip.s_addr) >> 24) == 127) continue;
        if (std::find(kept.begin(), kept.end(), address) == kept.end()) kept.push_back(address);
    }
    return kept;
}

}  // namespace

std::vector<std::string> resolve_system(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), "0", &hints, &results) != 0) return {};
    std::vector<std::string> addresses;
    for (const addrinfo* at = results; at != nullptr; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        // Stays null for a family other than the two below, and such an entry is skipped.
        // inet_ntop wants the bare address, whose place in the socket address differs by family.
        const void* raw = nullptr;
        if (at->ai_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr;
        else if (at->ai_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr;
        if (raw != nullptr && ::inet_ntop(at->ai_family, raw, text, sizeof text) != nullptr)
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(results);
    return addresses;
}

std::vector<std::string> lan_addresses(const Resolver& resolve) {
    const std::string host = ca::host_name();
    std::vector<std::string> addresses = usable_addresses(resolve, host);
    // Also tried when the name did resolve, but only to loopback or IPv6: "desk.local" is then
    // looked up as "desk".
    if (addresses.empty() && host.ends_with(kLocalSuffix))
        addresses = usable_addresses(resolve, host.substr(0, host.size() - kLocalSuffix.size()));
    // Ranks 2, 0, 1, 0 come out as 0, 0, 1, 2, with the two zeros still in the resolver's order; a
    // plain sort could swap them.
    std::stable_sort(addresses.begin(), addresses.end(), [](const auto& x, const auto& y) {
        return address_rank(x) < address_rank(y);
    });
    // Added after the sort because address_rank would give it 1 and so place it ahead of the
    // shared range. It cannot be a duplicate, since usable_addresses drops every 127 address.
    addresses.emplace_back(kLoopback);
    return addresses;
}

void to_json(nlohmann::ordered_json& out, const RemoteStatus& status) {
    out = nlohmann::ordered_json::object();
    out["running"] = status.running;
    out["port"] = status.port;
    out["fingerprint"] = status.fingerprint;
    out["connected"] = status.connected;
    out["addresses"] = status.addresses;
    out["ceremonyPort"] = status.ceremony_port;
    out["hostname"] = status.hostname;
    out["rejections"] = status.rejections;
    out["lastRejection"] = kyv::json::or_null(status.last_rejection);
    out["connectedDevice"] = kyv::json::or_null(status.connected_device);
    out["lastDisconnectMs"] = kyv::json::or_null(status.last_disconnect_ms);
}

void to_json(nlohmann::ordered_json& out, const OpenPairingResult& result) {
    out = nlohmann::ordered_json::object();
    out["uri"] = result.uri;
    out["qrSvg"] = result.qr_svg;
    out["expiresAtMs"] = result.expires_at_ms;
    out["ttlMs"] = result.ttl_ms;
}

void to_json(nlohmann::ordered_json& out, const RemoteDeviceView& device) {
    out = nlohmann::ordered_json::object();
    out["deviceId"] = device.device_id;
    out["deviceName"] = device.device_name;
    out["createdAtMs"] = device.created_at_ms;
    out["revoked"] = device.revoked;
}

std::string pairing_uri(std::string_view host, std::uint16_t ceremony_port,
                        std::string_view fingerprint, std::string_view secret,
                        std::uint16_t command_port) {
    // The parts go in as given, with no percent-encoding, so each must already fit its place in
    // the URI.
    return fmt::format("https://{}:{}/pair#fp={}&s={}&p={}", host, ceremony_port, fingerprint,
                       secret, command_port);
}

RemoteStatus remote_status(RemoteState& remote, CeremonyState& ceremony) {
    RemoteStatus status{.hostname = ca::host_name()};
    std::vector<std::string> addresses = lan_addresses();
    // The server's fields are all read from one handle in one callback, so they describe the same
    // server. Without a handle the defaults stay and the resolved addresses are dropped.
    remote.with([&](const std::optional<server::ServerHandle>& handle) {
        if (!handle) return;
        status.running = true;
        status.port = handle->port();
        status.fingerprint = handle->fingerprint();
        status.connected = handle->is_connected();
        status.addresses = std::move(addresses);
        // This enters the ceremony state from inside the remote state; code that nested the two
        // the other way round could deadlock with it.
        status.ceremony_port = ceremony.with(
            [](const auto& held) -> std::uint16_t { return held ? held->port() : 0; });
        status.rejections = handle->rejections();
        status.last_rejection = handle->last_rejection();
        status.connected_device = handle->connected_device();
        status.last_disconnect_ms = handle->last_disconnect_ms();
    });
    return status;
}

Result<OpenPairingResult> remote_open_pairing(db::Db& db, RemoteState& remote,
                                              CeremonyState& ceremony) {
    const auto ceremony_port = ceremony.with(
        [](const auto& held) { return held ? std::optional(held->port()) : std::nullopt; });
    if (!ceremony_port) return fail("the ceremony service is not running");
    struct CommandServer {
        std::uint16_t port;
        std::string fingerprint;
    };
    // Port and fingerprint come from the same handle in one callback, so the address never joins
    // one server's port to another's fingerprint.
    const auto command = remote.with([](const auto& held) -> std::optional<CommandServer> {
        if (!held) return std::nullopt;
        return CommandServer{held->port(), held->fingerprint()};
    });
    if (!command) return fail("the remote service is not running");
    const std::int64_t now = util::now_ms();
    // Reached only when both services run, so a refusal above creates no offer.
    const auto offer = TRY(db.with(
        [&](db::Connection& conn) { return pairing::create_offer(conn, now, kPairingTtlMs); }));
    std::string uri = pairing_uri(ca::host_name(), *ceremony_port, command->fingerprint,
                                  offer.secret, command->port);
    std::string svg = TRY(qr::encode_svg(uri, kPairingQrMinPixels));
    // ttl_ms is left at its default, the same kPairingTtlMs that create_offer was given.
    return OpenPairingResult{
        .uri = std::move(uri), .qr_svg = std::move(svg), .expires_at_ms = offer.expires_at};
}

std::vector<RemoteDeviceView> remote_devices(db::Db& db) {
    const auto devices = db.with([](db::Connection& conn) { return pairing::list_devices(conn); });
    std::vector<RemoteDeviceView> views;
    views.reserve(devices.size());
    for (const auto& device : devices)
        views.push_back({.device_id = device.device_id,
                         .device_name = device.device_name,
                         .created_at_ms = device.created_at,
                         .revoked = device.revoked});
    return views;
}

void cut_off(RemoteState& remote, phone::Answerer& phones, const std::string& device_id) {
    // A server not started yet holds no connection, and is not started for this.
    if (remote.holds())
        remote.with([&](const auto& held) {
            // holds() answered before this callback ran, so the handle is tested again.
            if (held) held->revoke(device_id);
        });
    phones.revoked(device_id);
}

bool remote_revoke(db::Db& db, RemoteState& remote, phone::Answerer& phones,
                   std::string device_id) {
    // An unknown device ends here with nothing cut. The database comes before the connection: the
    // other order would leave a moment when the device is cut off but not yet marked revoked.
    if (!db.with([&](db::Connection& conn) { return pairing::revoke_device(conn, device_id); }))
        return false;
    cut_off(remote, phones, device_id);
    return true;
}

bool remote_send(RemoteState& remote, std::uint64_t conn_id, std::string frame) {
    return remote.with(
        [&](const auto& held) { return held && held->send(conn_id, std::move(frame)); });
}

nlohmann::ordered_json remote_exchanges(phone::Answerer& phones) {
    return phones.exchanges();
}

nlohmann::ordered_json remote_exchange_text(phone::Answerer& phones, std::string device_id,
                                            std::string request_id,
                                            std::optional<std::uint64_t> from) {
    return phones.text(device_id, request_id, from.value_or(0));
}

}  // namespace kyv::remote::commands
