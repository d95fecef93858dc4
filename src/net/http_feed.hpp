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

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace kyv::net::http_feed {

namespace beast = boost::beast;

// What Feed::put asks when it is not told to stop early.
struct Never {
    constexpr bool operator()() const { return false; }
};

// Puts what a read buffer holds into one parser after another, and keeps
// what the last put said of it. A parser that answered need_more is given
// the bytes it left in the buffer again only with more (it keeps how far it
// looked). The last chunk's line of an empty chunked body, "0\r\n" alone,
// only with two more: Beast's parser, meeting that line again, asserts that
// it has five bytes (the shortest end of a chunked body, "0\r\n\r\n"), and
// four such bytes end no body either way. After a chunk the line comes
// behind that chunk's line break, which stays in the buffer with it until
// the parser has read the line whole, so it is never alone there. Any other
// bytes are given again with the first more: what breaks a chunked body
// just before the end of the stream is found however its bytes came.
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
        if (!ready(parser, buffer)) return beast::http::error::need_more;
        beast::error_code ec;
        while (buffer.size() > 0 && !parser.is_done()) {
            const bool in_body = parser.is_header_done();
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            body_begun_ = body_begun_ || (in_body && used > 0);
            asked_more_than_ = ec == beast::http::error::need_more ? buffer.size() : 0;
            if (ec || used == 0 || enough()) break;
        }
        return ec;
    }

    // Puts the head that `buffer` holds (from its first byte, in one
    // contiguous block) into `parser` once it can be judged whole: when its
    // end, a blank line, came within `limit` bytes, or nothing more will come
    // (`ended`). Until then the parser sees none of it. Returns none once the
    // head is parsed, need_more while more of it may come (only read_more may
    // come next), header_limit once `limit` bytes came without its end,
    // partial_message or end_of_stream when the stream `ended` before its end
    // (with bytes of it or without), else the parser's failure. Beast's
    // parser, once it asked for more of a head, looks only for the head's end
    // until its limit, which it measures on what each put brings: a head put
    // as it came would be judged by how it was cut. A head whose end came is
    // put alone, in one put: the bytes after its end are the next message's.
    // One that the parser still finds unfinished (it ends inside a part read
    // at a fixed width, such as the version) is malformed, bad_line_ending;
    // given more, the parser would read the next message as the rest of it.
    template <class Parser, class DynamicBuffer>
    beast::error_code put_head(Parser& parser, DynamicBuffer& buffer, std::size_t limit,
                               bool ended) {
        if (head_bytes_ == 0) {
            const auto data = buffer.data();
            const std::string_view bytes(static_cast<const char*>(data.data()),
                                         std::min(data.size(), limit));
            constexpr std::string_view kEnd = "\r\n\r\n";
            const std::size_t overlap = kEnd.size() - 1;
            const std::size_t from = head_searched_ > overlap ? head_searched_ - overlap : 0;
            const std::size_t end = bytes.find(kEnd, from);
            head_searched_ = bytes.size();
            if (end != std::string_view::npos) {
                head_bytes_ = end + kEnd.size();
            } else {
                if (bytes.size() == limit) return beast::http::error::header_limit;
                if (!ended) return beast::http::error::need_more;
            }
        }
        if (head_bytes_ != 0) {
            beast::error_code ec;
            const auto data = buffer.data();
            buffer.consume(parser.put(boost::asio::const_buffer(data.data(), head_bytes_), ec));
            if (parser.is_header_done()) return {};
            return ec && ec != beast::http::error::need_more ? ec
                                                             : beast::http::error::bad_line_ending;
        }
        const beast::error_code ec =
            put(parser, buffer, [&parser] { return parser.is_header_done(); });
        if (parser.is_header_done()) return {};
        if (ec && ec != beast::http::error::need_more) return ec;
        return parser.got_some() ? beast::http::error::partial_message
                                 : beast::http::error::end_of_stream;
    }

  private:
    static constexpr std::size_t kShortestChunkedEnd = 5;

    template <class Parser, class DynamicBuffer>
    bool ready(const Parser& parser, const DynamicBuffer& buffer) const {
        constexpr std::string_view kLastChunkLine = "0\r\n";
        if (asked_more_than_ == 0) return true;
        if (buffer.size() <= asked_more_than_) return false;
        if (asked_more_than_ != kLastChunkLine.size() || buffer.size() >= kShortestChunkedEnd ||
            body_begun_ || !parser.is_header_done() || !parser.chunked())
            return true;
        std::array<char, kLastChunkLine.size()> line{};
        boost::asio::buffer_copy(boost::asio::buffer(line), buffer.data());
        return std::string_view(line.data(), line.size()) != kLastChunkLine;
    }

    // The bytes the last put left when the parser asked for more; 0 when it
    // did not.
    std::size_t asked_more_than_ = 0;
    // Whether the parser took bytes of the body.
    bool body_begun_ = false;
    // Of the head under way (put_head): how many bytes it is, once its end
    // came (0 before), and how many of its bytes were searched for that end.
    std::size_t head_bytes_ = 0;
    std::size_t head_searched_ = 0;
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
