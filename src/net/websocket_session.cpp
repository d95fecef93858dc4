// The server core's WebSocket session: its start (the session itself is in
// websocket_session.hpp, its handshake, reads and writes in
// websocket_session_io.cpp).
#include "net/websocket_session.hpp"

namespace kyv::net::detail {

void start_websocket_session(HttpServer::Impl& server, Upgraded upgraded, ByteStream&& stream,
                             HeadVerdict verdict, BeastRequest req) {
    auto session = std::make_shared<websocket_session::WebSocketSession>(
        server, upgraded, std::move(stream), std::move(verdict.websocket));
    server.retrack(upgraded.id, session);
    session->run(std::move(req), std::move(verdict.subprotocol));
}

}  // namespace kyv::net::detail
