// The server core's HTTP session over plain TCP (the session itself is in
// http_session.hpp).
#include "net/http_session.hpp"

namespace kyv::net::detail {

void start_http_session(HttpServer::Impl& server, tcp::socket socket) {
    auto session = std::make_shared<HttpSession<beast::tcp_stream>>(
        server, beast::tcp_stream(std::move(socket)), Clock::now());
    session->start(server.track(session));
}

}  // namespace kyv::net::detail
