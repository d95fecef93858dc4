// The loopback rule for the local model server's address. It is the one gate
// that keeps every model call on this machine, so it does two things at once:
// it answers whether an endpoint URL is acceptable, and it hands back exactly
// the host and port it checked, which is all a dialer may connect to. A dialer
// never re-parses the URL and never asks a resolver: "localhost" stands for the
// loopback addresses themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace kyv::settings {

// Why an endpoint is not stored although its host is on this machine: Kyv
// cannot build its requests' addresses from it as the operator meant.
inline constexpr std::string_view kUserInfoText =
    "the endpoint has user information before its host, which Kyv never sends: write it without "
    "the part up to the `@`";
inline constexpr std::string_view kCapitalsText =
    "the endpoint has capitals in its scheme or host, which not every reader of it takes: write "
    "them in lower case";
inline constexpr std::string_view kQueryText =
    "the endpoint has a query, which would stand before the path of every request Kyv sends: "
    "write it without the part from the `?`";
inline constexpr std::string_view kFragmentText =
    "the endpoint has a fragment, which no request carries: write it without the part from the "
    "`#`";

// What the rule checked in an accepted endpoint.
struct LoopbackTarget {
    bool https = false;
    // The scheme as written ("http", "HTTPS", ...).
    std::string scheme;
    // The host as it stands in the URL, brackets removed: "localhost" (any
    // case), a dotted IPv4 address in 127.0.0.0/8, or an IPv6 text for ::1.
    std::string host;
    // The authority after the host: "" or ":" followed by a port for a plain
    // host; for a bracketed host whatever follows the "]". The rule ignores it.
    std::string after_host;
    // Path and query after the authority (fragment dropped), possibly "".
    std::string path;
    // Whether a query ("?") or a fragment ("#") came after the authority.
    bool query = false;
    bool fragment = false;
    // Whether the authority held user information (up to its last "@"),
    // which the rule drops and no dialer sends.
    bool user_info = false;
    // The addresses a dialer connects to, in order of preference: the host
    // itself, or 127.0.0.1 and ::1 for "localhost". Always loopback literals.
    std::vector<std::string> addresses;

    // The port to dial: the one after the host, or 80/443 when there is none.
    // Fails when the text after the host is not a port from 1 to 65535.
    Result<std::uint16_t> port() const;
    // Whether the endpoint may be stored as the model server's address, each
    // request's address built by putting its path after the endpoint's: it
    // has no user information, its scheme and host are in lower case, a ":"
    // after its host is followed by a port from 1 to 65535 written without a
    // leading zero, its path holds only what a request's path carries (RFC
    // 3986's path characters and percent escapes), and it has neither a
    // query nor a fragment. The failure says which part is wrong. Dialers do
    // not ask this: what the rule accepts is dialed as it always was.
    Result<void> storable() const;
    // "http://host[:port]" without user information, for messages and the
    // Host header ("[...]" around an IPv6 host).
    std::string origin() const;
    // The Host header value: the host (bracketed for IPv6) and any explicit port.
    std::string host_header() const;
};

// The rule: an http or https URL whose host (after any user information) is
// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
// The URL is taken as given (not trimmed). Nothing when the rule refuses it.
std::optional<LoopbackTarget> check_loopback_endpoint(std::string_view url);

// Whether `url` passes the rule.
bool is_loopback_endpoint(std::string_view url);

}  // namespace kyv::settings
