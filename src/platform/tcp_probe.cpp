#include "platform/tcp_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/os_error.hpp"

namespace kyv::platform {
namespace {

// Closes the descriptor when the probe ends, however it ends.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

SocketAddress SocketAddress::from_raw(const sockaddr* addr, socklen_t size) {
    SocketAddress out;
    size = std::min<socklen_t>(size, sizeof out.storage_);
    std::memcpy(&out.storage_, addr, size);
    out.size_ = size;
    return out;
}

std::string SocketAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage_);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

bool SocketAddress::is_loopback() const {
    if (family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage_);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

std::optional<SocketAddress> ip_literal(std::string_view host, std::uint16_t port) {
    const std::string text(host);
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return SocketAddress::from_raw(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return SocketAddress::from_raw(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
    return std::nullopt;
}

Result<std::vector<SocketAddress>> lookup_host(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return fail(rc == EAI_SYSTEM ? util::os_error_text(errno) : ::gai_strerror(rc));
    std::vector<SocketAddress> out;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        auto address = SocketAddress::from_raw(ai->ai_addr, ai->ai_addrlen);
        const bool seen = std::any_of(out.begin(), out.end(), [&](const SocketAddress& a) {
            return a.size() == address.size() && std::memcmp(a.raw(), address.raw(), a.size()) == 0;
        });
        if (!seen) out.push_back(address);
    }
    ::freeaddrinfo(found);
    return out;
}

Result<void, std::error_code> connect_probe(const SocketAddress& address,
                                            std::chrono::milliseconds timeout) {
    auto os_error = [](int error) {
        return std::unexpected(std::error_code(error, std::generic_category()));
    };
    FdGuard sock{::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return os_error(errno);
    if (::connect(sock.fd, address.raw(), address.size()) == 0) return {};
    if (errno != EINPROGRESS) return os_error(errno);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return os_error(ETIMEDOUT);
        pollfd p{sock.fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return os_error(errno);
        if (rc == 0) return os_error(ETIMEDOUT);
        break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
    return {};
}

}  // namespace kyv::platform
