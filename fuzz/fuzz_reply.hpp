// Replies of outside services as the HTTP client reads them: the input is a
// peer's reply (status line, headers, body) cut into reads by its first byte
// (fuzz::reads_of), read from memory by the client's own reader
// (net::exchange_in_memory) after the request that gets it.
#pragma once

#include <string_view>

#include "fuzz_input.hpp"
#include "net/http_client.hpp"

namespace kyv::fuzz {

// The reply to `method` `path` on the model server's usual address, read
// with `limits`; the failure is the client's own (no reply, a head that is
// not HTTP, ...).
inline Result<net::Response, net::TransportError> reply_of(std::string_view input,
                                                           std::string_view method,
                                                           std::string_view path,
                                                           const net::Limits& limits = {}) {
    net::Target target;
    target.host = "127.0.0.1";
    target.port = 11434;
    net::Request request;
    request.method = std::string(method);
    request.path = std::string(path);
    return net::exchange_in_memory(reads_of(input), target, request,
                                   net::Timeouts::all(std::chrono::seconds(30)), limits);
}

}  // namespace kyv::fuzz
