// Plain TCP facts without an HTTP stack: IP literals, host-name lookup and a
// connect with a time-out that only says whether something accepted.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/result.hpp"

namespace kyv::platform {

// One IPv4 or IPv6 socket address.
class SocketAddress {
  public:
    // 127.0.0.1:11434, [::1]:11434.
    std::string to_string() const;
    // IPv4 127.0.0.0/8, or IPv6 ::1.
    bool is_loopback() const;

    const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t size() const { return size_; }
    int family() const { return storage_.ss_family; }

    static SocketAddress from_raw(const sockaddr* addr, socklen_t size);

  private:
    sockaddr_storage storage_{};
    socklen_t size_ = 0;
};

// The address when `host` is an IPv4 literal (four dotted decimal parts) or an
// IPv6 literal (without brackets or zone), else nothing.
std::optional<SocketAddress> ip_literal(std::string_view host, std::uint16_t port);

// Looks `host` up by name (stream sockets), in the resolver's order, without
// duplicates. The error is the resolver's own text.
Result<std::vector<SocketAddress>> lookup_host(const std::string& host, std::uint16_t port);

// Opens a TCP connection to `address` and closes it at once. Fails with the
// operating system's error (ECONNREFUSED, ETIMEDOUT, ...; its message() is the
// system's text) when nothing accepted within `timeout`.
Result<void, std::error_code> connect_probe(const SocketAddress& address,
                                            std::chrono::milliseconds timeout);

}  // namespace kyv::platform
