// The compact writer against the serialiser it stands in for: the same bytes
// for every kind of value, escapes, ill-formed UTF-8 and number forms included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/write.hpp"

namespace kyv::json {
namespace {

template <class Json>
std::string dumped(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Json>
std::string written(const Json& value) {
    std::string out = "<";  // appends after what is there
    append_compact(out, value);
    return out.substr(1);
}

std::vector<nlohmann::ordered_json> sample_values() {
    using J = nlohmann::ordered_json;
    using namespace std::string_literals;
    std::vector<J> values{
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        0.0,
        -0.0,
        1.0,
        1.5,
        0.1,
        1e300,
        -2.5e-308,
        123456789.125,
        std::nan(""),
        std::numeric_limits<double>::infinity(),
        "",
        "plain text",
        "quote \" backslash \\ slash / del \x7f",
        "controls \b\f\n\r\t \x01\x1f and NUL \0 end"s,
        "é ✓ 😀",
        "bad \xff byte",
        "cut \xe2\x9c",
        "overlong \xc0\xaf surrogate \xed\xa0\x80 big \xf4\x90\x80\x80",
        J::array(),
        J::object(),
        J::array({1, "two", nullptr, J::array({J::object()})}),
        J::binary({1, 2, 3}),
        J::binary({}, 7),
    };
    J record = J::object();
    record["z"] = 1;
    record["a"] = J::array({true, 2.25});
    record["key \"quoted\"\n"] = "value";
    record["bad key \xfe"] = nullptr;
    record["nested"] = {{"deeper", {{"deepest", "é"}}}};
    values.push_back(record);
    return values;
}

TEST(JsonWrite, GivesTheSerialisersBytes) {
    for (const auto& value : sample_values()) {
        EXPECT_EQ(written(value), dumped(value)) << dumped(value);
        const nlohmann::json unordered = value;  // members in key order
        EXPECT_EQ(written(unordered), dumped(unordered)) << dumped(unordered);
    }
}

TEST(JsonWrite, EscapesEveryControlCharacterAsTheSerialiserDoes) {
    for (int c = 0; c < 0x80; ++c) {
        const nlohmann::ordered_json value = std::string(1, static_cast<char>(c));
        EXPECT_EQ(written(value), dumped(value)) << c;
    }
}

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

TEST(JsonWrite, StringsAreWrittenAsDumpWritesThem) {
    for (const auto& text : strings()) {
        std::string written = "kept ";
        append_string(written, text);
        EXPECT_EQ(written, "kept " + dumped(nlohmann::ordered_json(text)))
            << ::testing::PrintToString(text);
        EXPECT_EQ(string_bytes(text), written.size() - 5) << ::testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace kyv::json
