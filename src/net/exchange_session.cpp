// The server core's exchange session: one connection of an exchange server,
// from the TLS handshake (when the server has a certificate; the context is
// the one make_tls_context built, shared by every connection) through
// the raw reads its handler judges to the one answer, the TLS shut-down and
// the close (http_server.hpp says what an exchange is); and the same session
// over a ByteStream whose handshake is done (serve_in_memory). Kept apart from the
// HTTP session so that neither Beast's HTTP parser nor its WebSocket code is
// compiled with TLS here.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <string>
#include <type_traits>

#include "net/byte_stream.hpp"
#include "net/http_server_core.hpp"

namespace kyv::net::detail {
namespace {

namespace ssl = asio::ssl;
using Impl = HttpServer::Impl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

// The TCP stream under `stream`, whose time limit bounds its operations.
template <class Stream>
beast::tcp_stream& tcp_of(Stream& stream) {
    if constexpr (std::is_same_v<Stream, ByteStream>)
        return stream.layer().tcp();
    else
        return beast::get_lowest_layer(stream);
}

template <class Stream>
class ExchangeSession final : public Connection,
                              public std::enable_shared_from_this<ExchangeSession<Stream>> {
  public:
    // `args` build the stream: the socket, then the TLS context if any.
    template <class... Args>
    explicit ExchangeSession(const ExchangeHandlers& handlers, Args&&... args)
        : handlers_(handlers), stream_(std::forward<Args>(args)...) {}

    void start() {
        if (handlers_.request_time.count() > 0)
            tcp_of(stream_).expires_after(handlers_.request_time);
        if constexpr (kTls<Stream>) {
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) return self->shut();
                                        self->read();
                                    });
        } else {
            read();
        }
    }

    void shut() override { shut_stream(stream_); }

  private:
    void read() {
        const std::size_t had = received_.size();
        received_.resize(had + handlers_.read_chunk);
        stream_.async_read_some(
            asio::buffer(received_.data() + had, handlers_.read_chunk),
            [self = this->shared_from_this(), had](beast::error_code ec, std::size_t n) {
                self->received_.resize(had + n);
                if (ec) return self->shut();
                auto answer = self->handlers_.answer(self->received_);
                if (!answer) return self->read();
                self->write(std::move(*answer));
            });
    }

    void write(std::string answer) {
        answer_ = std::move(answer);
        auto& lowest = tcp_of(stream_);
        if (handlers_.answer_time.count() > 0)
            lowest.expires_after(handlers_.answer_time);
        else
            lowest.expires_never();
        asio::async_write(
            stream_, asio::buffer(answer_),
            [self = this->shared_from_this()](beast::error_code, std::size_t) { self->finish(); });
    }

    // After the answer, written or not: the TLS close notice, then the close.
    void finish() {
        if constexpr (kTls<Stream>) {
            stream_.async_shutdown(
                [self = this->shared_from_this()](beast::error_code) { self->shut(); });
        } else {
            shut();
        }
    }

    const ExchangeHandlers& handlers_;
    Stream stream_;
    std::string received_;
    std::string answer_;
};

template <class Stream, class... Args>
void start_session(Impl& server, Args&&... args) {
    auto session =
        std::make_shared<ExchangeSession<Stream>>(*server.exchange, std::forward<Args>(args)...);
    if (server.arrive(/*can_answer=*/false) != Impl::Arrival::Served) return session->shut();
    server.track(session, Clock::now());
    session->start();
}

}  // namespace

void start_exchange_session(Impl& server, ByteStream&& stream, std::uint64_t id) {
    auto session =
        std::make_shared<ExchangeSession<ByteStream>>(*server.exchange, std::move(stream));
    server.retrack(id, session);
    session->start();
}

void start_exchange_session(Impl& server, tcp::socket socket) {
    if (server.tls)
        start_session<TlsStream>(server, beast::tcp_stream(std::move(socket)), *server.tls);
    else
        start_session<beast::tcp_stream>(server, std::move(socket));
}

}  // namespace kyv::net::detail
