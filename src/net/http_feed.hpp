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

// What put_buffered asks when it is not told to stop early.
struct Never {
    constexpr bool operator()() const { return false; }
};

// Puts what `buffer` holds into `parser`, dropping from `buffer` what it
// used, until the parser is done, fails, stops taking bytes, or `enough`
// (asked after each put) says so. Returns the last put's error: none,
// need_more (the parser has seen every byte left in `buffer`: only
// read_more may come next), need_buffer (a buffer body is full), or a
// failure.
template <class Parser, class DynamicBuffer, class Enough = Never>
beast::error_code put_buffered(Parser& parser, DynamicBuffer& buffer, Enough enough = {}) {
    beast::error_code ec;
    while (buffer.size() > 0 && !parser.is_done()) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec || used == 0 || enough()) break;
    }
    return ec;
}

// Reads what `stream` brings next (up to `most` bytes) onto the end of
// `buffer`, then calls `done(ec)`. The end of the stream ends the message,
// as Beast's reads end it: `ec` is then what the parser says to that
// (put_eof), or end_of_stream when nothing of it came.
template <class Stream, class DynamicBuffer, class Parser, class Done>
void read_more(Stream& stream, DynamicBuffer& buffer, Parser& parser, std::size_t most,
               Done done) {
    stream.async_read_some(
        buffer.prepare(beast::read_size(buffer, most)),
        [&buffer, &parser, done = std::move(done)](beast::error_code ec, std::size_t n) mutable {
            buffer.commit(n);
            if (ec == boost::asio::error::eof) {
                ec = {};
                if (parser.got_some())
                    parser.put_eof(ec);
                else
                    ec = beast::http::error::end_of_stream;
            }
            std::move(done)(ec);
        });
}

}  // namespace kyv::net::http_feed
