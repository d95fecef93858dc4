/*
 * Turns an endpoint text into loopback socket addresses and tries a TCP connect on each.
 * probe_endpoint calls resolve_endpoint, which applies the loopback rule to the text, splits it
 * with parse_endpoint, resolves the host and filters the result. A failure at any of these steps
 * becomes the probe's detail text, and nothing is dialled.
 */
#include "runtime/endpoint.hpp"

#include <fmt/format.h>

#include "settings/endpoint.hpp"
#include "text/text.hpp"

namespace kyv::runtime {
namespace {

// An optional "+" and decimal digits whose value is at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view port_text) {
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    // A lone "+" ends up empty here and is rejected.
    if (port_text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the sum from overflowing: value is at most 65535 before
        // a step, so at most 655359 after it. "65536" fails on its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The system's text of a failed connect, as short as a detail sentence wants it.
std::string short_error(const std::error_code& error) {
    return std::string(text::cut_to_scalars(text::trim(error.message()), 80));
}

}  // namespace

std::optional<EndpointAddress> parse_endpoint(std::string_view endpoint) {
    endpoint = text::trim(endpoint);
    const auto sep = endpoint.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = endpoint.substr(0, sep);
    std::uint16_t port = 0;
    if (text::ascii_iequals(scheme, "http")) {
        port = 80;
    } else if (text::ascii_iequals(scheme, "https")) {
        port = 443;
    } else {
        return std::nullopt;
    }

    std::string_view authority = endpoint.substr(sep + 3);
    // The path, query and fragment go first, so an "@" or ":" inside them cannot be mistaken for
    // part of the host. Without any of them, substr takes the whole rest.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }

    std::string_view host;
    std::string_view port_text;
    // An IPv6 host has colons of its own, so the port is looked for only after the closing
    // bracket: "[::1]:11434" gives "::1" and 11434.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (after.size() > 1 && after.front() == ':') port_text = after.substr(1);
    } else {
        // An unbracketed "::1" splits at its first colon, leaving ":1" as the port text, which
        // parse_port rejects.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (!port_text.empty()) {
        const auto parsed = parse_port(port_text);
        if (!parsed) return std::nullopt;
        port = *parsed;
    }
    if (host.empty()) return std::nullopt;
    return EndpointAddress{std::string(host), port};
}

Result<std::vector<platform::SocketAddress>> resolve_endpoint(std::string_view endpoint) {
    if (!settings::is_loopback_endpoint(endpoint)) return fail(std::string(kNotLoopbackText));
    const auto parsed = parse_endpoint(endpoint);
    if (!parsed) return fail(fmt::format("`{}` is not an address Kyv can read.", endpoint));

    std::vector<platform::SocketAddress> found;
    if (auto literal = platform::ip_literal(parsed->host, parsed->port)) {
        found.push_back(*literal);
    } else {
        auto looked_up = platform::lookup_host(parsed->host, parsed->port);
        if (!looked_up) {
            return fail(
                fmt::format("`{}` could not be resolved: {}", parsed->host, looked_up.error()));
        }
        found = std::move(*looked_up);
    }
    // A name can resolve to loopback and other addresses together; only the loopback ones may be
    // dialled, and none left is an error. On success the list is therefore never empty, which
    // probe_endpoint relies on when it takes the front.
    std::erase_if(found, [](const platform::SocketAddress& a) { return !a.is_loopback(); });
    if (found.empty()) return fail(std::string(kNotLoopbackText));
    return found;
}

EndpointProbe probe_endpoint(std::string_view endpoint, std::chrono::milliseconds timeout) {
    EndpointProbe probe;
    auto addresses = resolve_endpoint(endpoint);
    if (!addresses) {
        probe.detail = addresses.error();
        return probe;
    }
    probe.resolved = true;
    probe.address = addresses->front().to_string();
    for (const auto& address : *addresses) {
        const std::string text = address.to_string();
        const auto connected = platform::connect_probe(address, timeout);
        if (connected) {
            probe.detail = fmt::format("Something accepted a connection on {}.", text);
            probe.address = text;
            probe.accepted = true;
            return probe;
        }
        // Each failure overwrites the one before, so when no address accepts, detail speaks of the
        // last one tried while address still names the first. Two addresses at 400 ms each can
        // take about 800 ms.
        probe.detail =
            fmt::format("{} refused a connection ({}).", text, short_error(connected.error()));
    }
    return probe;
}

}  // namespace kyv::runtime
