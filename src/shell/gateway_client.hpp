// The client side of the IPC gateway, for the command line and the tests:
// calling one command of a running Kyv and following its events.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "shell/gateway.hpp"
#include "util/result.hpp"

namespace kyv::shell {

// What a call came back with: the reply (`resolved`), or the rejection's text.
struct CallOutcome {
    bool resolved = false;
    std::string reply;      // the reply JSON as the gateway sent it, when resolved
    std::string rejection;  // the rejection text (the JSON string decoded), when not
};

// Calls `command` with `args_json` (a JSON text; empty means {}) through the
// gateway `info` describes. Fails when the gateway cannot be reached or
// answers with something that is neither a reply nor a rejection.
Result<CallOutcome> call_command(
    const GatewayInfo& info, std::string_view command, std::string_view args_json,
    std::chrono::milliseconds reply_timeout = std::chrono::minutes(15));

// Subscribes to the events of the gateway `info` describes and hands each
// message (one JSON object per event) to `on_event` until it returns false
// or the gateway closes the connection (success), or the connection fails.
// `on_subscribed` runs once the subscription stands. The connect and the
// upgrade wait at most 5 s each.
Result<void> follow_events(const GatewayInfo& info,
                           const std::function<bool(const std::string&)>& on_event,
                           const std::function<void()>& on_subscribed = {});

}  // namespace kyv::shell
