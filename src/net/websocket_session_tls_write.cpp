// The WebSocket session's writes and closing handshake over TLS
// (websocket_session_io.hpp); its reads are in websocket_session_tls_read.cpp.
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_session_io.hpp"

namespace kyv::net::detail::websocket_session {

template void WebSocketSession<beast::ssl_stream<beast::tcp_stream>>::write_next();
template void WebSocketSession<beast::ssl_stream<beast::tcp_stream>>::finish();

}  // namespace kyv::net::detail::websocket_session
