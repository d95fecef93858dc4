// Plain HTTP for the HTTP client: the request and the reply travel straight
// over the exchange's TCP stream.
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "net/http_client_wire.hpp"

namespace kyv::net::wire {
namespace {

class PlainChannel final : public Channel {
  public:
    explicit PlainChannel(beast::tcp_stream& stream) : stream_(stream) {}

    void write(RequestMessage& request, StepDone done) override {
        http::async_write(stream_, request, done);
    }
    void read_header(beast::flat_buffer& buffer, ReplyParser& parser, StepDone done) override {
        http::async_read_header(stream_, buffer, parser, done);
    }
    void read_some(beast::flat_buffer& buffer, ReplyParser& parser, StepDone done) override {
        http::async_read_some(stream_, buffer, parser, done);
    }

  private:
    beast::tcp_stream& stream_;
};

}  // namespace

std::unique_ptr<Channel> plain_channel(beast::tcp_stream& stream) {
    return std::make_unique<PlainChannel>(stream);
}

}  // namespace kyv::net::wire
