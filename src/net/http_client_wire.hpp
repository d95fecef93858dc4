// Private to the HTTP client (src/net/http_client*.cpp); it carries Beast and
// Asio, so no public header includes it.
//
// The state of one exchange (Response::Impl) and the byte stream its messages
// travel on (Transport): the plain TCP stream, or TLS over it
// (http_client_tls.cpp). Beast runs its message code over ErasedStream, which
// hands each read and write to the Transport with one handler type, so that
// code is compiled once (http_client.cpp) for both kinds of stream, and each
// stream's own code once for that handler type.
//
// Each call runs its own io_context: every step is started as an asynchronous
// operation with the stream's expiry set, and the context is run until that
// step's handler has been called, which is how Beast bounds a wait (an expired
// stream is closed and the step fails with `beast::error::timeout`).
#pragma once

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "net/http_feed.hpp"

namespace kyv::net::http_client_wire {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The completion handler of every step: records the step's error.
struct StepDone {
    beast::error_code* result;
    void operator()(beast::error_code ec, std::size_t = 0) const { *result = ec; }
};

// The completion handler a Transport is given: any handler of a read or a
// write, behind one type. It completes on the executor the handler is
// associated with (the exchange's io_context, the only one that runs).
class IoHandler {
  public:
    using executor_type = asio::any_io_executor;

    IoHandler(executor_type executor,
              std::move_only_function<void(beast::error_code, std::size_t)> handler)
        : executor_(std::move(executor)), handler_(std::move(handler)) {}

    executor_type get_executor() const noexcept { return executor_; }

    void operator()(beast::error_code ec, std::size_t bytes) {
        auto handler = std::move(handler_);
        handler(ec, bytes);
    }

  private:
    executor_type executor_;
    std::move_only_function<void(beast::error_code, std::size_t)> handler_;
};

// The bytes under the messages: one read or write at a time, completed
// through `done` the way the stream's own async_read_some/async_write_some
// complete.
class Transport {
  public:
    virtual ~Transport() = default;
    virtual void read_some(asio::mutable_buffer buffer, IoHandler done) = 0;
    virtual void write_some(std::vector<asio::const_buffer> buffers, IoHandler done) = 0;
};

// A Beast AsyncStream over a Transport.
class ErasedStream {
  public:
    using executor_type = asio::any_io_executor;

    ErasedStream(executor_type executor, Transport& transport)
        : executor_(std::move(executor)), transport_(&transport) {}

    executor_type get_executor() const noexcept { return executor_; }

    // Reads into the first buffer that is not empty: a read may fill less
    // than it is given.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && first.size() == 0; ++it)
            first = *it;
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer buffer) {
                transport_->read_some(buffer, erase(std::move(handler)));
            },
            token, first);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        std::vector<asio::const_buffer> list(asio::buffer_sequence_begin(buffers),
                                             asio::buffer_sequence_end(buffers));
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, std::vector<asio::const_buffer> pieces) {
                transport_->write_some(std::move(pieces), erase(std::move(handler)));
            },
            token, std::move(list));
    }

  private:
    template <class Handler>
    IoHandler erase(Handler handler) const {
        auto executor = asio::get_associated_executor(handler, executor_);
        return IoHandler(std::move(executor), std::move(handler));
    }

    executor_type executor_;
    Transport* transport_;
};

// "4 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace kyv::net::http_client_wire

namespace kyv::net {

struct Response::Impl {
    http_client_wire::asio::io_context ioc;
    http_client_wire::beast::tcp_stream stream{ioc};
    // Over `stream` (and owning the TLS layer for HTTPS), so declared after it.
    std::unique_ptr<http_client_wire::Transport> transport;
    int plain_socket = -1;  // of a plain TCP exchange, which read_plain reads; else -1
    std::optional<std::chrono::steady_clock::time_point> deadline;  // of Timeouts::total
    bool total_bound = false;  // the last wait was cut to what was left of the total
    bool interrupted = false;  // the interrupt check ended a step; the connection is closed
    http_client_wire::beast::flat_buffer buffer;
    http_client_wire::http::response_parser<http_client_wire::http::buffer_body> parser;
    http_feed::Feed feed;
    Timeouts timeouts;
    Limits limits;
    std::string url;
    std::array<char, kReadBufferBytes> chunk{};
    std::string pending;         // body bytes read but not yet handed out by read_line
    std::size_t line_start = 0;  // where the next line begins in `pending`
    std::string handed_out;      // read_piece's view of what `pending` held

    // Starts `start(done)` with the stream's expiry at `limit` (cut to what
    // is left of the total time-out) and runs the context until `done` ran;
    // returns its error. Nothing starts once the total is spent or the
    // exchange was interrupted. While the step waits, the interrupt check is
    // asked every kInterruptPoll; when it says so, the connection is closed,
    // which ends the step (with `interrupted` set).
    template <class Start>
    http_client_wire::beast::error_code run(std::chrono::milliseconds limit, Start start) {
        if (auto stop = bound(limit)) return *stop;
        http_client_wire::beast::error_code result = http_client_wire::asio::error::would_block;
        stream.expires_after(limit);
        start(http_client_wire::StepDone{&result});
        ioc.restart();
        if (!timeouts.interrupt) {
            ioc.run();
            return result;
        }
        for (;;) {
            ioc.run_for(kInterruptPoll);
            if (result != http_client_wire::asio::error::would_block) return result;
            if (timeouts.interrupt()) {
                interrupt_now();
                ioc.run();  // the step's handler, with operation_aborted
                return http_client_wire::asio::error::interrupted;
            }
        }
    }

    // Cuts a step's `limit` to what is left of the total time-out; the
    // step's error when it is not to start: the exchange was interrupted or
    // the total is spent.
    std::optional<http_client_wire::beast::error_code> bound(std::chrono::milliseconds& limit) {
        if (interrupted || (timeouts.interrupt && timeouts.interrupt())) return interrupt_now();
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            total_bound = left <= limit;
            if (left.count() <= 0) return http_client_wire::beast::error::timeout;
            limit = std::min(limit, left);
        }
        return std::nullopt;
    }

    // The read step of read_some on a plain TCP socket, bounded as run()
    // bounds a step, without the I/O context: the thread waits for the socket
    // in poll() and takes what came with recv(), two system calls a read
    // where the context takes five or six (a read that finds nothing, the
    // stream's timer, its waits). What a streamed reply's every piece costs.
    http_client_wire::beast::error_code read_plain(std::chrono::milliseconds limit);

    // Closes the connection for good; the error every interrupted step gives.
    http_client_wire::beast::error_code interrupt_now() {
        interrupted = true;
        http_client_wire::beast::error_code ignored;
        stream.socket().shutdown(http_client_wire::asio::socket_base::shutdown_both, ignored);
        stream.close();
        return http_client_wire::asio::error::interrupted;
    }

    TransportError error(std::string what) const {
        return {TransportError::Kind::Failed, std::move(what), url};
    }
    std::string failure(std::string what) const { return error(std::move(what)).text(); }

    // A time-out: the step's own, or the total's once it is spent.
    TransportError timeout(std::string step) const {
        if (total_bound) {
            step = fmt::format("the exchange took longer than {}",
                               http_client_wire::duration_text(timeouts.total.value()));
        }
        return {TransportError::Kind::TimedOut, std::move(step), url};
    }

    // Reads the next piece of the body into `chunk`; 0 bytes once it has ended.
    Result<std::size_t> read_some();

    // The failure of every step after the interrupt check ended the exchange.
    TransportError interrupted_error() const { return error("the exchange was interrupted"); }
};

namespace http_client_wire {

// Sets up TLS over the connected `im.stream` for `target` and shakes hands
// within the connect time-out; on success `im.transport` is the TLS layer.
// `where` is "host:port" for error texts.
Result<void, TransportError> start_tls(Response::Impl& im, const Target& target,
                                       const std::string& where);

}  // namespace http_client_wire
}  // namespace kyv::net
