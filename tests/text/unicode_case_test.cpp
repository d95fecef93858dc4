#include <gtest/gtest.h>

#include "text/text.hpp"

namespace kyv::text {
namespace {

TEST(UnicodeCase, FullMappingsChangeLengthWhereUnicodeSaysSo) {
    struct Case {
        std::string in, lower, upper;
    } cases[] = {
        {"Straße", "straße", "STRASSE"},
        {"ΟΔΟΣ οδος", "οδος οδος", "ΟΔΟΣ ΟΔΟΣ"},
        {"İstanbul", "i̇stanbul", "İSTANBUL"},  // root locale: dotted capital I keeps its dot
        {"Plain ASCII 42!", "plain ascii 42!", "PLAIN ASCII 42!"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte", "BAD \xEF\xBF\xBD BYTE"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_unicode_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(to_unicode_upper(c.in), c.upper) << c.in;
    }
}

TEST(UnicodeCase, AlphanumericCoversLettersAndEveryNumericCategory) {
    for (char32_t c : {U'a', U'Z', U'7', U'é', U'ß', U'Ⅻ' /* Nl */, U'½' /* No */, U'٣' /* Nd */,
                       U'漢'})
        EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U' ', U'-', U'_', U'!', U'’', U'\u00A0', U'€'})
        EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace kyv::text
