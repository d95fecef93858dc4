/*
 * Takes URLs apart in two separate ways and encodes form values. parse_url is strict and yields
 * what a client dials and asks for; host_of_url is forgiving and yields only a host to show. Both
 * cut the text from left to right: scheme, authority, user information, then host and port.
 * host_of_url sends a bracketed host to parse_ipv6 and puts any other through percent decoding,
 * IDNA mapping and a check for forbidden bytes. Only then does ends_in_number choose between
 * parse_ipv4 and a plain name, because decoding and mapping can themselves bring in digits and
 * dots.
 */
#include "net/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "text/icu.hpp"
#include "text/text.hpp"

namespace kyv::net {
namespace {

// The ranges are spelled out instead of using isalnum, so the locale cannot widen them and a
// negative char is simply refused.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool is_ipv6_text(std::string_view s) {
    // INET6_ADDRSTRLEN counts the terminating zero, so a text of that length is already too long.
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
    // inet_pton needs a terminated string, which a view into the URL is not.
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

    // `sep` is a real position here: without "://" the scheme is empty and has failed above.
    const std::string_view after_scheme = url.substr(sep + 3);
    const std::size_t authority_end = after_scheme.find_first_of("/?#");
    std::string_view authority = after_scheme.substr(0, authority_end);
    const std::string_view rest = authority_end == std::string_view::npos
                                      ? std::string_view{}
                                      : after_scheme.substr(authority_end);
    // This comes before the search for a colon, since user information may hold one: in "u:p@h"
    // the first colon does not start a port.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view after_host;
    // Brackets are handled first because the colons inside an IPv6 address would otherwise be
    // taken for the start of a port.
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

    // The scheme's port is set first and stays when nothing, or only a bare ":", follows the host.
    out.target.port = out.target.scheme == Scheme::Https ? 443 : 80;
    if (!after_host.empty() && after_host != ":") {
        const std::string_view digits = after_host.substr(1);
        unsigned value = 0;
        // from_chars stops at the first non-digit without an error, so `end` must also reach the
        // end of the text: "80x" parses as 80 and is refused. A number too large for `value` is
        // reported in `ec`. The check for ':' catches text straight after a bracket, as in
        // "[::1]80".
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

namespace host_detail {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `c` must satisfy is_hex. Setting bit 0x20 lowers a letter: 'F' (0x46) becomes 'f' (0x66), which
// gives 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// A '%' without two hex digits after it is kept as it stands. Decoded bytes are not looked at
// again, so "%2541" gives "%41" and not "A".
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Errors a URL parser ignores: it checks neither hyphens nor DNS lengths.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const text::IcuLibrary& library = text::icu();
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UIDNA, decltype(library.uidna_close)> idna(
        library.uidna_openUTS46(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status),
        library.uidna_close);
    if (U_FAILURE(status)) return std::nullopt;
    // ICU writes into this buffer and reports one that is too small as a failed status, so an
    // overlong result gives none instead of a cut name.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = library.uidna_nameToASCII_UTF8(
        idna.get(), domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
        static_cast<std::int32_t>(out.size()), &info, &status);
    // Two separate reports: `status` says whether the call worked, while `info.errors` holds what
    // is wrong with the name and leaves `status` a success.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0 || length <= 0)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The parameter is unsigned so that bytes from 0x80 up do not turn negative and pass for control
// characters.
bool is_forbidden_domain_byte(unsigned char c) {
    constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    return c <= 0x1F || c == 0x7F ||
           kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// One IPv4 part: decimal, 0x hexadecimal or 0 octal; none when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    int base = 10;
    // The prefix 0x is tested before the octal zero, or its 'x' would be refused as an octal
    // digit. A lone "0" is too short for either case and stays decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        base = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        base = 8;
    }
    // Reached for a bare "0x", which counts as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (const char c : part) {
        int digit = 0;
        if (base == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (c >= '0' && c <= '9' && c - '0' < base) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Checked after every digit, so `value` is below 2^40 before each multiplication by at
        // most 16 and cannot overflow 64 bits however long the part is.
        if (value > 0xFFFFFFFFull * 256) return std::nullopt;  // far past any valid address
    }
    return value;
}

// Gives at least one part, so callers may use back(): "" gives one empty part and "a..b" gives
// "a", "" and "b". For the last part `dot - start` is a huge count, which substr cuts to the end
// of the text. The parts are views into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Whether the host's last label is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    // One trailing dot is ignored, as in "1.2.3.4."; an empty host is no number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Digits are enough, even when they form no valid number: "1.09" goes to parse_ipv4, which
    // refuses 9 as an octal digit, and so gives none instead of passing as a name.
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        // ipv4_number would count an empty part as zero, so "1..2" has to be refused here.
        if (part.empty()) return std::nullopt;
        const auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last part fills all the bytes the others leave. For "127.1" there are two numbers, so
    // the shift is 24, 1 is below 2^24, and the address is 1 + (127 << 24), shown as 127.0.0.1.
    // With four parts the shift is 8 and the last must be below 256.
    const std::size_t shift = 8 * (5 - numbers.size());
    if (numbers.back() >= (std::uint64_t{1} << shift)) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                       (address >> 8) & 255, address & 255);
}

// "[...]" with the longest run of two or more zero pieces compressed.
std::optional<std::string> parse_ipv6(std::string_view inside) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
    // `best` of 8 matches no index, so nothing is compressed unless a run is found. Starting
    // `best_len` at 1 leaves a single zero piece alone, and the strict comparison below keeps the
    // first of two equal runs.
    std::size_t best = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written one colon, so only a run at the start
            // needs both: 1:0:0:0:0:0:0:2 becomes "1:" + ":" + "2".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ":";
    }
    return out + "]";
}

}  // namespace host_detail

std::optional<std::string> host_of_url(std::string_view url) {
    using namespace host_detail;
    std::string cleaned;  // a URL parser drops tabs and line breaks anywhere
    for (const char c : url)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    // The views below point into `cleaned`, which therefore has to live until the function
    // returns.
    std::string_view rest = cleaned;
    while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme(rest.substr(0, colon));
    // Setting bit 0x20 is enough to lower the case here: only letters can turn into the letters
    // compared below.
    std::ranges::transform(scheme, scheme.begin(), [](char c) { return c | 0x20; });
    if (scheme != "http" && scheme != "https") return std::nullopt;
    rest.remove_prefix(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // The loop above drops any number of slashes and backslashes, even none, so "http:h.example"
    // also reaches this line with its host in front.
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay on `host` so that the test further down can tell an IPv6 address from
        // a name.
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (!port.empty() && !port.starts_with(':')) return std::nullopt;
        if (!port.empty()) port.remove_prefix(1);
    } else if (const std::size_t c = authority.find(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    // The port is not part of the result, but a bad one makes the whole URL fail. Testing the
    // range at each digit keeps the sum from overflowing.
    std::uint32_t port_number = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        port_number = port_number * 10 + static_cast<std::uint32_t>(c - '0');
        if (port_number > 65535) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (host.starts_with('[')) return parse_ipv6(host.substr(1, host.size() - 2));

    const auto ascii = domain_to_ascii(percent_decode(host));
    if (!ascii || ascii->empty()) return std::nullopt;
    // Checked on the mapped name, so it also catches delimiters that percent decoding brought in:
    // "a%2Fb" has become "a/b" and gives none.
    if (std::ranges::any_of(*ascii, [](char c) { return is_forbidden_domain_byte(c); }))
        return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// Works byte by byte, so a UTF-8 character becomes several %XX groups. Example: "a b+c" gives
// "a+b%2Bc", which keeps a real plus apart from a blank. The cast to unsigned char is needed
// because isalnum is undefined for negative values.
std::string form_encode(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace kyv::net
