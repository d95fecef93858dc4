/*
 * Checks root-locale case mapping on UTF-8 text and the letter-or-number test on single code
 * points. Hand-written pairs cover mappings that depend on context or change the length, and a
 * sweep then compares to_unicode_lower with ICU itself over the code points outside ASCII.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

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
        {"ǅ Ǆ ＡＢＣ Ⅻ 𐐀", "ǆ ǆ ａｂｃ ⅻ 𐐨", "Ǆ Ǆ ＡＢＣ Ⅻ 𐐀"},
        {"Café ΣΑΣ", "café σας", "CAFÉ ΣΑΣ"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_unicode_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(to_unicode_upper(c.in), c.upper) << c.in;
    }
}

// Lower-casing takes a per-character path for most texts; it must agree with
// ICU's full root-locale mapping for every code point.
TEST(UnicodeCase, LowerCasingAgreesWithIcuForEveryCodePoint) {
    int mismatches = 0;
    // ASCII is left out of the sweep, and the fifth mismatch ends it, so a broken mapping cannot
    // flood the log with a failure per code point.
    for (UChar32 c = 0x80; c <= 0x10FFFF && mismatches < 5; ++c) {
        // Surrogates have no well-formed UTF-8 encoding, and U8_APPEND_UNSAFE does not check for
        // them.
        if (U_IS_SURROGATE(c)) continue;
        char buffer[U8_MAX_LENGTH];
        int32_t length = 0;
        U8_APPEND_UNSAFE(buffer, length, c);
        // The letters on both sides put the code point in mid-word: capital sigma becomes σ here,
        // since ς needs the end of a word.
        const std::string in = "A" + std::string(buffer, static_cast<size_t>(length)) + "z";
        std::string expected;
        icu::UnicodeString::fromUTF8(in).toLower(icu::Locale::getRoot()).toUTF8String(expected);
        if (to_unicode_lower(in) != expected) {
            ++mismatches;
            ADD_FAILURE() << "U+" << std::hex << c;
        }
    }
}

TEST(UnicodeCase, AlphanumericCoversLettersAndEveryNumericCategory) {
    for (char32_t c :
         {U'a', U'Z', U'7', U'é', U'ß', U'Ⅻ' /* Nl */, U'½' /* No */, U'٣' /* Nd */, U'漢'})
        EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U' ', U'-', U'_', U'!', U'’', U'\u00A0', U'€'})
        EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace kyv::text
