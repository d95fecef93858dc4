#include "util/id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "util/panic.hpp"

namespace kyv::util {
namespace {

// Ids and secrets come straight from the kernel's generator (getrandom, the
// source OpenSSL seeds its own from): one system call each, and no start-up of
// OpenSSL's generator (its configuration, providers and per-thread state,
// some milliseconds and megabytes) in a process that may need nothing else
// from OpenSSL, or not before its first answer. Blocks only until the kernel's
// pool is first seeded at boot.
void fill_random(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            panic("the random generator could not be seeded from the operating system");
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
}

template <std::size_t N>
std::string random_hex() {
    std::array<unsigned char, N> bytes{};
    fill_random(bytes.data(), bytes.size());
    return to_hex(bytes);
}

}  // namespace

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::uint64_t random_u64() {
    std::uint64_t value = 0;
    fill_random(&value, sizeof value);
    return value;
}

std::string new_id() {
    return random_hex<16>();
}

std::string new_secret() {
    return random_hex<32>();
}

}  // namespace kyv::util
