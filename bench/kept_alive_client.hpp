// A client of the gateway's wire as the front end's fetch is: one loopback
// connection kept alive, on which each call writes its request whole and
// reads the whole answer (its Content-Length) before the next. Reading
// blocks, with no timer: the least a client does per call.
//
//   KeptAliveClient client(port);
//   const std::string refused = client.call(invoke_request(port, token, "boot_health", "{}"));
#pragma once

#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fixtures/sockets.hpp"

namespace kyv::bench {

// The request of a call of `command` with `args` (a JSON text) to the gateway
// on 127.0.0.1:`port` that `token` opens.
inline std::string invoke_request(std::uint16_t port, std::string_view token,
                                  std::string_view command, std::string_view args) {
    return fmt::format(
        "POST /invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
        "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        command, port, token, args.size(), args);
}

class KeptAliveClient {
  public:
    explicit KeptAliveClient(std::uint16_t port) : fd_(testing::connect_loopback(port)) {
        if (fd_ < 0) throw std::runtime_error("connect failed");
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~KeptAliveClient() { ::close(fd_); }
    KeptAliveClient(const KeptAliveClient&) = delete;
    KeptAliveClient& operator=(const KeptAliveClient&) = delete;

    // "" when a whole 200 answer came back, else the answer that came
    // instead or why none came.
    std::string call(std::string_view request) {
        if (!testing::write_all(fd_, request)) return "the connection is gone";
        std::size_t head_end = std::string::npos;
        std::size_t length = 0;
        for (;;) {
            if (head_end == std::string::npos) {
                head_end = buffer_.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    const auto at = buffer_.find("Content-Length: ");
                    if (at == std::string::npos || at > head_end)
                        return "an answer without a length: " + buffer_.substr(0, head_end);
                    length = std::strtoul(buffer_.c_str() + at + 16, nullptr, 10);
                }
            }
            if (head_end != std::string::npos && buffer_.size() >= head_end + 4 + length) {
                const std::size_t size = head_end + 4 + length;
                std::string refused;
                if (!buffer_.starts_with("HTTP/1.1 200 ")) refused = buffer_.substr(0, size);
                buffer_.erase(0, size);
                return refused;
            }
            char chunk[8192];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return "the connection closed before the whole answer";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    std::string buffer_;
};

}  // namespace kyv::bench
