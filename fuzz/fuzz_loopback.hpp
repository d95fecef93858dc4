// A peer on 127.0.0.1 for Kyv's clients, which speak on their own sockets:
// it accepts the client's connection, reads its request, and answers with
// reads the fuzzer cut, each written only once the client has taken
// everything written before it (its socket's receive queue is empty), so
// the client's reads end where the fuzzer said.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kyv::fuzz {

class LoopbackPeer {
  public:
    // What to send once the request received so far is enough; nothing to
    // read on.
    using Answer = std::function<std::optional<std::vector<std::string>>(std::string_view)>;

    LoopbackPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
    }

    std::uint16_t port() const { return port_; }

    // Calls `client(port)` while one connection to the port is served as
    // `answer` says, and returns what it returned. The peer ends its side
    // after the last read, and lets go once the client has returned.
    template <class Client>
    auto serve(const Answer& answer, Client client) {
        std::atomic<bool> returned{false};
        std::thread peer([&] { serve_one(answer, returned); });
        auto result = client(port_);
        returned.store(true);
        peer.join();
        return result;
    }

  private:
    void serve_one(const Answer& answer, const std::atomic<bool>& returned) {
        const int fd = accept_one(returned);
        if (fd < 0) return;
        const int client = client_socket(fd);
        std::string request;
        std::optional<std::vector<std::string>> reads;
        char buffer[4096];
        while (!(reads = answer(request))) {
            if (!wait_readable(fd, returned)) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        for (const std::string& piece : reads.value_or(std::vector<std::string>{})) {
            // Until the client has taken what came before (or is gone).
            for (int queued = 1; queued > 0 && !returned.load();) {
                if (client < 0 || ::ioctl(client, FIONREAD, &queued) != 0) queued = 0;
                if (queued > 0) std::this_thread::yield();
            }
            if (returned.load() || !send_all(fd, piece)) break;
        }
        ::shutdown(fd, SHUT_WR);
        // The client reads to the end and may send a close of its own.
        while (wait_readable(fd, returned) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
    }

    int accept_one(const std::atomic<bool>& returned) const {
        if (!wait_readable(listener_, returned)) return -1;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        return fd;
    }

    // Waits until `fd` can be read or the client has returned.
    static bool wait_readable(int fd, const std::atomic<bool>& returned) {
        pollfd p{fd, POLLIN, 0};
        while (!returned.load()) {
            const int n = ::poll(&p, 1, 5);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
        return false;
    }

    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The client's own socket in this process: the one whose address is the
    // accepted connection's peer and whose peer is the listener; -1 if none.
    int client_socket(int accepted) const {
        sockaddr_in client{};
        socklen_t length = sizeof client;
        if (::getpeername(accepted, reinterpret_cast<sockaddr*>(&client), &length) != 0) return -1;
        for (int fd = 3; fd < 4096; ++fd) {
            sockaddr_in mine{};
            length = sizeof mine;
            if (fd == accepted || fd == listener_ ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0 ||
                mine.sin_family != AF_INET || mine.sin_port != client.sin_port)
                continue;
            sockaddr_in peer{};
            length = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                ntohs(peer.sin_port) == port_)
                return fd;
        }
        return -1;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kyv::fuzz
