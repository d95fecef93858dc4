// Taking an http or https URL apart into where the client dials and what it
// asks for. Used for outside services whose address the operator configures;
// the local model server's endpoints go through the loopback rule instead
// (settings/endpoint.hpp), whose authority steps this parser shares, so both
// name the same host for the same URL.
#pragma once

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

}  // namespace kyv::net
