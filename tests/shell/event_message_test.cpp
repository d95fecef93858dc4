// An event's message written straight is byte for byte what nlohmann's dump
// of the same value gives, whatever its strings hold.
#include "shell/event_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyv::shell {
namespace {

using nlohmann::ordered_json;

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Every control character and each byte JSON escapes, UTF-8 of every length,
// and ill-formed UTF-8 of each kind (a lone continuation, an overlong form, a
// surrogate, a cut sequence, a byte that never starts one), alone and amid
// text to escape.
std::vector<std::string> strings() {
    std::vector<std::string> out = {"",
                                    "plain words",
                                    R"(say "hi" \ back/slash)",
                                    "\x7f delete stays",
                                    "h\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x8c\x8d",
                                    "\xc3\xa9\n\"after\"",
                                    "\x80",
                                    "a\"b\xc0\xaf",
                                    "\xed\xa0\x80 surrogate",
                                    "cut \xe2\x82",
                                    "\xf5\x80\x80\x80\t",
                                    "ok \xc3\xa9 then bad \xff \n"};
    std::string controls;
    for (char c = 0; c < 0x20; ++c) controls += c;
    out.push_back(controls);
    out.push_back(std::string("nul \0 inside", 12));
    return out;
}

TEST(EventMessage, StringsAreWrittenAsDumpWritesThem) {
    for (const auto& text : strings()) {
        std::string written = "kept ";
        append_json_string(written, text);
        EXPECT_EQ(written, "kept " + ordered_json(text).dump(-1, ' ', false, kReplace))
            << ::testing::PrintToString(text);
    }
}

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
