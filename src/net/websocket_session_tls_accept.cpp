// The WebSocket session's handshake over TLS (websocket_session_io.hpp).
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_session_io.hpp"

namespace kyv::net::detail::websocket_session {

template void WebSocketSession<beast::ssl_stream<beast::tcp_stream>>::run(BeastRequest,
                                                                          std::string);

}  // namespace kyv::net::detail::websocket_session
