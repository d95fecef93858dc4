// The TLS side of a server the core serves: one configuration, built once from
// a certificate and its key and shared read-only by every connection.
//
// What it speaks: TLS 1.3 and TLS 1.2 with the library's default cipher
// suites, no client authentication, no application protocol negotiation. The
// certificate chain is the one DER certificate given (nothing is added to it).
// OpenSSL stays out of this header.
#pragma once

#include <memory>
#include <span>

#include "util/result.hpp"

namespace kyv::net {

// Opaque; its definition lives with the sessions that speak TLS.
struct TlsServerConfig;

// A configuration serving `certificate_der` (one X.509 certificate, DER) with
// `key_der` (its private key, PKCS#8 DER). A certificate or key the library
// refuses, or a key that does not belong to the certificate, gives the
// library's error text.
Result<std::shared_ptr<const TlsServerConfig>> tls_server_config(
    std::span<const unsigned char> certificate_der, std::span<const unsigned char> key_der);

}  // namespace kyv::net
