// An event's message: its payload framed under the event's name, written
// straight or from a value, the same bytes.
#include "shell/event_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kyv::shell {
namespace {

using nlohmann::ordered_json;

TEST(EventMessage, FramesThePayloadUnderTheEventName) {
    const ordered_json payload = {
        {"kind", "response"}, {"streamId", "s\"1"}, {"text", "h\xc3\xa9"}};
    EXPECT_EQ(
        event_message("kyv://stream", payload),
        R"({"event":"kyv://stream","payload":{"kind":"response","streamId":"s\"1","text":"hé"}})");
    std::string written;
    begin_event_message(written, "kyv://stream");
    written += payload.dump();
    end_event_message(written);
    EXPECT_EQ(written, event_message("kyv://stream", payload));
}

}  // namespace
}  // namespace kyv::shell
