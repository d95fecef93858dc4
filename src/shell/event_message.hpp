// The message an event goes out as to the events subscribers (gateway.hpp),
// written once for all of them: {"event":<name>,"payload":<value>}, compact
// JSON, strings as nlohmann's dump writes them with invalid UTF-8 replaced
// (U+FFFD): UTF-8 kept as it is, '"' and '\\' escaped, control characters as
// \b \t \n \f \r or \u00xx.
//
// An emitter that sends many small events of one shape (a streamed reply's
// pieces) writes the message itself, into a buffer it reuses: the message's
// frame from begin_event_message and end_event_message, its strings through
// json::append_string. The bytes are those of event_message for the same
// payload.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kyv::shell {

// The whole message of `event` with `payload`.
std::string event_message(std::string_view event, const nlohmann::ordered_json& payload);

// Appends {"event":<event>,"payload": to `out`; the payload comes next.
void begin_event_message(std::string& out, std::string_view event);
// Appends what closes the message after its payload.
inline void end_event_message(std::string& out) {
    out += '}';
}

}  // namespace kyv::shell
