// Taking an http or https URL apart into where the client dials and what it
// asks for. Used for outside services whose address the operator configures;
// the local model server's endpoints go through the loopback rule instead
// (settings/endpoint.hpp), whose authority steps this parser shares, so both
// name the same host for the same URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "util/result.hpp"

namespace kyv::net {

struct ParsedUrl {
    // Scheme, host (brackets removed) and port; nothing pinned.
    Target target;
    // The request target: the path and query ("/" when the URL has none), the
    // fragment dropped.
    std::string path;
};

// An "http://" or "https://" URL (scheme in any case). The authority runs to
// the first "/", "?" or "#"; user information up to its last "@" is dropped
// (this client never sends it); the host is a bracketed IPv6 address or a name
// or IPv4 address of letters, digits, "-", "." and "_"; the port, when given,
// is 1 to 65535. The error texts never repeat the URL, which may hold secrets.
Result<ParsedUrl> parse_url(std::string_view url);

// The host of an http(s) URL as a WHATWG URL parser serialises it, for
// showing where a link leads (not for dialling): user info and port dropped,
// percent-decoded, international names through UTS #46 (non-transitional)
// to their ASCII form, IPv4 numbers in any accepted form as dotted decimal,
// IPv6 addresses compressed in brackets. None when it does not parse.
//   host_of_url("https://u:p@B\u00fccher.Example:8080/x") -> "xn--bcher-kva.example"
//   host_of_url("http://0x7f.1/")                        -> "127.0.0.1"
//   host_of_url("http://")                               -> none (no host)
std::optional<std::string> host_of_url(std::string_view url);

// `text` as one application/x-www-form-urlencoded value: letters, digits and
// "*-._" kept, the blank as "+", every other byte as %XX.
std::string form_encode(std::string_view text);

}  // namespace kyv::net
