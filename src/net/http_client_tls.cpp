// HTTPS for the HTTP client: an OpenSSL stream over the exchange's TCP
// stream, so the stream's expiry bounds the handshake and every TLS read
// alike. The peer is always verified: the chain against the trust roots (the
// system's or the target's PEM file), the target's host name or IP address
// against the certificate, TLS 1.2 or later, SNI for host names.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/http_client_wire.hpp"

namespace kyv::net::http_client_wire {
namespace {

bool is_ip_literal(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// The TLS layer of an HTTPS exchange: a client context that verifies the
// peer against the trust roots and the target's name, and the stream over
// the exchange's TCP stream.
class TlsTransport final : public Transport {
  public:
    // Fails with the text of what could not be set up.
    static Result<std::unique_ptr<TlsTransport>> make(beast::tcp_stream& tcp,
                                                      const Target& target) {
        auto tls = std::unique_ptr<TlsTransport>(new TlsTransport);
        beast::error_code ec;
        SSL_CTX_set_min_proto_version(tls->context_.native_handle(), TLS1_2_VERSION);
        tls->context_.set_verify_mode(asio::ssl::verify_peer, ec);
        if (!ec) {
            if (target.trust_file.empty()) {
                tls->context_.set_default_verify_paths(ec);
            } else {
                tls->context_.load_verify_file(target.trust_file, ec);
            }
        }
        if (ec)
            return fail(fmt::format("could not load the trusted certificates: {}", ec.message()));

        tls->stream_.emplace(tcp, tls->context_);
        SSL* ssl = tls->stream_->native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (is_ip_literal(target.host)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1) {
                return fail("could not set the address the certificate must name");
            }
        } else if (X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size()) !=
                       1 ||
                   SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) {
            return fail("could not set the host name the certificate must name");
        }
        return tls;
    }

    void handshake(StepDone done) {
        stream_->async_handshake(asio::ssl::stream_base::client, done);
    }

    // Why the peer's certificate was refused, or nothing when it was not.
    std::optional<std::string> refusal() {
        const long result = SSL_get_verify_result(stream_->native_handle());
        if (result == X509_V_OK) return std::nullopt;
        return std::string(X509_verify_cert_error_string(result));
    }

    void read_some(asio::mutable_buffer buffer, IoHandler done) override {
        stream_->async_read_some(buffer, std::move(done));
    }
    void write_some(std::vector<asio::const_buffer> buffers, IoHandler done) override {
        writing_ = std::move(buffers);
        stream_->async_write_some(writing_, std::move(done));
    }

  private:
    TlsTransport() = default;

    asio::ssl::context context_{asio::ssl::context::tls_client};
    // Beast's wrapper coalesces a message's buffers into one TLS record per
    // write, so a request head and body do not go out as separate packets.
    std::optional<beast::ssl_stream<beast::tcp_stream&>> stream_;
    std::vector<asio::const_buffer> writing_;  // of the write under way
};

}  // namespace

Result<void, TransportError> start_tls(Response::Impl& im, const Target& target,
                                       const std::string& where) {
    auto tls = TlsTransport::make(im.stream, target);
    if (!tls) return std::unexpected(im.error(std::move(tls).error()));
    TlsTransport& transport = **tls;
    im.transport = std::move(*tls);
    const beast::error_code ec =
        im.run(im.timeouts.connect, [&](StepDone done) { transport.handshake(done); });
    if (im.interrupted) return std::unexpected(im.interrupted_error());
    if (ec == beast::error::timeout) {
        return std::unexpected(im.timeout(fmt::format("no TLS handshake with {} within {}", where,
                                                      duration_text(im.timeouts.connect))));
    }
    if (const auto refusal = transport.refusal()) {
        return std::unexpected(
            im.error(fmt::format("the certificate of {} was refused: {}", where, *refusal)));
    }
    if (ec) {
        return std::unexpected(
            im.error(fmt::format("the TLS handshake with {} failed: {}", where, ec.message())));
    }
    return {};
}

}  // namespace kyv::net::http_client_wire
