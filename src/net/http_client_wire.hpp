// Private to the HTTP client (src/net/http_client*.cpp); it carries Beast and
// Asio, so no public header includes it.
//
// The state of one exchange (Response::Impl) and the wire its messages travel
// on (Channel): the plain TCP stream (http_client_plain.cpp) or TLS over it
// (http_client_tls.cpp). Beast's message code is compiled once per kind of
// stream, each in its own unit; http_client.cpp drives the exchange through
// the Channel and never sees a stream type beyond TCP.
//
// Each call runs its own io_context: every step is started as an asynchronous
// operation with the stream's expiry set, and the context is run until that
// step's handler has been called, which is how Beast bounds a wait (an expired
// stream is closed and the step fails with `beast::error::timeout`).
#pragma once

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/http_client.hpp"

namespace kyv::net::wire {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using RequestMessage = http::request<http::string_body>;
using ReplyParser = http::response_parser<http::buffer_body>;

// The completion handler of every step: records the step's error.
struct StepDone {
    beast::error_code* result;
    void operator()(beast::error_code ec, std::size_t = 0) const { *result = ec; }
};

// Starts the three message steps of an exchange on one kind of stream; each
// hands its result to `done` once the io_context runs.
class Channel {
  public:
    virtual ~Channel() = default;
    virtual void write(RequestMessage& request, StepDone done) = 0;
    virtual void read_header(beast::flat_buffer& buffer, ReplyParser& parser, StepDone done) = 0;
    virtual void read_some(beast::flat_buffer& buffer, ReplyParser& parser, StepDone done) = 0;
};

// The channel straight over the TCP stream.
std::unique_ptr<Channel> plain_channel(beast::tcp_stream& stream);

// "4 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace kyv::net::wire

namespace kyv::net {

struct Response::Impl {
    wire::asio::io_context ioc;
    wire::beast::tcp_stream stream{ioc};
    // Over `stream` (and owning the TLS layer for HTTPS), so declared after it.
    std::unique_ptr<wire::Channel> channel;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // of Timeouts::total
    bool total_bound = false;  // the last wait was cut to what was left of the total
    bool interrupted = false;  // the interrupt check ended a step; the connection is closed
    wire::beast::flat_buffer buffer;
    wire::ReplyParser parser;
    Timeouts timeouts;
    Limits limits;
    std::string url;
    std::array<char, kReadBufferBytes> chunk{};
    std::string pending;         // body bytes read but not yet handed out by read_line
    std::size_t line_start = 0;  // where the next line begins in `pending`

    // Starts `start(done)` with the stream's expiry at `limit` (cut to what
    // is left of the total time-out) and runs the context until `done` ran;
    // returns its error. Nothing starts once the total is spent or the
    // exchange was interrupted. While the step waits, the interrupt check is
    // asked every kInterruptPoll; when it says so, the connection is closed,
    // which ends the step (with `interrupted` set).
    template <class Start>
    wire::beast::error_code run(std::chrono::milliseconds limit, Start start) {
        if (interrupted || (timeouts.interrupt && timeouts.interrupt())) return interrupt_now();
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            total_bound = left <= limit;
            if (left.count() <= 0) return wire::beast::error::timeout;
            limit = std::min(limit, left);
        }
        wire::beast::error_code result = wire::asio::error::would_block;
        stream.expires_after(limit);
        start(wire::StepDone{&result});
        ioc.restart();
        if (!timeouts.interrupt) {
            ioc.run();
            return result;
        }
        for (;;) {
            ioc.run_for(kInterruptPoll);
            if (result != wire::asio::error::would_block) return result;
            if (timeouts.interrupt()) {
                interrupt_now();
                ioc.run();  // the step's handler, with operation_aborted
                return wire::asio::error::interrupted;
            }
        }
    }

    // Closes the connection for good; the error every interrupted step gives.
    wire::beast::error_code interrupt_now() {
        interrupted = true;
        wire::beast::error_code ignored;
        stream.socket().shutdown(wire::asio::socket_base::shutdown_both, ignored);
        stream.close();
        return wire::asio::error::interrupted;
    }

    TransportError error(std::string what) const {
        return {TransportError::Kind::Failed, std::move(what), url};
    }
    std::string failure(std::string what) const { return error(std::move(what)).text(); }

    // A time-out: the step's own, or the total's once it is spent.
    TransportError timeout(std::string step) const {
        if (total_bound) {
            step = fmt::format("the exchange took longer than {}",
                               wire::duration_text(timeouts.total.value()));
        }
        return {TransportError::Kind::TimedOut, std::move(step), url};
    }

    // Reads the next piece of the body into `chunk`; 0 bytes once it has ended.
    Result<std::size_t> read_some();

    // The failure of every step after the interrupt check ended the exchange.
    TransportError interrupted_error() const { return error("the exchange was interrupted"); }
};

namespace wire {

// Sets up TLS over the connected `im.stream` for `target` and shakes hands
// within the connect time-out; on success `im.channel` is the TLS channel.
// `where` is "host:port" for error texts.
Result<void, TransportError> start_tls(Response::Impl& im, const Target& target,
                                       const std::string& where);

}  // namespace wire
}  // namespace kyv::net
