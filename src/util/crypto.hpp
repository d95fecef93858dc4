// Digests and text forms of binary data, the one home of each: the hex
// SHA-256 behind certificate fingerprints and salted secret hashes, Base64
// both ways, PEM armour, and the comparison of secrets. Built on OpenSSL, which stays
// out of this header.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::util {

// SHA-256 of `bytes` as 64 lower-case hex digits, two per byte, no separators.
std::string sha256_hex(std::span<const unsigned char> bytes);
// The same over the bytes of `text`.
std::string sha256_hex(std::string_view text);
// SHA-256 of the bytes of `text`: the digest's 32 bytes.
std::array<unsigned char, 32> sha256(std::string_view text);

// Base64 with the standard alphabet and "=" padding, on one line.
std::string base64(std::span<const unsigned char> bytes);

// Strict Base64: the standard alphabet ("+", "/"), "=" padding required and
// canonical, the unused low bits of the last symbol zero, nothing else inside
// (no blanks, no line breaks). The error names the first fault, with byte
// values and offsets (into `text`) in decimal:
//   "Invalid symbol {byte}, offset {offset}."       a byte outside the alphabet,
//                                                    or a symbol after the padding
//   "Invalid input length: {length}"                one symbol left over, unpadded
//   "Invalid padding"                               padding missing, short or long
//   "Invalid last symbol {byte}, offset {offset}."  its unused bits are not zero
// The empty text decodes to no bytes.
Result<std::string> base64_decode(std::string_view text);

// PEM armour of `der` under `label` ("CERTIFICATE", "PRIVATE KEY"): the begin
// line, the Base64 body in lines of 64 characters (no empty line when its
// length is a multiple of 64), the end line; every line followed by
// `line_end` ("\n" or "\r\n").
std::string pem(std::string_view label, std::span<const unsigned char> der,
                std::string_view line_end);

// True when `a` and `b` hold the same bytes. Texts of different lengths
// differ at once; texts of equal length are compared over every byte, so the
// time taken does not tell how much of a secret or hash matched.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kyv::util
