/*
 * Builds an event's JSON message by appending to one string: opening frame, payload, closing
 * brace.
 */
#include "shell/event_message.hpp"

#include "json/write.hpp"

namespace kyv::shell {

std::string event_message(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string out;
    begin_event_message(out, event);
    json::append_compact(out, payload);
    end_event_message(out);
    return out;
}

// Never clears `out`, so a caller reusing a buffer empties it first.
void begin_event_message(std::string& out, std::string_view event) {
    out += R"({"event":)";
    json::append_string(out, event);
    out += R"(,"payload":)";
}

}  // namespace kyv::shell
