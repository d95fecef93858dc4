#include "util/id.hpp"

#include <openssl/rand.h>

#include <array>

#include "util/panic.hpp"

namespace kyv::util {
namespace {

// OpenSSL 3 keeps a DRBG per thread, seeded once from the kernel; after that
// drawing bytes makes no system call.
template <std::size_t N>
std::string random_hex() {
    std::array<unsigned char, N> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        panic("the random generator could not be seeded from the operating system");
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
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        panic("the random generator could not be seeded from the operating system");
    return value;
}

std::string new_id() {
    return random_hex<16>();
}

std::string new_secret() {
    return random_hex<32>();
}

}  // namespace kyv::util
