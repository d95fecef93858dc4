// The server core over TLS: the context built from the one certificate a
// server presents and the handshake in front of every connection, which then
// hands the TLS stream to an HTTP session (http_session.cpp) as a ByteStream.
//
// The handshake counts as unadmitted time: it must end within idle_timeout
// and within the connection's unadmitted lifetime, and the connection is
// tracked (and may be closed as the oldest unadmitted one) from its accept.
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/byte_stream.hpp"
#include "net/http_server_core.hpp"

namespace kyv::net::detail {
namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
namespace ssl = asio::ssl;

// The TLS library's description of its latest error (the queue is emptied).
std::string tls_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "the TLS library refused the certificate";
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A connection in its TLS handshake: tracked so that the caps on unadmitted
// connections reach it too.
class TlsHandshake final : public Connection, public std::enable_shared_from_this<TlsHandshake> {
  public:
    TlsHandshake(HttpServer::Impl& server, tcp::socket socket)
        : server_(server),
          stream_(beast::tcp_stream(std::move(socket)), *server.tls),
          accepted_at_(Clock::now()) {}

    void start() {
        if (server_.arrive(/*can_answer=*/false) != HttpServer::Impl::Arrival::Served)
            return shut();
        id_ = server_.track(weak_from_this(), accepted_at_);
        beast::get_lowest_layer(stream_).expires_at(std::min(
            Clock::now() + server_.options.idle_timeout, server_.unadmitted_end(accepted_at_)));
        stream_.async_handshake(ssl::stream_base::server,
                                [self = shared_from_this()](beast::error_code ec) {
                                    if (ec) return self->shut();
                                    self->handed_on();
                                });
    }

    void shut() override { shut_stream(stream_); }

  private:
    void handed_on() {
        start_http_session(server_, tls_byte_stream(std::move(stream_)), accepted_at_, id_);
    }

    HttpServer::Impl& server_;
    TlsStream stream_;
    Clock::time_point accepted_at_;
    std::uint64_t id_ = 0;
};

}  // namespace

Result<std::shared_ptr<ssl::context>> make_tls_context(const TlsCertificate& certificate) {
    ERR_clear_error();
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // The one certificate given is the whole chain: nothing is looked up.
    SSL_CTX_set_mode(native, SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);

    const unsigned char* cert_bytes = certificate.certificate_der.data();
    X509* cert =
        d2i_X509(nullptr, &cert_bytes, static_cast<long>(certificate.certificate_der.size()));
    if (cert == nullptr) return fail(tls_error());
    const int cert_used = SSL_CTX_use_certificate(native, cert);
    X509_free(cert);
    if (cert_used != 1) return fail(tls_error());

    const unsigned char* key_bytes = certificate.private_key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_bytes,
                                       static_cast<long>(certificate.private_key_der.size()));
    if (key == nullptr) return fail(tls_error());
    const int key_used = SSL_CTX_use_PrivateKey(native, key);
    EVP_PKEY_free(key);
    if (key_used != 1 || SSL_CTX_check_private_key(native) != 1) return fail(tls_error());
    return context;
}

void start_tls_session(HttpServer::Impl& server, tcp::socket socket) {
    std::make_shared<TlsHandshake>(server, std::move(socket))->start();
}

}  // namespace kyv::net::detail
