// Floors for the wire benchmarks, written on Boost.Beast alone (none of Kyv's
// server core, session or stream code): what a plain Beast server costs for
// the same exchange, measured in the same run as Kyv.
//
//   BeastHttpPeer   HTTP/1.1 on 127.0.0.1, one io thread, keep-alive as the
//                   client asks; every request is read whole (a body up to
//                   Beast's own limit of 1 MiB, or the one given) and
//                   answered 200 with a fixed JSON body. The plain form reads and writes
//                   on the bare socket, with no timer; the labelled variant
//                   PeerReads::Timed bounds each read by 30 s on a
//                   beast::tcp_stream, as Beast's own asynchronous server
//                   example does it (and costs more CPU per call for it).
//                   With PeerBody::ParsedAsJson each body is also parsed
//                   with nlohmann::json, the library Kyv reads arguments
//                   with, on the io thread; a body that is not JSON is
//                   answered 400.
//   BeastTlsEcho    a TLS WebSocket server on 127.0.0.1, one io thread, that
//                   echoes every text message, presenting the given
//                   certificate and key (DER).
//
// Both stop and join their thread in the destructor.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kyv::bench {

namespace beast_peer {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// An io_context on its own thread with an acceptor on 127.0.0.1:0.
class Listener {
  public:
    Listener() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    ~Listener() { stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  protected:
    // Accepts for ever, handing each socket to `serve`; then runs the thread.
    template <class Serve>
    void start(Serve serve) {
        accept(std::move(serve));
        thread_ = std::thread([this] { io_.run(); });
    }
    void stop() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    asio::io_context io_{1};

  private:
    template <class Serve>
    void accept(Serve serve) {
        acceptor_.async_accept([this, serve](beast::error_code ec, tcp::socket socket) mutable {
            if (ec) return;
            serve(std::move(socket));
            accept(std::move(serve));
        });
    }

    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Plain: reads on the bare socket; Timed: each read bounded by 30 s.
enum class PeerReads { Plain, Timed };
// Kept: a body is read and left as it is; ParsedAsJson: it is parsed too.
enum class PeerBody { Kept, ParsedAsJson };

template <PeerReads Reads>
class HttpSession : public std::enable_shared_from_this<HttpSession<Reads>> {
  public:
    HttpSession(tcp::socket socket, const std::string& body, std::uint64_t body_limit,
                PeerBody request_body)
        : stream_(std::move(socket)),
          body_(body),
          body_limit_(body_limit),
          request_body_(request_body) {}

    void read() {
        parser_.emplace();
        parser_->body_limit(body_limit_);
        if constexpr (Reads == PeerReads::Timed) stream_.expires_after(std::chrono::seconds(30));
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->close();
                             self->answer();
                         });
    }

  private:
    void answer() {
        const auto& request = parser_->get();
        const bool json =
            request_body_ == PeerBody::Kept ||
            !nlohmann::json::parse(request.body(), nullptr, /*allow_exceptions=*/false)
                 .is_discarded();
        response_ = {json ? http::status::ok : http::status::bad_request, request.version()};
        response_.set(http::field::content_type, "application/json");
        response_.keep_alive(request.keep_alive());
        response_.body() = body_;
        response_.prepare_payload();
        http::async_write(stream_, response_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || !self->response_.keep_alive()) return self->close();
                              self->read();
                          });
    }
    void close() {
        beast::error_code ignored;
        if constexpr (Reads == PeerReads::Timed)
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        else
            stream_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    std::conditional_t<Reads == PeerReads::Timed, beast::tcp_stream, tcp::socket> stream_;
    const std::string& body_;
    std::uint64_t body_limit_;
    PeerBody request_body_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
};

class EchoSession : public std::enable_shared_from_this<EchoSession> {
  public:
    EchoSession(tcp::socket socket, asio::ssl::context& tls) : ws_(std::move(socket), tls) {}

    void start() {
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
        ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                         [self = shared_from_this()](beast::error_code ec) {
                                             if (ec) return;
                                             self->accept();
                                         });
    }

  private:
    void accept() {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->read();
        });
    }
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->ws_.text(self->ws_.got_text());
            self->ws_.async_write(self->buffer_.data(),
                                  [self](beast::error_code write_ec, std::size_t) {
                                      if (write_ec) return;
                                      self->buffer_.consume(self->buffer_.size());
                                      self->read();
                                  });
        });
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    beast::flat_buffer buffer_;
};

}  // namespace beast_peer

using beast_peer::PeerBody;
using beast_peer::PeerReads;

// Beast's own limit on a request's body unless the peer is given another.
inline constexpr std::uint64_t kBeastBodyLimit = 1024 * 1024;

class BeastHttpPeer : public beast_peer::Listener {
  public:
    explicit BeastHttpPeer(std::string body, PeerReads reads = PeerReads::Plain,
                           std::uint64_t body_limit = kBeastBodyLimit,
                           PeerBody request_body = PeerBody::Kept)
        : body_(std::move(body)) {
        if (reads == PeerReads::Timed)
            start([this, body_limit, request_body](beast_peer::tcp::socket socket) {
                std::make_shared<beast_peer::HttpSession<PeerReads::Timed>>(
                    std::move(socket), body_, body_limit, request_body)
                    ->read();
            });
        else
            start([this, body_limit, request_body](beast_peer::tcp::socket socket) {
                std::make_shared<beast_peer::HttpSession<PeerReads::Plain>>(
                    std::move(socket), body_, body_limit, request_body)
                    ->read();
            });
    }
    ~BeastHttpPeer() { stop(); }

  private:
    std::string body_;
};

class BeastTlsEcho : public beast_peer::Listener {
  public:
    BeastTlsEcho(const std::vector<unsigned char>& certificate_der,
                 const std::vector<unsigned char>& private_key_der) {
        tls_.use_certificate(boost::asio::buffer(certificate_der.data(), certificate_der.size()),
                             beast_peer::asio::ssl::context::asn1);
        tls_.use_private_key(boost::asio::buffer(private_key_der.data(), private_key_der.size()),
                             beast_peer::asio::ssl::context::asn1);
        start([this](beast_peer::tcp::socket socket) {
            std::make_shared<beast_peer::EchoSession>(std::move(socket), tls_)->start();
        });
    }
    ~BeastTlsEcho() { stop(); }

  private:
    beast_peer::asio::ssl::context tls_{beast_peer::asio::ssl::context::tls_server};
};

}  // namespace kyv::bench
