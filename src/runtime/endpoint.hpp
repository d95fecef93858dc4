// Reading the model server's endpoint text and knocking on its port.
//
// The probe dials only loopback addresses: an endpoint that fails the settings'
// loopback rule is refused before any lookup, and a name lookup's results are
// filtered to 127.0.0.0/8 and ::1.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tcp_probe.hpp"
#include "runtime/records.hpp"
#include "util/result.hpp"

namespace kyv::runtime {

// Why Kyv will not start or dial a server at some address.
inline constexpr std::string_view kNotLoopbackText =
    "The model runtime must be on this machine. Kyv will not start a server for, or dial, an "
    "address that is not loopback.";

struct EndpointAddress {
    std::string host;  // without brackets
    std::uint16_t port = 0;

    bool operator==(const EndpointAddress&) const = default;
};

// Host and port of an http(s) endpoint text (trimmed; scheme case ignored;
// default ports 80 and 443; user information dropped; a port may carry a
// leading "+"). Nothing when the text cannot be read.
std::optional<EndpointAddress> parse_endpoint(std::string_view endpoint);

// The loopback socket addresses of an endpoint, in lookup order, or the error
// text that says why there are none.
Result<std::vector<platform::SocketAddress>> resolve_endpoint(std::string_view endpoint);

// Tries each resolved address in order with a connect bounded by `timeout`.
EndpointProbe probe_endpoint(std::string_view endpoint,
                             std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace kyv::runtime
