// Identifiers of records the system creates itself, and secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kyv::util {

// 16 bytes from the kernel's CSPRNG as 32 lower-case hex digits.
std::string new_id();

// 32 bytes from the kernel's CSPRNG as 64 lower-case hex digits: pairing
// secrets, tokens and session ids.
std::string new_secret();

// A random 64-bit number from the same generator (names of scratch files).
std::uint64_t random_u64();

// Lower-case hex of `bytes`, two digits per byte, high nibble first.
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace kyv::util
