#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "util/id.hpp"
#include "util/panic.hpp"

namespace kyv::util {

std::string sha256_hex(std::span<const unsigned char> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Fails only when the library cannot fetch SHA-256 at all.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        panic("SHA-256 is not available from the crypto library");
    return to_hex(std::span<const unsigned char>(digest, size));
}

std::string sha256_hex(std::string_view text) {
    return sha256_hex(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::string base64(std::span<const unsigned char> bytes) {
    std::string out;
    // EVP_EncodeBlock takes an int length: encode in blocks of whole 3-byte groups.
    constexpr std::size_t BLOCK = 3 * (1u << 20);
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), BLOCK);
        const std::size_t at = out.size();
        out.resize(at + 4 * ((n + 2) / 3) + 1);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                            bytes.data(), static_cast<int>(n));
        out.resize(at + static_cast<std::size_t>(written));
        bytes = bytes.subspan(n);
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

std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        const std::string_view group = text.substr(at, 4);
        const std::size_t padding = !last ? 0 : group[3] != '=' ? 0 : group[2] != '=' ? 1 : 2;
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4 - padding; ++i) {
            const int v = value(group[i]);
            if (v < 0) return std::nullopt;
            bits |= static_cast<std::uint32_t>(v) << (18 - 6 * i);
        }
        out.push_back(static_cast<char>(bits >> 16));
        if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kyv::util
