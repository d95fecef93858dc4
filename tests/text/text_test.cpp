#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyv::text {
namespace {

TEST(Trim, StripsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, both, start, end;
    };
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {"  \t\r\n ", "", "", ""},
        {" a b ", "a b", "a b ", " a b"},
        // NBSP, NEL, LINE SEPARATOR and IDEOGRAPHIC SPACE are White_Space.
        {"\u00A0\u0085x\u2028\u3000", "x", "x\u2028\u3000", "\u00A0\u0085x"},
        // ZERO WIDTH SPACE, BOM and MONGOLIAN VOWEL SEPARATOR are not.
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF"},
        {"\u180E", "\u180E", "\u180E", "\u180E"},
        // Vertical tab and form feed are; the C0 controls 0x1C-0x1F are not
        // (isspace would strip neither the NBSP above nor keep these).
        {"\v\fx\x1f", "x\x1f", "x\x1f", "\v\fx\x1f"},
        // An ill-formed byte is content, not space; it is kept as it is.
        {" \xff ", "\xff", "\xff ", " \xff"},
        {" \xe2\x80", "\xe2\x80", "\xe2\x80", " \xe2\x80"},
        // ASCII space after other scalars, well-formed or not, at the end.
        {"x\u2028 \t", "x", "x\u2028 \t", "x"},
        {"\xe2\x80 \n", "\xe2\x80", "\xe2\x80 \n", "\xe2\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim(c.in), c.both) << c.in;
        EXPECT_EQ(trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(trim_end(c.in), c.end) << c.in;
        EXPECT_EQ(is_blank(c.in), c.both.empty()) << c.in;
    }
}

TEST(AsciiCase, MapsAsciiLettersAndLeavesEverythingElse) {
    EXPECT_EQ(to_ascii_lower("Hello, WORLD 123 @[`{"), "hello, world 123 @[`{");
    EXPECT_EQ(to_ascii_upper("Hello, world 123 @[`{"), "HELLO, WORLD 123 @[`{");
    EXPECT_EQ(to_ascii_lower("ÄÖÜ İ Straße"), "ÄÖÜ İ straße");
    EXPECT_EQ(to_ascii_upper("äöü ı straße"), "äöü ı STRAßE");
}

TEST(UnicodeCase, LowersEveryScriptWithTheRootLocale) {
    EXPECT_EQ(to_unicode_lower("ÄÖÜ Straße ΣΟΦΟΣ"), "äöü straße σοφος");  // final sigma
    EXPECT_EQ(to_unicode_lower("İ"), "i\u0307");  // not the Turkish dotless form
    EXPECT_EQ(to_unicode_lower("\u212a"), "k");   // Kelvin sign
    EXPECT_EQ(to_unicode_lower("A\xff"
                               "B"),
              "a\ufffd"
              "b");
    EXPECT_EQ(to_unicode_lower(""), "");
}

TEST(AsciiCase, ComparesIgnoringAsciiCaseOnly) {
    EXPECT_TRUE(ascii_iequals("Qwen3:14B", "qwen3:14b"));
    EXPECT_TRUE(ascii_iequals("", ""));
    EXPECT_FALSE(ascii_iequals("abc", "abcd"));
    EXPECT_FALSE(ascii_iequals("Ä", "ä"));
    EXPECT_FALSE(ascii_iequals("STRASSE", "straße"));
    EXPECT_FALSE(ascii_iequals("I", "ı"));
    // '[' sits between 'Z' and 'a': the order is that of the lower-cased bytes.
    EXPECT_EQ(ascii_icompare("Z", "["), std::strong_ordering::greater);
    EXPECT_EQ(ascii_icompare("abc", "ABD"), std::strong_ordering::less);
    EXPECT_EQ(ascii_icompare("ab", "AB"), std::strong_ordering::equal);
    EXPECT_EQ(ascii_icompare("abc", "AB"), std::strong_ordering::greater);
    EXPECT_EQ(ascii_icompare("\xc3\xa4", "a"), std::strong_ordering::greater);
}

TEST(Scalars, CountAndCutNeverSplitAScalar) {
    // a (1 byte), é (2), € (3), 😀 (4)
    const std::string s = "a\u00e9\u20ac\U0001F600";
    EXPECT_EQ(count_scalars(s), 4u);
    EXPECT_EQ(count_scalars(""), 0u);
    const std::vector<std::string> prefixes = {"", "a", "a\u00e9", "a\u00e9\u20ac", s, s};
    for (std::size_t n = 0; n < prefixes.size(); ++n) EXPECT_EQ(cut_to_scalars(s, n), prefixes[n]);
    // A combining mark is a scalar of its own.
    EXPECT_EQ(count_scalars("e\u0301"), 2u);
    EXPECT_EQ(cut_to_scalars("e\u0301", 1), "e");
}

TEST(Scalars, ACutToBytesNeverEndsInsideASequence) {
    // a (1 byte), é (2), € (3), 😀 (4); the prefixes that end between them
    const std::string a = "a", ae = "a\u00e9", aee = "a\u00e9\u20ac", s = "a\u00e9\u20ac\U0001F600";
    const std::vector<std::string> prefixes = {"", a, a, ae, ae, ae, aee, aee, aee, aee, s, s};
    for (std::size_t n = 0; n < prefixes.size(); ++n)
        EXPECT_EQ(cut_to_bytes(s, n), prefixes[n]) << n;
    // In an ill-formed run of continuation bytes the cut backs off three at most.
    EXPECT_EQ(cut_to_bytes("ab\x80\x80\x80\x80\x80", 6), "ab\x80");
}

TEST(Scalars, IllFormedPiecesCountAsOneEach) {
    EXPECT_EQ(count_scalars("a\xffz"), 3u);
    EXPECT_EQ(count_scalars("\xf0\x9f\x98"), 1u);  // truncated 4-byte sequence
    EXPECT_EQ(cut_to_scalars("\xf0\x9f\x98z", 1), "\xf0\x9f\x98");
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubsequence) {
    struct Case {
        std::string in, out;
    };
    const std::string R(kReplacementCharacter);
    const std::vector<Case> cases = {
        {"", ""},
        {"plain \u00e9\u20ac\U0001F600", "plain \u00e9\u20ac\U0001F600"},
        {"a\xff"
         "b",
         "a" + R + "b"},
        {"\xc0\x80", R + R},                  // overlong NUL
        {"\xe0\x80\x80", R + R + R},          // overlong, lead cannot take 0x80
        {"\xed\xa0\x80", R + R + R},          // encoded surrogate U+D800
        {"\xf0\x9f\x98", R},                  // truncated: one piece
        {"\xf0\x9f\x98z", R + "z"},           // truncated, then ASCII
        {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xe2\x82", R},                      // truncated euro sign at the end
        {"\x80\x80", R + R},                  // lone continuation bytes
        {"\xc3", R},
        {"ab\xff\u00e9cd\x80\u20acz", "ab" + R + "\u00e9cd" + R + "\u20acz"},  // runs between
    };
    for (const Case& c : cases) {
        EXPECT_EQ(from_utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
        EXPECT_EQ(count_scalars(c.in), count_scalars(c.out)) << c.in;
    }
}

TEST(SplitWhiteSpace, PiecesBetweenRunsOfWhiteSpace) {
    struct Case {
        std::string in;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\n ", {}},
        {"remind me", {"remind", "me"}},
        {"  a \t\u00A0 b\u3000c  ", {"a", "b", "c"}},
        // Not White_Space: ZERO WIDTH SPACE and an ill-formed byte stay inside pieces.
        {"a\u200Bb \xff", {"a\u200Bb", "\xff"}},
    };
    for (const Case& c : cases) {
        const auto pieces = split_white_space(c.in);
        EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces) << c.in;
    }
}

}  // namespace
}  // namespace kyv::text
