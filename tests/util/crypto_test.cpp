// Hex SHA-256 and Base64 against published test vectors; the strict Base64
// reader's refusals; the PEM armour's line layout. (The remote tests have
// openssl read our PEM files.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/crypto.hpp"

namespace kyv::util {
namespace {

std::vector<unsigned char> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(sha256_hex(std::string_view()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(bytes_of("abc")), sha256_hex(std::string_view("abc")));
}

TEST(Base64, StandardAlphabetWithPadding) {
    const struct {
        std::string_view in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) EXPECT_EQ(base64(bytes_of(c.in)), c.out) << c.in;
}

TEST(Base64Decode, ReadsWhatBase64WritesBack) {
    std::vector<unsigned char> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const std::vector<unsigned char> bytes(all.begin(), all.begin() + static_cast<long>(n));
        const auto decoded = base64_decode(base64(bytes));
        ASSERT_TRUE(decoded) << n << ": " << decoded.error();
        EXPECT_EQ(*decoded, std::string(bytes.begin(), bytes.end())) << n;
    }
    EXPECT_EQ(base64_decode("Zm9vYg==").value(), "foob");
    EXPECT_EQ(base64_decode("+/8=").value(), "\xfb\xff");
}

TEST(Base64Decode, RefusesAnythingButCanonicalPaddedText) {
    const struct {
        std::string_view in, why;
    } cases[] = {
        {" Zm9v", "Invalid symbol 32, offset 0."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zm\r\n9v", "Invalid symbol 13, offset 2."},
        {"Zm9-", "Invalid symbol 45, offset 3."},      // the URL-safe alphabet is not ours
        {"Zg==Zg==", "Invalid symbol 90, offset 4."},  // nothing after the padding
        {"Zg=a", "Invalid symbol 97, offset 3."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm9vY===", "Invalid padding"},
        {"Zg", "Invalid padding"},  // unpadded
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8==", "Invalid padding"},
        {"Zm9v=", "Invalid padding"},
        {"====", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},  // unused bits set
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& c : cases) {
        const auto decoded = base64_decode(c.in);
        ASSERT_FALSE(decoded) << c.in;
        EXPECT_EQ(decoded.error(), c.why) << c.in;
    }
}

TEST(Pem, LinesOf64WithTheChosenLineEnd) {
    // 48 bytes make exactly one 64-character line: no empty line follows it.
    const std::vector<unsigned char> full(48, 0);
    EXPECT_EQ(
        pem("CERTIFICATE", full, "\n"),
        "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n-----END CERTIFICATE-----\n");
    const std::vector<unsigned char> longer(49, 0);
    EXPECT_EQ(pem("PRIVATE KEY", longer, "\r\n"), "-----BEGIN PRIVATE KEY-----\r\n" +
                                                      std::string(64, 'A') + "\r\nAA==\r\n" +
                                                      "-----END PRIVATE KEY-----\r\n");
}

TEST(ConstantTimeEqual, SameBytesOnly) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_TRUE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));  // a prefix is not a match
    EXPECT_FALSE(constant_time_equal("ab", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "ABC"));
    EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace kyv::util
