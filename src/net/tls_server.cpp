// Builds the shared TLS server configuration (tls_server.hpp says what it
// speaks) with OpenSSL directly: Asio's context only holds it.
#include "net/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

#include "net/tls_server_core.hpp"
#include "util/openssl_ptr.hpp"

namespace kyv::net {
namespace {

// The library's text for the earliest error in its queue (then emptied), or
// `fallback` when the queue holds none.
std::string tls_error(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

Result<std::shared_ptr<const TlsServerConfig>> tls_server_config(
    std::span<const unsigned char> certificate_der, std::span<const unsigned char> key_der) {
    ERR_clear_error();
    if (certificate_der.size() > INT_MAX || key_der.size() > INT_MAX)
        return fail(std::string("certificate or key too large"));
    auto config = std::make_shared<TlsServerConfig>();
    SSL_CTX* ctx = config->context.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return fail(tls_error("cannot limit the protocol versions"));
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(certificate_der.size()),
                                     certificate_der.data()) != 1)
        return fail(tls_error("the certificate was refused"));
    const unsigned char* p = key_der.data();
    util::KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size())));
    if (!key) return fail(tls_error("the private key was refused"));
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        return fail(tls_error("the private key was refused"));
    if (SSL_CTX_check_private_key(ctx) != 1)
        return fail(tls_error("the private key does not match the certificate"));
    return std::shared_ptr<const TlsServerConfig>(std::move(config));
}

}  // namespace kyv::net
