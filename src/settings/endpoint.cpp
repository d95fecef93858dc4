// The loopback rule, step by step:
//  1. the scheme is the text before the first "://" and must be http or https
//     (ASCII case-insensitive);
//  2. the authority runs from there to the first "/", "?" or "#";
//  3. user information up to the last "@" of the authority is dropped;
//  4. a host in brackets ends at the first "]"; otherwise at the first ":";
//  5. the host is "localhost", or an IP address in strict standard form
//     (IPv4 dotted decimal without leading zeros, IPv6 without a zone) that is
//     in 127.0.0.0/8 or equals ::1.
#include "settings/endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "text/text.hpp"

namespace kyv::settings {
namespace {

// Four dotted decimal parts 0..255, no leading zeros, nothing else.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
    std::array<std::uint8_t, 4> parts{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t dot = s.find('.');
        const std::string_view part = i < 3 ? s.substr(0, dot) : s;
        if (i < 3 && dot == std::string_view::npos) return std::nullopt;
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return std::nullopt;
        unsigned value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        parts[i] = static_cast<std::uint8_t>(value);
        if (i < 3) s.remove_prefix(dot + 1);
    }
    return parts;
}

bool is_ipv6_loopback(std::string_view s) {
    // inet_pton takes the RFC 4291 text forms and no zone index.
    if (s.empty() || s.size() > INET6_ADDRSTRLEN) return false;
    const std::string z(s);
    in6_addr addr{};
    if (inet_pton(AF_INET6, z.c_str(), &addr) != 1) return false;
    return std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
}

std::string no_usable_port_text(std::string_view after_host) {
    return fmt::format("the endpoint has no usable port after its host: `{}`", after_host);
}

bool has_capitals(std::string_view s) {
    return std::ranges::any_of(s, [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A character a request's path may hold as it is: RFC 3986's unreserved
// characters, its sub-delimiters, ":", "@" and the "/" between segments.
bool is_path_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

// The first character of `path` a request's path cannot carry (all of its
// UTF-8 sequence), or nothing; "%" counts unless two hex digits follow it.
std::optional<std::string_view> first_unfit_path_character(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (is_path_character(c)) continue;
        if (c == '%' && i + 2 < path.size() && is_hex_digit(path[i + 1]) &&
            is_hex_digit(path[i + 2])) {
            i += 2;
            continue;
        }
        std::size_t length = 1;
        while (i + length < path.size() &&
               (static_cast<unsigned char>(path[i + length]) & 0xC0) == 0x80)
            ++length;
        return path.substr(i, length);
    }
    return std::nullopt;
}

}  // namespace

std::optional<LoopbackTarget> check_loopback_endpoint(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = url.substr(0, sep);
    const bool https = text::ascii_iequals(scheme, "https");
    if (!https && !text::ascii_iequals(scheme, "http")) return std::nullopt;

    const std::string_view after_scheme = url.substr(sep + 3);
    const std::size_t authority_end = after_scheme.find_first_of("/?#");
    std::string_view authority = after_scheme.substr(0, authority_end);
    const std::string_view rest = authority_end == std::string_view::npos
                                      ? std::string_view{}
                                      : after_scheme.substr(authority_end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view after_host;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        after_host = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        after_host = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }

    LoopbackTarget target;
    if (text::ascii_iequals(host, "localhost")) {
        target.addresses = {"127.0.0.1", "::1"};
    } else if (const auto v4 = parse_ipv4(host)) {
        if ((*v4)[0] != 127) return std::nullopt;
        target.addresses = {std::string(host)};
    } else if (is_ipv6_loopback(host)) {
        target.addresses = {"::1"};
    } else {
        return std::nullopt;
    }
    target.https = https;
    target.scheme = std::string(scheme);
    target.host = std::string(host);
    target.after_host = std::string(after_host);
    const std::size_t hash = rest.find('#');
    target.path = std::string(rest.substr(0, hash));
    target.query = target.path.find('?') != std::string::npos;
    target.fragment = hash != std::string_view::npos;
    target.user_info = at != std::string_view::npos;
    return target;
}

bool is_loopback_endpoint(std::string_view url) {
    return check_loopback_endpoint(url).has_value();
}

Result<std::uint16_t> LoopbackTarget::port() const {
    const std::uint16_t fallback = https ? 443 : 80;
    if (after_host.empty() || after_host == ":") return fallback;
    const std::string_view digits = std::string_view(after_host).substr(1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (after_host[0] != ':' || ec != std::errc{} || end != digits.data() + digits.size() ||
        !(digits[0] >= '0' && digits[0] <= '9') || value == 0 || value > 65535) {
        return fail(no_usable_port_text(after_host));
    }
    return static_cast<std::uint16_t>(value);
}

Result<void> LoopbackTarget::storable() const {
    if (user_info) return fail(std::string(kUserInfoText));
    // The readiness check compares the endpoint as written.
    if (has_capitals(scheme) || has_capitals(host)) return fail(std::string(kCapitalsText));
    // An empty port dials the default one, but says nothing the operator meant.
    if (after_host == ":") return fail(no_usable_port_text(after_host));
    const std::uint16_t number = TRY(port());
    // Read as decimal here, as octal by some.
    if (after_host.size() > 2 && after_host[1] == '0')
        return fail(fmt::format("the endpoint's port `{}` begins with a zero: write it as `:{}`",
                                after_host, number));
    const std::string_view path_only = std::string_view(path).substr(0, path.find('?'));
    if (const auto unfit = first_unfit_path_character(path_only))
        return fail(fmt::format(
            "the endpoint's path holds `{}`, which a request's path cannot carry: write it "
            "percent-encoded",
            *unfit));
    if (query) return fail(std::string(kQueryText));
    if (fragment) return fail(std::string(kFragmentText));
    return {};
}

std::string LoopbackTarget::host_header() const {
    std::string out = host.find(':') == std::string::npos ? host : "[" + host + "]";
    if (after_host.size() > 1) out += after_host;
    return out;
}

std::string LoopbackTarget::origin() const {
    return (https ? "https://" : "http://") + host_header();
}

}  // namespace kyv::settings
