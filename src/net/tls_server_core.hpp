// Internal to the server core: the definition of TlsServerConfig, for the
// units that build it or speak TLS with it. Other modules use tls_server.hpp.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "net/tls_server.hpp"

namespace kyv::net {

struct TlsServerConfig {
    // Mutable: a TLS stream takes it by reference; OpenSSL makes its sharing
    // across connections and threads safe.
    mutable boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

}  // namespace kyv::net
