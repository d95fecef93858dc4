// The server core's WebSocket session over TLS (the session itself is in
// websocket_session.hpp; the handshake in http_session_tls.cpp).
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_session.hpp"

namespace kyv::net::detail {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template void start_websocket_session<TlsStream>(HttpServer::Impl&, Upgraded, TlsStream&&,
                                                 HeadVerdict, BeastRequest);

}  // namespace kyv::net::detail
