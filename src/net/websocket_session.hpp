// Internal to the server core: the WebSocket session, over the connection's
// ByteStream (plain TCP or TLS, byte_stream.hpp). An upgraded connection
// writes the frames sent to it (text messages and pings) in the order they
// were sent and hands every message read to the handlers the head verdict
// named (http_server.hpp says what each does). Until it is admitted it lives
// at most to the end of its unadmitted lifetime and reads messages of up to
// max_ws_message_bytes; once admitted, of up to max_admitted_ws_message_bytes.
//
// Frames. A frame is written by the thread that sends it, straight to a plain
// TCP socket, when nothing waits to be written before it and the socket takes
// it whole at once (like an HTTP answer, http_server_core.hpp): a relayed
// event so costs its sender one system call and no hand-over to the server's
// thread. Otherwise what the socket did not take joins the backlog (a shared
// message's rest by its owner, without a copy), which the server's thread
// writes (flush) in as few writes as it can, everything that joined meanwhile
// included; Beast's own writes (pongs, close frames) join the same backlog
// through the WriteGate, so every byte leaves in one order. A frame that
// would take the backlog over max_queued_ws_bytes, or is larger than that,
// is dropped with every later one, and the connection ends as
// ws_behind_close says (fell_behind); a backlog that grew large gives its
// memory back to the system once written.
//
// Included by websocket_session.cpp (the session's start and its frames) and
// websocket_session_io.cpp (its handshake, reads and writes) only.
#pragma once

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "net/byte_stream.hpp"
#include "net/http_server_core.hpp"

namespace kyv::net::detail {

namespace websocket_session {

namespace http = beast::http;
namespace websocket = beast::websocket;
using Impl = HttpServer::Impl;

class WebSocketSession;

// The layer in front of a WebSocket's stream through which Beast writes (the
// handshake's answer, pongs, close frames): its bytes join the session's
// backlog behind every frame sent before them and are reported written at
// once; the session's flush writes the backlog through the layer below. The
// closing handshake's teardown waits until the backlog is written.
class WriteGate final : public ByteStream::Layer {
  public:
    WriteGate(std::unique_ptr<ByteStream::Layer> inner, WebSocketSession& session)
        : inner_(std::move(inner)), session_(session) {}

    ByteStream::Layer& inner() { return *inner_; }

    beast::tcp_stream& tcp() override { return inner_->tcp(); }
    void read_some(ByteStream::ReadBuffers buffers, ByteStream::IoHandler handler) override {
        inner_->read_some(buffers, std::move(handler));
    }
    void write_some(ByteStream::WriteBuffers buffers, ByteStream::IoHandler handler) override;
    void teardown(beast::role_type role, ByteStream::DoneHandler handler) override;

  private:
    std::unique_ptr<ByteStream::Layer> inner_;
    WebSocketSession& session_;
};

// What waits to be written, in order: runs of bytes of its own, and the
// rest of shared messages (their owners held, not their bytes copied). A run
// written whole is let go at once; an emptied backlog keeps its first own run's
// buffer for the next frames.
class Backlog {
  public:
    void append(std::string_view bytes);
    // `text` from its byte `from` on: held by its owner, else copied.
    void append(const SharedText& text, std::size_t from);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Bytes of its own it holds room for.
    std::size_t capacity() const;
    // The first bytes not yet written, as many buffers as one write gathers.
    ByteStream::WriteBuffers front() const;
    // The first `n` bytes are written.
    void consume(std::size_t n);
    // Lets go of everything but the first own run's buffer.
    void clear();

  private:
    struct Run {
        std::string bytes;
        SharedText shared;  // in place of bytes when it has an owner

        SharedText text() const { return shared.owner ? shared : SharedText::lent(bytes); }
    };
    std::vector<Run> runs_;
    std::size_t first_ = 0;   // runs before it are written
    std::size_t offset_ = 0;  // bytes of runs_[first_] written
    std::size_t size_ = 0;    // bytes not yet written
};

// The head of one unmasked frame (FIN set) of `opcode` carrying `length`
// bytes, as a server sends it.
struct FrameHead {
    std::array<char, 10> bytes{};
    std::size_t size = 0;

    FrameHead(unsigned char opcode, std::size_t length);
    std::string_view view() const { return {bytes.data(), size}; }
};

class WebSocketSession final : public Connection,
                               public WebSocket,
                               public std::enable_shared_from_this<WebSocketSession> {
  public:
    WebSocketSession(Impl& server, Upgraded upgraded, ByteStream&& stream,
                     WebSocketHandlers handlers)
        : server_(server),
          upgraded_(upgraded),
          ws_(std::move(stream)),
          lifetime_(server.io),
          handlers_(std::move(handlers)),
          fd_(upgraded.fd) {
        ws_.next_layer().wrap_layer([this](std::unique_ptr<ByteStream::Layer> inner) {
            auto gate = std::make_unique<WriteGate>(std::move(inner), *this);
            gate_ = gate.get();
            return std::unique_ptr<ByteStream::Layer>(std::move(gate));
        });
    }

    // Answers the upgrade request `req` with the handshake's response, then
    // reads (websocket_session_io.cpp).
    void run(BeastRequest req, std::string subprotocol);

    void shut() override {
        lifetime_.cancel();
        {
            std::lock_guard lock(mutex_);
            taking_ = false;
            fd_ = -1;
        }
        shut_stream(ws_.next_layer());
        if (teardown_) std::exchange(teardown_, nullptr)(asio::error::operation_aborted);
    }
    void turn_away() override { close_now(); }

    using WebSocket::send_text;
    void send_text(const SharedText& message) override {
        send_frame(FrameHead(kTextOpcode, message.size()), message);
    }
    void send_ping() override { send_frame(FrameHead(kPingOpcode, 0), {}); }
    void close() override {
        {
            std::lock_guard lock(mutex_);
            taking_ = false;
        }
        on_thread([](WebSocketSession& self) { self.close_now(); });
    }
    void end(bool close_frame) override {
        {
            std::lock_guard lock(mutex_);
            taking_ = false;  // later sends are dropped
        }
        // Holds the session until the end is under way: its owner may let
        // go of it at once, with no read in flight to keep it.
        server_.mailbox->post([self = this->shared_from_this(), close_frame] {
            if (self->ending_ != Ending::None) return;
            self->ending_ = close_frame ? Ending::CloseFrame : Ending::Drop;
            if (self->idle()) self->finish();
        });
    }
    void admit() override {
        on_thread([](WebSocketSession& self) {
            if (self.upgraded_.admitted) return;
            self.upgraded_.admitted = true;
            self.lifetime_.cancel();
            self.server_.admit(self.upgraded_.id);
            self.ws_.read_message_max(self.message_limit());
        });
    }
    void read_next() override {
        on_thread([](WebSocketSession& self) {
            if (self.waiting_) {
                self.waiting_ = false;
                self.read();
            }
        });
    }
    std::uint64_t id() const override { return upgraded_.id; }

  private:
    friend class WriteGate;

    static constexpr unsigned char kTextOpcode = 0x1;
    static constexpr unsigned char kPingOpcode = 0x9;
    static constexpr unsigned char kCloseOpcode = 0x8;
    // A backlog that grew past this gives its memory back once written.
    static constexpr std::size_t kKeptBacklogBytes = 256 * 1024;

    enum class Ending { None, CloseFrame, Drop };

    std::size_t message_limit() const {
        const auto& o = server_.options;
        if (upgraded_.admitted && o.max_admitted_ws_message_bytes != 0)
            return o.max_admitted_ws_message_bytes;
        return o.max_ws_message_bytes;
    }

    // Runs `f` on the server's thread while the session lives.
    template <class F>
    void on_thread(F f) {
        server_.mailbox->post([weak = this->weak_from_this(), f = std::move(f)]() mutable {
            if (auto self = weak.lock()) f(*self);
        });
    }

    // One frame from any thread: straight to the socket when nothing waits
    // to be written before it, else behind the backlog (websocket_session.cpp).
    void send_frame(FrameHead head, const SharedText& payload);
    // Beast's own bytes (WriteGate), behind the backlog.
    void take_from_beast(const ByteStream::WriteBuffers& buffers);
    // Guarded by mutex_: a flush is posted unless one is under way.
    void start_flush();

    // On the server's thread: closes the connection at once (shut). With a
    // read pending, its failure ends the session; a paced session between
    // messages has none, and so ends now: its owner hears `closed` as soon
    // as the socket is gone, whatever waits to be written.
    void close_now() {
        shut();
        if (!waiting_) return;
        waiting_ = false;
        ended();
    }

    // Nothing is left to write, nor a flush on its way.
    bool idle();
    // On the server's thread, after a frame was dropped for want of room:
    // closes the connection at once, or ends it with the close frame of
    // ws_behind_close once the backlog is written. A peer that reads nothing
    // of it for idle_timeout is closed without it.
    void fell_behind();
    // A peer that fell behind took some of the backlog: its idle_timeout
    // starts again (bounded by the unadmitted lifetime).
    void still_reading();

    // The asynchronous reads and writes, the costly part to compile, are
    // defined in websocket_session_io.cpp.
    void read();
    void flush();  // writes the backlog, then whatever joined it meanwhile
    void write_out();
    // The backlog is written (or its writing failed with `ec`): gives memory
    // back after a large one and goes on with what waited for it.
    void after_backlog(beast::error_code ec);
    void finish();  // everything sent is written: the end that end() asked for

    void ended() {
        lifetime_.cancel();
        over();
    }
    // The WebSocket is over for its owner, who hears `closed` once: it ended,
    // or Beast is done with it (the close frames exchanged, or a failure
    // answered with Kyv's close frame) and closes the stream under it, which
    // may wait for a peer that answers nothing (WriteGate::teardown).
    void over() {
        {
            std::lock_guard lock(mutex_);
            taking_ = false;
        }
        if (!open_) return;
        open_ = false;
        if (handlers_.closed) handlers_.closed(this->shared_from_this());
    }

    // The first message was read, or this side spoke first: a close frame is
    // no longer Beast's answer to an unreadable first message.
    void disarm_first_reply() {
        std::lock_guard lock(mutex_);
        first_reply_.clear();
    }

    Impl& server_;
    Upgraded upgraded_;
    websocket::stream<ByteStream, /*deflateSupported=*/false> ws_;
    asio::steady_timer lifetime_;  // the end of the unadmitted lifetime
    WebSocketHandlers handlers_;
    beast::flat_buffer buffer_;
    WriteGate* gate_ = nullptr;  // in ws_'s stream
    bool open_ = false;
    bool waiting_ = false;  // paced: a message was handed on, no read is pending
    Ending ending_ = Ending::None;
    websocket::close_reason ending_reason_;  // the close frame's (CloseFrame)
    bool finishing_ = false;
    bool behind_ = false;  // ending for falling behind (fell_behind)
    // The closing handshake's teardown, waiting for the backlog (WriteGate).
    std::move_only_function<void(beast::error_code)> teardown_;
    Backlog out_;  // the part of the backlog the server's thread writes

    // What sending threads share with the session (see the file head).
    std::mutex mutex_;
    int fd_ = -1;              // guarded: the plain TCP socket while open; -1 for TLS
    bool taking_ = false;      // guarded: sends are taken (open, neither ended nor closed)
    bool flushing_ = false;    // guarded: a flush is posted or under way
    Backlog backlog_;          // guarded: whole frames (and Beast's bytes) not yet written
    std::size_t writing_ = 0;  // guarded: the bytes of out_ not yet written
    std::string first_reply_;  // guarded: the armed reply before a close frame (a frame)
};

}  // namespace websocket_session

}  // namespace kyv::net::detail
