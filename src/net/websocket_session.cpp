// The server core's WebSocket session over plain TCP (the session itself is
// in websocket_session.hpp).
#include "net/websocket_session.hpp"

namespace kyv::net::detail {

template void start_websocket_session<beast::tcp_stream>(HttpServer::Impl&, Upgraded,
                                                         beast::tcp_stream&&, HeadVerdict,
                                                         BeastRequest);

}  // namespace kyv::net::detail
