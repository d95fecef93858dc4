// The phone-path self-test's records, frames, judgements, clean-up, the two
// local layers and the command; the network layers are in
// diagnostics_probe.cpp. See diagnostics.hpp.
#include "mobile/diagnostics.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "command/managed_state.hpp"
#include "json/write.hpp"
#include "mobile/capability.hpp"
#include "mobile/commands.hpp"
#include "mobile/events.hpp"
#include "mobile/session.hpp"
#include "remote/pairing.hpp"
#include "shell/app_handle.hpp"
#include "text/text.hpp"
#include "util/clock.hpp"
#include "util/id.hpp"

namespace kyv::mobile::diagnostics {
namespace {

// Whole milliseconds, cut off and not rounded: 1.9 ms gives 1. A negative span gives 0, since the
// cast to unsigned would turn it into a huge number.
std::uint64_t diagnose_ms(Clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view layer_state_word(LayerState::Kind kind) {
    switch (kind) {
        case LayerState::Kind::Ok:
            return "OK";
        case LayerState::Kind::Fail:
            return "FAIL";
        case LayerState::Kind::Skipped:
            return "SKIPPED";
    }
    return "OK";
}

std::string diagnose_joined(const std::vector<std::string>& addresses) {
    return fmt::format("{}", fmt::join(addresses, ", "));
}

// The four octets of a dotted IPv4 text, or none.
std::optional<std::array<unsigned char, 4>> probed_octets(const std::string& text) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
    std::array<unsigned char, 4> octets{};
    std::memcpy(octets.data(), &parsed, 4);
    return octets;
}

bool probed_is_loopback(const std::string& text) {
    if (const auto octets = probed_octets(text)) return (*octets)[0] == 127;
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1 && IN6_IS_ADDR_LOOPBACK(&parsed);
}

// A remark on an address that exists but that a phone may not reach. It is advice, not a failure:
// run adds it to the report and goes on probing. IPv6 addresses get none.
std::optional<std::string> probed_address_advisory(const std::string& address) {
    const auto octets = probed_octets(address);
    if (!octets) return std::nullopt;
    const auto [a, b, c, d] = *octets;
    if (a == 169 && b == 254)
        return fmt::format(
            "{} is a link-local address, which means that interface never got a DHCP lease. "
            "Nothing on the LAN can reach it.",
            address);
    if (a == 100 && b >= 64 && b <= 127)
        return fmt::format(
            "{} is a CGNAT/VPN address (100.64.0.0/10, the range Tailscale uses). A phone "
            "reaches it only from the same tunnel, and no ordinary LAN address was discovered "
            "\u2014 the desktop's certificate names only the addresses in this list.",
            address);
    return std::nullopt;
}

// A blocking connection to 127.0.0.1:port within `limit`, closed at once.
bool listener_answers(std::uint16_t port, std::chrono::milliseconds limit) {
    // Non-blocking, so that connect returns at once and poll below can bound the wait; a blocking
    // connect would follow the system's own, much longer timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    // EINPROGRESS means the handshake is still under way; any other error is final and leaves
    // connected false.
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // poll gives 0 on timeout and -1 on error, and both count as no answer. A refused
        // connection also makes the socket ready, so readiness proves nothing until SO_ERROR reads
        // 0.
        connected = ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

}  // namespace

// The state decides which text key appears: reason for FAIL, because for SKIPPED, neither for OK.
// A reader must not expect both.
void to_json(nlohmann::ordered_json& out, const DiagnoseLayer& layer) {
    out = nlohmann::ordered_json::object();
    out["layer"] = layer.layer;
    out["label"] = layer.label;
    out["state"] = layer_state_word(layer.state.kind);
    if (layer.state.kind == LayerState::Kind::Fail) out["reason"] = layer.state.text;
    if (layer.state.kind == LayerState::Kind::Skipped) out["because"] = layer.state.text;
    out["detail"] = layer.detail;
    out["tookMs"] = layer.took_ms;
}

// A layer is named by its place: the number of layers already pushed picks the entry of kLayers.
// Each step must therefore push exactly one layer, in the order of kLayers; a missed push would
// put every later result under the wrong name, and one too many throws from at.
void push_layer(Layers& layers, LayerState state, std::string detail, Clock::duration elapsed) {
    const LayerName& name = kLayers.at(layers.size());
    layers.push_back(
        {name.id, name.label, std::move(state), std::move(detail), diagnose_ms(elapsed)});
}

// Brings the list up to its full length, so that a report names every layer even when the run
// stopped early. With the list already full it adds nothing.
void skip_remaining(Layers& layers, std::string_view because) {
    while (layers.size() < kLayers.size())
        push_layer(layers, LayerState::skipped(std::string(because)), "", {});
}

// Leaves the address unset, which makes run choose one itself; mobile_diagnose sets it when the
// caller named one.
DiagnoseTarget target_for(std::uint16_t port, const remote::ca::ServerIdentity& identity) {
    return {.leaf_der = identity.leaf_der,
            .ca_der = identity.ca_der,
            .fingerprint = identity.fingerprint,
            .port = port};
}

void to_json(nlohmann::ordered_json& out, const SelfTestCleanup& cleanup) {
    out = nlohmann::ordered_json::object();
    out["pairingId"] = kyv::json::or_null(cleanup.pairing_id);
    out["deviceId"] = kyv::json::or_null(cleanup.device_id);
    out["offerClosed"] = cleanup.offer_closed;
    out["deviceRevoked"] = cleanup.device_revoked;
    out["capabilitiesRevoked"] = cleanup.capabilities_revoked;
    out["sessionsEnded"] = cleanup.sessions_ended;
    out["credentialProvenDead"] = cleanup.credential_proven_dead;
}

// Undoes what the self-test created and notes how far that went. The device goes first, then the
// offer, all on the one connection lent by db.with. No failure is returned: a step that did not
// work shows in the cleanup fields, which build_report turns into a warning where the credential
// is concerned.
void cleanup_self_test(const db::Db& db, std::string_view pairing_id,
                       const std::optional<std::string>& device_id,
                       const std::optional<std::string>& token, SelfTestCleanup& cleanup) {
    db.with([&](db::Connection& conn) {
        const std::int64_t now = util::now_ms();
        std::optional<std::string> device = device_id;
        // The test may have paired without learning its device id, for example when the reply
        // could not be read. The pairing's row then still names the device.
        if (!device) {
            auto found = conn.query_optional(
                "SELECT device_id FROM mobile_pairings WHERE pairing_id = ?1 AND device_id IS "
                "NOT NULL",
                {pairing_id}, [](const db::Row& row) { return row.checked_text(0); });
            if (found && *found) device = **found;
        }
        if (!device) {
            cleanup.credential_proven_dead = true;  // nothing was ever issued
        } else {
            cleanup.device_id = *device;
            cleanup.device_revoked = remote::pairing::revoke_device(conn, *device);
            // A failed statement counts as 0 changed rows, so the report never claims more than
            // was done.
            const auto counted = [](const Result<int>& changed) {
                return changed ? static_cast<std::uint64_t>(std::max(*changed, 0)) : 0;
            };
            cleanup.capabilities_revoked = counted(capability::revoke_all(conn, *device, now));
            cleanup.sessions_ended = counted(session::end_for_device(conn, *device, now));
            events::record(conn, events::SecurityEventKind::DeviceRevoked, *device, "SELF_TEST",
                           now);
            // With the token at hand the proof is direct: after the revocation it is presented
            // again and must no longer verify.
            if (token) {
                cleanup.credential_proven_dead =
                    !remote::pairing::verify_token(conn, *device, *token).has_value();
            } else {
                // Without the token the stored revocation is read back instead. A failed query or
                // a missing row leaves the credential unproven.
                const auto revoked = conn.query_optional(
                    "SELECT revoked_at FROM remote_devices WHERE device_id = ?1", {*device},
                    [](const db::Row& row) { return !row.is_null(0); });
                cleanup.credential_proven_dead = revoked && revoked->value_or(false);
            }
        }
        // Only an OPEN offer is touched, so one that the test already used keeps its own
        // consumed_at.
        const auto closed = conn.execute(
            "UPDATE mobile_pairings SET state = 'CONSUMED', consumed_at = ?2 WHERE pairing_id = "
            "?1 AND state = 'OPEN'",
            {pairing_id, now});
        if (closed && *closed > 0) {
            cleanup.offer_closed = true;
        } else {
            // No row changed, which is the normal outcome after a successful pairing: the offer is
            // then already CONSUMED and counts as closed. An offer in another state, or a failed
            // query, does not.
            const auto consumed = conn.query_optional(
                "SELECT 1 FROM mobile_pairings WHERE pairing_id = ?1 AND state = 'CONSUMED'",
                {pairing_id}, [](const db::Row&) { return true; });
            cleanup.offer_closed = consumed && consumed->has_value();
        }
    });
}

std::string pair_frame(std::string_view secret) {
    return nlohmann::json{{"type", "Pair"}, {"secret", secret}, {"deviceName", kSelfTestDeviceName}}
        .dump();
}

std::string auth_frame(std::string_view device_id, std::string_view token) {
    return nlohmann::json{{"type", "Auth"}, {"deviceId", device_id}, {"token", token}}.dump();
}

// The request id is new on each call. The session id is empty because HELLO is what asks for a
// session.
std::string hello_envelope(std::string_view device_id) {
    return nlohmann::json{{"protocolVersion", 1},     {"requestId", "diag-" + util::new_secret()},
                          {"deviceId", device_id},    {"sessionId", ""},
                          {"sentAt", util::now_ms()}, {"payload", {{"type", "HELLO"}}}}
        .dump();
}

// Only a known refusal answers false: a type of FAILED, UNAUTHORIZED or PAIR_REFUSED, or a t of
// Error. Everything else counts as accepted, including text that is not JSON and an unknown type
// such as PONG. A known type decides before t is looked at.
bool is_acceptance(std::string_view reply) {
    // The last argument turns parser exceptions off; bad input comes back as a discarded value.
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_discarded()) return true;
    if (parsed.is_object()) {
        const auto type = parsed.find("type");
        if (type != parsed.end() && type->is_string()) {
            const auto& word = type->get_ref<const std::string&>();
            if (word == "PAIRED" || word == "AUTHED" || word == "WELCOME") return true;
            if (word == "FAILED" || word == "UNAUTHORIZED" || word == "PAIR_REFUSED") return false;
        }
        const auto t = parsed.find("t");
        if (t != parsed.end() && t->is_string() && t->get_ref<const std::string&>() == "Error")
            return false;
    }
    return true;
}

// Gives the device id and the token, in that order, or an error that says which part of the reply
// was unusable. Refusals quote the trimmed reply; the errors after PAIRED do not, as that reply
// may hold the token.
Result<std::pair<std::string, std::string>> read_paired_reply(std::string_view reply) {
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_discarded())
        return fail("the pairing reply was not JSON: " + std::string(text::trim(reply)));
    // A member that is missing or not a string reads as empty, so both cases end in the same error
    // below.
    const auto text_member = [&](const char* name) -> std::string {
        if (!parsed.is_object()) return "";
        const auto found = parsed.find(name);
        return found != parsed.end() && found->is_string() ? found->get<std::string>() : "";
    };
    // The order of the tests matters: the JSON value is const, and [] on a const object needs the
    // key to exist, so contains must come first.
    const bool paired = parsed.is_object() && parsed.contains("type") &&
                        parsed["type"].is_string() && parsed["type"] == "PAIRED";
    if (!paired) return fail("a valid offer was refused: " + std::string(text::trim(reply)));
    std::string device_id = text_member("deviceId");
    std::string token = text_member("token");
    if (device_id.empty()) return fail("PAIRED carried no deviceId the phone could read");
    if (token.empty()) return fail("PAIRED carried no token the phone could read");
    return std::pair(std::move(device_id), std::move(token));
}

// Judges the answer to HELLO by the names a phone reads. Every path pushes exactly one layer and
// then returns, as push_layer's naming by place requires; a new check has to do the same.
void check_welcome(Layers& layers, std::string_view reply, Clock::duration elapsed) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(reply);
    } catch (const nlohmann::json::exception& e) {
        push_layer(layers,
                   LayerState::fail(
                       // The parser quotes the bytes it stopped at, which may
                       // cut a character in two; the report is JSON.
                       fmt::format("WELCOME was not JSON the phone could parse: {}",
                                   text::from_utf8_lossy(e.what()))),
                   "", elapsed);
        return;
    }
    // Null when the member is missing or the reply is no object. The pointer leads into parsed and
    // is good only while that lives.
    const auto member = [&](std::string_view name) -> const nlohmann::json* {
        if (!parsed.is_object()) return nullptr;
        const auto found = parsed.find(name);
        return found == parsed.end() ? nullptr : &*found;
    };
    const std::string shown = std::string(text::trim(reply));
    const auto* type = member("type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "WELCOME") {
        push_layer(layers, LayerState::fail("HELLO did not open a session: " + shown), "", elapsed);
        return;
    }
    // An empty or non-text sessionId is as useless to the phone as none, so it passes this block
    // by and ends in one of the failures below.
    const auto* session_id = member("sessionId");
    if (session_id && session_id->is_string() &&
        !session_id->get_ref<const std::string&>().empty()) {
        std::vector<std::string_view> missing;
        // Only presence is tested, not type or value: an expiresAt of null passes, a reply without
        // the key does not. All missing names are collected, so one run shows them together.
        for (std::string_view name : {"protocolVersion", "desktopVersion", "deviceId", "expiresAt"})
            if (!member(name)) missing.push_back(name);
        if (!missing.empty()) {
            push_layer(layers,
                       LayerState::fail(
                           fmt::format("WELCOME is missing field(s) the phone reads by name: {}",
                                       fmt::join(missing, ", "))),
                       "reply: " + shown, elapsed);
            return;
        }
        push_layer(layers, LayerState::ok(),
                   fmt::format("WELCOME with a readable sessionId ({} chars)",
                               session_id->get_ref<const std::string&>().size()),
                   elapsed);
        return;
    }
    // Reached only without a usable sessionId. The snake-case spelling gets its own message
    // because the value was sent, just under a name the phone does not read.
    if (member("session_id")) {
        push_layer(layers,
                   LayerState::fail("WELCOME carried `session_id`, not `sessionId` \u2014 the "
                                    "phone reads this field by name and gets undefined, so it "
                                    "never leaves AUTHENTICATING"),
                   "reply: " + shown, elapsed);
        return;
    }
    push_layer(layers, LayerState::fail("WELCOME carried no sessionId the phone could read"),
               "reply: " + shown, elapsed);
}

void to_json(nlohmann::ordered_json& out, const DiagnoseReport& report) {
    out = nlohmann::ordered_json::object();
    out["target"] = report.target;
    out["addresses"] = report.addresses;
    out["layers"] = report.layers;
    out["failedAt"] = kyv::json::or_null(report.failed_at);
    out["advisories"] = report.advisories;
    out["verdict"] = report.verdict;
    out["cleanup"] = report.cleanup;
}

// Turns the finished layers into one verdict. A failure outweighs skipped layers, and skipped
// layers rule out the word Healthy; advisories and the credential warning are appended to
// whichever sentence was chosen.
DiagnoseReport build_report(std::string target_text, std::vector<std::string> addresses,
                            std::vector<std::string> advisories, Layers layers,
                            SelfTestCleanup cleanup) {
    DiagnoseReport report{.target = std::move(target_text),
                          .addresses = std::move(addresses),
                          .advisories = std::move(advisories),
                          .cleanup = std::move(cleanup)};
    // The first failure in layer order gives failedAt and the verdict; later ones show only in
    // their own layers.
    const auto failed = std::ranges::find(layers, LayerState::Kind::Fail,
                                          [](const DiagnoseLayer& l) { return l.state.kind; });
    const auto skipped = std::ranges::count(layers, LayerState::Kind::Skipped,
                                            [](const DiagnoseLayer& l) { return l.state.kind; });
    if (failed != layers.end()) {
        report.failed_at = std::string(failed->layer);
        report.verdict = fmt::format("{} failed: {}", failed->label, failed->state.text);
    } else if (skipped == 0) {
        report.verdict = fmt::format(
            "Healthy: a phone can reach {}, pair, authenticate and open a session.", report.target);
    } else {
        // With no failure and three layers skipped this reads "Every layer that ran is healthy; 3
        // were not attempted."
        report.verdict =
            fmt::format("Every layer that ran is healthy; {} were not attempted.", skipped);
    }
    for (const std::string& advisory : report.advisories) report.verdict += " NOTE: " + advisory;
    // Without a device id no credential is known that the operator could revoke, so there is
    // nothing to warn about.
    if (report.cleanup.device_id && !report.cleanup.credential_proven_dead)
        report.verdict +=
            " WARNING: the self-test credential could not be proven revoked \u2014 revoke it by "
            "hand in Mobile devices.";
    // Moved last, because failed points into the local list and is read above.
    report.layers = std::move(layers);
    return report;
}

// Runs the layers in order: the address, the listener on this machine, then the network path in
// probe_phone_path. A bad address ends the run early with the rest marked as skipped; in every
// case the result goes through build_report, so a failed probe is a report and not an error.
DiagnoseReport run(const db::Db& db, const DiagnoseTarget& target,
                   const remote::commands::Resolver& resolve) {
    Layers layers;
    layers.reserve(kLayers.size());
    SelfTestCleanup cleanup;
    const auto started = Clock::now();
    std::vector<std::string> addresses = remote::commands::lan_addresses(resolve);
    std::optional<std::string> address = target.address;
    // Without a given address the first discovered one that is not loopback is taken, since a
    // phone cannot reach this desktop over loopback. A given address is not filtered this way.
    if (!address) {
        const auto usable = std::ranges::find_if(
            addresses, [](const std::string& a) { return !probed_is_loopback(a); });
        if (usable != addresses.end()) address = *usable;
    }
    const std::string target_text =
        fmt::format("{}:{}", address.value_or("<no address>"), target.port);
    const std::string listed =
        fmt::format("{} address(es): {}", addresses.size(), diagnose_joined(addresses));
    std::vector<std::string> advisories;
    if (!address) {
        push_layer(layers,
                   LayerState::fail(fmt::format("this desktop has no non-loopback address, so no "
                                                "phone can reach it (discovered: {})",
                                                diagnose_joined(addresses))),
                   listed, Clock::now() - started);
        skip_remaining(layers, "there is no address to probe");
    } else if (std::ranges::find(addresses, *address) == addresses.end()) {
        // Only a given address can end up here, as a chosen one comes from the list itself. The
        // text must match an entry exactly; another spelling of the same address is not found.
        push_layer(layers,
                   LayerState::fail(fmt::format("`{}` is not an address this desktop holds (it "
                                                "holds: {})",
                                                *address, diagnose_joined(addresses))),
                   listed, Clock::now() - started);
        skip_remaining(layers, "the probe address is not one this desktop holds");
    } else {
        // The note is added before the layer passes: a link-local or tunnel address is still
        // probed.
        if (auto advisory = probed_address_advisory(*address))
            advisories.push_back(std::move(*advisory));
        push_layer(layers, LayerState::ok(),
                   fmt::format("probing {} of {}: {}", *address, addresses.size(),
                               diagnose_joined(addresses)),
                   Clock::now() - started);
        const auto listening = Clock::now();
        if (listener_answers(target.port, kListenerTimeout)) {
            push_layer(layers, LayerState::ok(),
                       fmt::format("port {} is held by a listener", target.port),
                       Clock::now() - listening);
        } else {
            push_layer(
                layers,
                LayerState::fail(fmt::format("nothing is listening on port {}", target.port)),
                fmt::format("nothing answered on 127.0.0.1:{}", target.port),
                Clock::now() - listening);
        }
        // Called whether or not the listener answered, with exactly two layers pushed, so its own
        // first push becomes the third. The cleanup record is passed by reference; on the early
        // paths above it keeps its defaults.
        probe_phone_path(target, *address, layers, cleanup, db);
    }
    return build_report(target_text, std::move(addresses), std::move(advisories), std::move(layers),
                        std::move(cleanup));
}

// Needs the running command server and takes port and certificates from it, as pairing does. An
// error is returned only for this preparation; once run starts, failures are part of the report.
Result<DiagnoseReport> mobile_diagnose(shell::AppHandle app, const command::DbPath& db,
                                       remote::RemoteState& remote,
                                       std::optional<std::string> address,
                                       std::optional<bool> include_pairing) {
    const auto [port, identity] = TRY(commands::running_server(app, remote));
    DiagnoseTarget target = target_for(port, identity);
    target.address = std::move(address);
    // Pairing is included unless the caller says false.
    target.include_pairing = include_pairing.value_or(true);
    // The test gets a connection of its own, wrapped in db::Db because the probe and the clean-up
    // reach the database through with.
    const db::Db shared(TRY(commands::open_db(db.path)));
    return run(shared, target);
}

}  // namespace kyv::mobile::diagnostics
