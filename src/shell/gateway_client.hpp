// The client side of the IPC gateway, for the command line and the tests:
// calling one command of a running Kyv and following its events.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gateway.hpp"
#include "util/result.hpp"

namespace kyv::shell {

// What a call came back with: the reply (`resolved`), or the rejection's text.
// A call the gateway would not take now (503, "Kyv is busy with other calls;
// try again shortly") is a rejection with `busy_wait` set: the wait its
// Retry-After asks for before another try (busy_wait_asked).
struct CallOutcome {
    bool resolved = false;
    std::string reply;      // the reply JSON as the gateway sent it, when resolved
    std::string rejection;  // the rejection text (the JSON string decoded), when not
    std::optional<std::chrono::seconds> busy_wait;
};

// The wait a busy answer's Retry-After header asks for: its seconds (a day at
// most), or 1 s when it gives no number of seconds (absent, a date, other
// text).
std::chrono::seconds busy_wait_asked(const std::optional<std::string>& retry_after);

// How the command line meets a busy Kyv: it asks again after the wait the
// answer asked for, cut to kLongestBusyWait, at most kBusyRetries times, and
// only while the waits add up to no more than kBusyWaitBudget.
inline constexpr int kBusyRetries = 4;
inline constexpr std::chrono::seconds kLongestBusyWait{3};
inline constexpr std::chrono::seconds kBusyWaitBudget{10};
// The wait before the next try of a call refused busy that asked for `asked`,
// after `waits` waits of `waited` together; none when it is not to be tried
// again.
std::optional<std::chrono::seconds> next_busy_wait(std::chrono::seconds asked, int waits,
                                                   std::chrono::seconds waited);

// Calls `command` with `args_json` (a JSON text; empty means {}) through the
// gateway `info` describes, once. Fails when the gateway cannot be reached or
// answers with something that is neither a reply nor a rejection.
Result<CallOutcome> call_command(
    const GatewayInfo& info, std::string_view command, std::string_view args_json,
    std::chrono::milliseconds reply_timeout = std::chrono::minutes(15));

// How following the events ended, when the connection did not fail.
enum class EventsEnd {
    Closed,      // the gateway closed the WebSocket, or on_event returned false
    Ended,       // the connection ended without a close frame (see takes_subscriptions)
    FellBehind,  // the gateway dropped the subscription: it fell behind (kEventsFellBehindCode)
};

// Subscribes to the events of the gateway `info` describes and hands each
// message (one JSON object per event) to `on_event` until it returns false
// or the gateway ends the subscription, or the connection fails.
// `on_subscribed` runs once the subscription stands. The connect and the
// upgrade wait at most 5 s each.
Result<EventsEnd> follow_events(const GatewayInfo& info,
                                const std::function<bool(const std::string&)>& on_event,
                                const std::function<void()>& on_subscribed = {});

// Whether the gateway `info` describes takes a subscription now (connected
// and upgraded within the same limits; then closed). A gateway ends a
// subscription without a close frame in two ways only: it stops, and it has
// stopped answering before it closes its connections; or it dropped a
// subscriber that fell behind, and that then read nothing for the idle time.
// So a subscription that Ended was dropped when its gateway, the same one
// (its token), still takes one.
bool takes_subscriptions(const GatewayInfo& info);

}  // namespace kyv::shell
