// Internal to the HTTP client and the server's session (it carries Beast): an
// HTTP parser fed from a read buffer. What one read brought beyond what the
// parser needed so far (a body that came with its head, the next pieces of a
// chunked message) is parsed from the buffer at once, without another
// read. Once the parser has seen every buffered byte and waits for more, the
// next read adds to the buffer before the parser sees it again: the parser
// keeps how far it has looked and must never be handed the same bytes
// without more (a chunk's size line or the last chunk split over two reads
// would trip its assertions), which Beast's own HTTP reads, beginning with
// the buffered bytes, cannot know once they were parsed outside them.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <utility>

namespace kyv::net::http_feed {

namespace beast = boost::beast;

// What Feed::put asks when it is not told to stop early.
struct Never {
    constexpr bool operator()() const { return false; }
};

// Puts what a read buffer holds into one parser after another, and keeps
// what the last put said of it. A parser that answered need_more has looked
// at every byte it left in the buffer: it is given them again only with
// more. In a chunked body, with at least five besides: Beast's parser,
// meeting a last chunk's line again, asserts that it has that many (the
// shortest end of a chunked body, "0\r\n\r\n"), and the body cannot end
// before they came, since a chunk's line stays in the buffer until the
// parser has read it whole.
class Feed {
  public:
    // Puts what `buffer` holds into `parser`, dropping from `buffer` what it
    // used, until the parser is done, fails, stops taking bytes, or `enough`
    // (asked after each put) says so. Returns the last put's error: none,
    // need_more (the parser has seen every byte left in `buffer`, or is not
    // to see them again yet: only read_more may come next), need_buffer (a
    // buffer body is full), or a failure.
    template <class Parser, class DynamicBuffer, class Enough = Never>
    beast::error_code put(Parser& parser, DynamicBuffer& buffer, Enough enough = {}) {
        if (!ready(parser, buffer.size())) return beast::http::error::need_more;
        beast::error_code ec;
        while (buffer.size() > 0 && !parser.is_done()) {
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            asked_more_than_ = ec == beast::http::error::need_more ? buffer.size() : 0;
            if (ec || used == 0 || enough()) break;
        }
        return ec;
    }

  private:
    static constexpr std::size_t kShortestChunkedEnd = 5;

    template <class Parser>
    bool ready(const Parser& parser, std::size_t buffered) const {
        if (asked_more_than_ == 0) return true;
        if (buffered <= asked_more_than_) return false;
        return !(parser.is_header_done() && parser.chunked()) || buffered >= kShortestChunkedEnd;
    }

    // The bytes the last put left when the parser asked for more; 0 when it
    // did not.
    std::size_t asked_more_than_ = 0;
};

// A read of `n` bytes into what `buffer` prepared, which ended with `ec`:
// adds them to `buffer`. The end of the stream ends the message, as Beast's
// reads end it: the error is then what the parser says to that (put_eof), or
// end_of_stream when nothing of it came.
template <class DynamicBuffer, class Parser>
beast::error_code took(DynamicBuffer& buffer, Parser& parser, beast::error_code ec, std::size_t n) {
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
        ec = {};
        if (parser.got_some())
            parser.put_eof(ec);
        else
            ec = beast::http::error::end_of_stream;
    }
    return ec;
}

// Reads what `stream` brings next (up to `most` bytes) onto the end of
// `buffer`, then calls `done(ec)` with took's error.
template <class Stream, class DynamicBuffer, class Parser, class Done>
void read_more(Stream& stream, DynamicBuffer& buffer, Parser& parser, std::size_t most, Done done) {
    stream.async_read_some(
        buffer.prepare(beast::read_size(buffer, most)),
        [&buffer, &parser, done = std::move(done)](beast::error_code ec, std::size_t n) mutable {
            std::move(done)(took(buffer, parser, ec, n));
        });
}

}  // namespace kyv::net::http_feed
