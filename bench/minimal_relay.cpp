// The floor of the events relay: the least a program does to relay a streamed
// generation to a WebSocket subscriber, on plain sockets, in one thread, with
// no code of Kyv's. It is measured from outside (outside.hpp), as the real
// `kyv` binary is, in events_relay_bench.
//
//   minimal_relay MODEL_PORT
//
// prints its port on a line of stdout and serves until SIGTERM:
//   GET /events (WebSocket upgrade)  a subscriber; it selects the first
//                                    subprotocol offered and reads nothing
//   POST /invoke/<any>               the body's "text" and "streamId": one
//                                    streamed generation from the model
//                                    server on 127.0.0.1:MODEL_PORT; every
//                                    line read becomes one text frame to
//                                    every subscriber, of the event Kyv sends
//                                    for it ({"event":"kyv://stream",
//                                    "payload":{"kind":"response","streamId",
//                                    "text"}}, and "done" for the last line);
//                                    then 200 with "null", and the connection
//                                    closes
//
// A line is not parsed into a JSON tree: its "response" string is found and
// copied into the frame as it is written (escapes and all), and a line
// holding "done":true is the last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// A blocking socket read into a buffer, line by line or by length.
class Reader {
  public:
    explicit Reader(int fd) : fd_(fd) {}

    // Up to and without "\r\n" (or "\n"); false at the end of the stream.
    bool line(std::string& out) {
        for (;;) {
            const auto end = buffer_.find('\n', at_);
            if (end != std::string::npos) {
                std::size_t stop = end;
                if (stop > at_ && buffer_[stop - 1] == '\r') --stop;
                out.assign(buffer_, at_, stop - at_);
                at_ = end + 1;
                return true;
            }
            if (!fill()) return false;
        }
    }
    bool bytes(std::size_t n, std::string& out) {
        while (buffer_.size() - at_ < n)
            if (!fill()) return false;
        out.assign(buffer_, at_, n);
        at_ += n;
        return true;
    }

  private:
    bool fill() {
        buffer_.erase(0, at_);
        at_ = 0;
        char chunk[16384];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string buffer_;
    std::size_t at_ = 0;
};

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct Head {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> fields;

    std::string field(std::string_view name) const {
        for (const auto& [n, v] : fields)
            if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0)
                return v;
        return {};
    }
};

bool read_head(Reader& in, Head& head) {
    std::string line;
    if (!in.line(line)) return false;
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    head.method = line.substr(0, sp1);
    head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (in.line(line) && !line.empty()) {
        const auto colon = line.find(':');
        std::size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ') ++value;
        head.fields.emplace_back(line.substr(0, colon), line.substr(value));
    }
    return true;
}

std::string accept_key(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// One unmasked text frame, header and payload in one write.
void send_frame(const std::vector<int>& subscribers, const std::string& text) {
    std::string frame;
    frame.reserve(text.size() + 10);
    frame.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
        frame.push_back(static_cast<char>(text.size()));
    } else if (text.size() < 65536) {
        frame.push_back(126);
        frame.push_back(static_cast<char>(text.size() >> 8));
        frame.push_back(static_cast<char>(text.size() & 0xff));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((text.size() >> shift) & 0xff));
    }
    frame += text;
    for (const int fd : subscribers) write_all(fd, frame.data(), frame.size());
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The JSON string literal of a line's "response" member as the line writes
// it, quotes included; "" when it has none.
std::string_view response_literal(std::string_view line) {
    constexpr std::string_view kKey = R"("response":)";
    const std::size_t key = line.find(kKey);
    if (key == std::string_view::npos) return R"("")";
    std::size_t at = key + kKey.size();
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size() || line[at] != '"') return R"("")";
    std::size_t end = at + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    if (end >= line.size()) return R"("")";
    return line.substr(at, end + 1 - at);
}

// One streamed generation relayed to the subscribers; `stream_id` is a JSON
// string literal.
void relay(std::uint16_t model_port, const std::string& said, const std::string& stream_id,
           const std::vector<int>& subscribers) {
    const int fd = connect_to(model_port);
    if (fd < 0) return;
    const std::string body =
        nlohmann::json{{"model", "qwen3:14b"}, {"prompt", said}, {"stream", true}}.dump();
    const std::string request =
        "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    write_all(fd, request.data(), request.size());
    Reader in(fd);
    Head head;
    read_head(in, head);
    const bool chunked = head.field("Transfer-Encoding") == "chunked";
    std::string size_line, chunk, pending;
    std::string frame;
    const auto on_line = [&](std::string_view line) {
        frame.assign(R"({"event":"kyv://stream","payload":{"kind":")");
        if (line.find(R"("done":true)") != std::string_view::npos) {
            frame += R"(done","streamId":)";
            frame += stream_id;
            frame += "}}";
        } else {
            frame += R"(response","streamId":)";
            frame += stream_id;
            frame += R"(,"text":)";
            frame += response_literal(line);
            frame += "}}";
        }
        send_frame(subscribers, frame);
    };
    while (chunked && in.line(size_line)) {
        const std::size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
        if (size == 0 || !in.bytes(size + 2, chunk)) break;
        pending.append(chunk, 0, size);
        std::size_t from = 0;
        for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos;) {
            on_line(std::string_view(pending).substr(from, end - from));
            from = end + 1;
        }
        pending.erase(0, from);
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: minimal_relay MODEL_PORT\n");
        return 2;
    }
    const auto model_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0)
        return 1;
    std::printf("%u\n", static_cast<unsigned>(ntohs(at.sin_port)));
    std::fflush(stdout);
    std::vector<int> subscribers;
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Reader in(fd);
        Head head;
        if (!read_head(in, head)) {
            ::close(fd);
            continue;
        }
        if (head.method == "GET") {
            std::string protocol = head.field("Sec-WebSocket-Protocol");
            protocol = protocol.substr(0, protocol.find(','));
            const std::string answer =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: " +
                accept_key(head.field("Sec-WebSocket-Key")) +
                "\r\nSec-WebSocket-Protocol: " + protocol + "\r\n\r\n";
            write_all(fd, answer.data(), answer.size());
            subscribers.push_back(fd);
            continue;
        }
        std::string body;
        in.bytes(std::strtoul(head.field("Content-Length").c_str(), nullptr, 10), body);
        const auto args = nlohmann::json::parse(body, nullptr, false);
        if (args.is_object())
            relay(model_port, args.value("text", std::string()),
                  nlohmann::json(args.value("streamId", std::string())).dump(), subscribers);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\nnull";
        write_all(fd, answer.data(), answer.size());
        ::close(fd);
    }
}
