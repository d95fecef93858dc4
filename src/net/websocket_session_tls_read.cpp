// The WebSocket session's reads over TLS (websocket_session_io.hpp); its
// writes are in websocket_session_tls_write.cpp.
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_session_io.hpp"

namespace kyv::net::detail::websocket_session {

template void WebSocketSession<beast::ssl_stream<beast::tcp_stream>>::read();

}  // namespace kyv::net::detail::websocket_session
