#include "net/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include "text/text.hpp"

namespace kyv::net {
namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool is_ipv6_text(std::string_view s) {
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
    const std::string z(s);
    in6_addr addr{};
    return inet_pton(AF_INET6, z.c_str(), &addr) == 1;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
    const std::size_t sep = url.find("://");
    const std::string_view scheme =
        sep == std::string_view::npos ? std::string_view{} : url.substr(0, sep);
    ParsedUrl out;
    if (text::ascii_iequals(scheme, "https")) {
        out.target.scheme = Scheme::Https;
    } else if (text::ascii_iequals(scheme, "http")) {
        out.target.scheme = Scheme::Http;
    } else {
        return fail("the URL does not start with http:// or https://");
    }

    const std::string_view after_scheme = url.substr(sep + 3);
    const std::size_t authority_end = after_scheme.find_first_of("/?#");
    std::string_view authority = after_scheme.substr(0, authority_end);
    const std::string_view rest = authority_end == std::string_view::npos
                                      ? std::string_view{}
                                      : after_scheme.substr(authority_end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view after_host;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("the URL's host has no closing bracket");
        host = authority.substr(1, close - 1);
        after_host = authority.substr(close + 1);
        if (!is_ipv6_text(host)) return fail("the URL's bracketed host is not an IPv6 address");
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        after_host = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
        if (host.empty()) return fail("the URL has no host");
        for (const char c : host) {
            if (!is_name_char(c)) return fail("the URL's host is not a host name or an IP address");
        }
    }
    out.target.host = std::string(host);

    out.target.port = out.target.scheme == Scheme::Https ? 443 : 80;
    if (!after_host.empty() && after_host != ":") {
        const std::string_view digits = after_host.substr(1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (after_host[0] != ':' || digits.empty() || digits[0] < '0' || digits[0] > '9' ||
            ec != std::errc{} || end != digits.data() + digits.size() || value == 0 ||
            value > 65535) {
            return fail("the URL's port is not a number from 1 to 65535");
        }
        out.target.port = static_cast<std::uint16_t>(value);
    }

    const std::string_view path = rest.substr(0, rest.find('#'));
    out.path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    return out;
}

}  // namespace kyv::net
