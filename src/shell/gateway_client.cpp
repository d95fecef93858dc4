// The gateway's clients: a command call over the shared HTTP client, and the
// event subscription on a Beast WebSocket.
#include "shell/gateway_client.hpp"

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace kyv::shell {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

net::Target gateway_target(const GatewayInfo& info) {
    net::Target target;
    target.host = "127.0.0.1";
    target.port = info.port;
    target.addresses = {"127.0.0.1"};
    return target;
}

bool valid_command_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace

Result<CallOutcome> call_command(const GatewayInfo& info, std::string_view command,
                                 std::string_view args_json,
                                 std::chrono::milliseconds reply_timeout) {
    if (!valid_command_name(command))
        return fail(fmt::format("\"{}\" is not a command name", command));
    net::Request request;
    request.method = "POST";
    request.path = fmt::format("/invoke/{}", command);
    request.headers = {{"Authorization", "Bearer " + info.token},
                       {"Content-Type", "application/json"}};
    request.body = args_json.empty() ? std::string("{}") : std::string(args_json);
    net::Timeouts timeouts{std::chrono::seconds(5), reply_timeout, reply_timeout};
    auto response = TRY(net::send(gateway_target(info), request, timeouts));
    const std::string body = TRY(response.read_body());
    if (response.status() == 200) return CallOutcome{true, body, {}};
    const auto rejection = nlohmann::json::parse(body, nullptr, false);
    if (response.status() >= 400 && response.status() < 500 && rejection.is_string())
        return CallOutcome{false, {}, rejection.get<std::string>()};
    return fail(fmt::format("the gateway answered with status {}: {}", response.status(), body));
}

Result<void> follow_events(const GatewayInfo& info,
                           const std::function<bool(const std::string&)>& on_event,
                           const std::function<void()>& on_subscribed) {
    try {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), info.port));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.set_option(websocket::stream_base::decorator([&info](websocket::request_type& req) {
            req.set(
                beast::http::field::sec_websocket_protocol,
                fmt::format("{}, {}{}", EVENTS_SUBPROTOCOL, TOKEN_SUBPROTOCOL_PREFIX, info.token));
        }));
        ws.handshake(fmt::format("127.0.0.1:{}", info.port), "/events");
        if (on_subscribed) on_subscribed();
        beast::flat_buffer buffer;
        for (;;) {
            beast::error_code ec;
            ws.read(buffer, ec);
            if (ec == websocket::error::closed || ec == asio::error::eof) return {};
            if (ec) return fail(fmt::format("the event connection failed: {}", ec.message()));
            const std::string message = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (!on_event(message)) {
                ws.close(websocket::close_code::normal, ec);
                return {};
            }
        }
    } catch (const beast::system_error& e) {
        return fail(
            fmt::format("could not follow the events of the running Kyv: {}", e.code().message()));
    }
}

}  // namespace kyv::shell
