#include "util/crypto.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "util/id.hpp"
#include "util/panic.hpp"

namespace kyv::util {
namespace {

std::array<unsigned char, 32> sha256_digest(std::span<const unsigned char> bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    // Fails only when the library cannot fetch SHA-256 at all.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        panic("SHA-256 is not available from the crypto library");
    return digest;
}

std::span<const unsigned char> crypto_text_bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

std::string sha256_hex(std::span<const unsigned char> bytes) {
    return to_hex(sha256_digest(bytes));
}

std::string sha256_hex(std::string_view text) {
    return sha256_hex(crypto_text_bytes(text));
}

std::array<unsigned char, 32> sha256(std::string_view text) {
    return sha256_digest(crypto_text_bytes(text));
}

std::string base64(std::span<const unsigned char> bytes) {
    std::string out;
    // EVP_EncodeBlock takes an int length: encode in blocks of whole 3-byte groups.
    constexpr std::size_t kBlock = 3 * (1u << 20);
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kBlock);
        const std::size_t at = out.size();
        out.resize(at + 4 * ((n + 2) / 3) + 1);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                            bytes.data(), static_cast<int>(n));
        out.resize(at + static_cast<std::size_t>(written));
        bytes = bytes.subspan(n);
    }
    return out;
}

namespace {

// The value of a Base64 symbol, or -1 for any other byte.
constexpr std::array<signed char, 256> kBase64Values = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return values;
}();

int base64_value(char c) {
    return kBase64Values[static_cast<unsigned char>(c)];
}

std::string invalid_base64_symbol(std::string_view what, char c, std::size_t offset) {
    return fmt::format("Invalid {} {}, offset {}.", what, static_cast<unsigned char>(c), offset);
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    // The symbols run up to the first "=", the padding from there to the end.
    std::size_t symbols = 0;
    while (symbols < text.size() && text[symbols] != '=') {
        if (base64_value(text[symbols]) < 0)
            return fail(invalid_base64_symbol("symbol", text[symbols], symbols));
        ++symbols;
    }
    for (std::size_t i = symbols; i < text.size(); ++i)
        if (text[i] != '=') return fail(invalid_base64_symbol("symbol", text[i], i));

    const std::size_t padding = text.size() - symbols;
    const std::size_t left_over = symbols % 4;
    if (left_over == 1)
        return fail(padding == 0 ? fmt::format("Invalid input length: {}", text.size())
                                 : std::string("Invalid padding"));
    if (padding != (4 - left_over) % 4) return fail("Invalid padding");
    // Two symbols left over carry one byte (4 bits unused), three carry two (2 unused).
    if (left_over != 0) {
        const char last = text[symbols - 1];
        const int unused_mask = left_over == 2 ? 0x0f : 0x03;
        if ((base64_value(last) & unused_mask) != 0)
            return fail(invalid_base64_symbol("last symbol", last, symbols - 1));
    }

    std::string out;
    out.reserve(symbols / 4 * 3 + (left_over == 0 ? 0 : left_over - 1));
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(text[i]));
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xff));
        }
    }
    return out;
}

std::string pem(std::string_view label, std::span<const unsigned char> der,
                std::string_view line_end) {
    const std::string body = base64(der);
    std::string out = fmt::format("-----BEGIN {}-----{}", label, line_end);
    for (std::size_t at = 0; at < body.size(); at += 64) {
        out.append(body, at, 64);
        out.append(line_end);
    }
    out.append(fmt::format("-----END {}-----{}", label, line_end));
    return out;
}

// Plain code rather than the crypto library's comparison: the gateway checks
// every request's token with it, and a start should not load that library
// for its first answer.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
        // An empty barrier on the running result: the loop cannot be cut
        // short at the first difference.
        asm volatile("" : "+r"(differ));
    }
    return differ == 0;
}

}  // namespace kyv::util
