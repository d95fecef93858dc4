// The WebSocket session's handshake, reads and writes over plain TCP
// (websocket_session_io.hpp).
#include "net/websocket_session_io.hpp"

namespace kyv::net::detail::websocket_session {

template void WebSocketSession<beast::tcp_stream>::run(BeastRequest, std::string);
template void WebSocketSession<beast::tcp_stream>::read();
template void WebSocketSession<beast::tcp_stream>::write_next();
template void WebSocketSession<beast::tcp_stream>::finish();

}  // namespace kyv::net::detail::websocket_session
