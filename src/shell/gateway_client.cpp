// The gateway's clients: a command call over the shared HTTP client, and the
// event subscription on the shared WebSocket client.
#include "shell/gateway_client.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace kyv::shell {

namespace {

// Only the port comes from `info`. The host is fixed to IPv4 loopback, so the token sent with each
// request stays on this machine.
net::Target gateway_target(const GatewayInfo& info) {
    net::Target target;
    target.host = "127.0.0.1";
    target.port = info.port;
    target.addresses = {"127.0.0.1"};
    return target;
}

// How long the event subscription's connect and upgrade may take each, and
// how long one wait for an event lasts before it is simply waited again.
constexpr std::chrono::seconds kEventsStepLimit{5};
constexpr std::chrono::hours kEventWait{1};

// The name goes into the request path unescaped, so just ASCII letters, digits, `_` and `-` pass.
// A `/`, `?` or space would change which path is asked for.
bool valid_command_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace

// Maps the header to whole seconds: "120" gives 120 s, "0" gives no wait, and "-5" or a date gives
// 1 s.
std::chrono::seconds busy_wait_asked(const std::optional<std::string>& retry_after) {
    constexpr std::chrono::seconds kUnsaid{1};
    constexpr std::chrono::seconds kLongest = std::chrono::hours(24);
    if (!retry_after) return kUnsaid;
    const std::string_view value = text::trim(*retry_after);
    // `all_of` is true for an empty range, so a blank header needs its own test to count as
    // unsaid.
    if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
        return kUnsaid;
    // Digits too many for the type are a wait longer than any other.
    const auto seconds = text::parse_digits<std::uint32_t>(value);
    // A number that does not fit 32 bits and one of 86400 or more both end as one day.
    return seconds && *seconds < kLongest.count() ? std::chrono::seconds(*seconds) : kLongest;
}

// The caller keeps the tally: it passes the waits already made and their sum, and adds the
// returned wait to both before asking again.
std::optional<std::chrono::seconds> next_busy_wait(std::chrono::seconds asked, int waits,
                                                   std::chrono::seconds waited) {
    const std::chrono::seconds wait = std::clamp(asked, std::chrono::seconds(0), kLongestBusyWait);
    // The count and the budget each stop the retries. Waits of 1 s end after four by the count. An
    // answer asking for 60 s is cut to 3 s, so after three such waits 9 + 3 exceeds 10 and there
    // is no fourth. A sum of exactly 10 is still allowed.
    if (waits >= kBusyRetries || waited + wait > kBusyWaitBudget) return std::nullopt;
    return wait;
}

// Makes one attempt and leaves any retrying to the caller, who can pass `busy_wait` on to
// next_busy_wait. The arguments are sent as given, without a check that they are JSON.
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
    // The first limit stays at 5 s however long the caller is ready to wait for the reply, which
    // sets the other two.
    net::Timeouts timeouts{std::chrono::seconds(5), reply_timeout, reply_timeout};
    auto response = TRY(net::send(gateway_target(info), request, timeouts));
    const std::string body = TRY(response.read_body());
    if (response.status() == 200) return CallOutcome{.resolved = true, .reply = body};
    // Parsing without exceptions turns a body that is not JSON into a discarded value. That is no
    // string, so such an answer falls through to the failure at the end.
    const auto rejection = nlohmann::json::parse(body, nullptr, false);
    if (response.status() >= 400 && response.status() < 500 && rejection.is_string())
        return CallOutcome{.rejection = rejection.get<std::string>()};
    // A 503 counts as busy only with a JSON string as its body; any other 503 is a failure and
    // carries no wait.
    if (response.status() == 503 && rejection.is_string())
        return CallOutcome{.rejection = rejection.get<std::string>(),
                           .busy_wait = busy_wait_asked(response.header("Retry-After"))};
    return fail(fmt::format("the gateway answered with status {}: {}", response.status(), body));
}

namespace {

// A subscription to the events of the gateway `info` describes: connected and
// upgraded, each within kEventsStepLimit; the error says why not.
Result<net::WebSocketClient> subscribe(const GatewayInfo& info) {
    // Both steps share this wording. A timeout is reported with the limit in milliseconds, 5000,
    // in place of the client's own message.
    const auto cannot_follow = [](const net::WebSocketFailure& failure) {
        return fail(
            fmt::format("could not follow the events of the running Kyv: {}",
                        failure.kind == net::WebSocketFailure::Kind::TimedOut
                            ? fmt::format("no answer within {} ms",
                                          std::chrono::milliseconds(kEventsStepLimit).count())
                            : failure.message));
    };
    // The optional lets the client be built inside the try block and outlive it, so an exception
    // from its construction becomes an ordinary error result.
    std::optional<net::WebSocketClient> client;
    try {
        client.emplace(net::WebSocketClient::plain(kMaxEventMessageBytes));
    } catch (const std::exception& e) {
        return fail(fmt::format("could not follow the events of the running Kyv: {}", e.what()));
    }
    net::WebSocketClient& ws = *client;
    if (auto connected = ws.connect("127.0.0.1", info.port, kEventsStepLimit); !connected)
        return cannot_follow(connected.error());
    // The token travels as the second entry of the subprotocol list here, where call_command puts
    // it into an Authorization header.
    const std::vector<std::pair<std::string, std::string>> protocol{
        {"Sec-WebSocket-Protocol",
         fmt::format("{}, {}{}", kEventsSubprotocol, kTokenSubprotocolPrefix, info.token)}};
    if (auto upgraded = ws.upgrade(fmt::format("127.0.0.1:{}", info.port), "/events",
                                   kEventsStepLimit, protocol);
        !upgraded)
        return cannot_follow(upgraded.error());
    // `ws` is a reference into the optional, so without the explicit move the return would ask for
    // a copy.
    return std::move(ws);
}

}  // namespace

// Makes a real subscription and drops it again. Any failure, a timeout included, counts as no.
bool takes_subscriptions(const GatewayInfo& info) {
    auto ws = subscribe(info);
    if (!ws) return false;
    ws->close(kEventsStepLimit, 1000);  // a normal closure
    return true;
}

// Blocks the calling thread until the subscription ends. Both callbacks run on that thread, so a
// slow `on_event` delays the next read.
Result<EventsEnd> follow_events(const GatewayInfo& info,
                                const std::function<bool(const std::string&)>& on_event,
                                const std::function<void()>& on_subscribed) {
    net::WebSocketClient ws = TRY(subscribe(info));
    if (on_subscribed) on_subscribed();
    for (;;) {
        auto message = ws.read(kEventWait);
        if (!message) {
            switch (message.error().kind) {
                case net::WebSocketFailure::Kind::TimedOut:
                    // An hour without events is no end: this `continue` belongs to the loop, not
                    // the switch, and starts the next wait on the same connection.
                    continue;  // the read goes on
                case net::WebSocketFailure::Kind::Closed:
                    return message.error().close_code == kEventsFellBehindCode
                               ? EventsEnd::FellBehind
                               : EventsEnd::Closed;
                case net::WebSocketFailure::Kind::Ended:
                    return EventsEnd::Ended;
                default:
                    return fail(
                        fmt::format("the event connection failed: {}", message.error().message));
            }
        }
        if (!on_event(message->data)) {
            ws.close(kEventsStepLimit, 1000);  // a normal closure
            return EventsEnd::Closed;
        }
    }
}

}  // namespace kyv::shell
