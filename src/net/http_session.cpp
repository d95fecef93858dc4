// The server core's HTTP session: its start, on a freshly accepted plain
// connection or on a TLS one whose handshake is done (the session itself is
// in http_session.hpp), and the same reading of one request from bytes in
// memory.
#include "net/http_session.hpp"

namespace kyv::net::detail {

void start_http_session(HttpServer::Impl& server, tcp::socket socket) {
    auto session = std::make_shared<HttpSession>(
        server, tcp_byte_stream(beast::tcp_stream(std::move(socket))), Clock::now());
    session->start(server.track(session));
}

void start_http_session(HttpServer::Impl& server, ByteStream&& stream,
                        Clock::time_point accepted_at, std::uint64_t id) {
    auto session = std::make_shared<HttpSession>(server, std::move(stream), accepted_at);
    server.retrack(id, session);
    session->start(id);
}

}  // namespace kyv::net::detail

namespace kyv::net {

Result<ReadRequest, int> read_request(std::string_view bytes, const HttpServerOptions& options,
                                      const std::function<HeadVerdict(const HttpRequest&)>& head) {
    namespace beast = detail::beast;
    namespace http = beast::http;
    http::request_parser<http::string_body> parser;
    detail::http_session::limit_parser(parser, options);
    // Feeds bytes until `done`; false when they end first or the parser fails.
    int status = 0;
    auto feed = [&](auto done) {
        while (!done()) {
            beast::error_code ec;
            const std::size_t used = parser.put(detail::asio::buffer(bytes.data(), bytes.size()), ec);
            bytes.remove_prefix(used);
            if (ec == http::error::need_more && used > 0) continue;
            if (ec == http::error::need_more || (!ec && used == 0)) return false;
            if (ec) {
                status = detail::http_session::unreadable_status(ec);
                return false;
            }
        }
        return true;
    };
    if (!feed([&] { return parser.is_header_done(); })) return std::unexpected(status);
    ReadRequest read{detail::http_session::to_request(parser.get()), {}};
    read.verdict = head(read.request);
    if (read.verdict.kind != HeadVerdict::Kind::ReadBody) return read;
    if (read.verdict.body_limit) parser.body_limit(*read.verdict.body_limit);
    if (!feed([&] { return parser.is_done(); })) return std::unexpected(status);
    read.request.body = std::move(parser.get().body());
    return read;
}

}  // namespace kyv::net
