// The server core's HTTP session: its start, on a freshly accepted plain
// connection or on a TLS one whose handshake is done (the session itself is
// in http_session.hpp).
#include "net/http_session.hpp"

namespace kyv::net::detail {

void start_http_session(HttpServer::Impl& server, tcp::socket socket) {
    auto session = std::make_shared<HttpSession>(
        server, tcp_byte_stream(beast::tcp_stream(std::move(socket))), Clock::now());
    session->start(server.track(session));
}

void start_http_session(HttpServer::Impl& server, ByteStream&& stream,
                        Clock::time_point accepted_at, std::uint64_t id) {
    auto session = std::make_shared<HttpSession>(server, std::move(stream), accepted_at);
    server.retrack(id, session);
    session->start(id);
}

}  // namespace kyv::net::detail
