// Checking a file against a minisign signature, with OpenSSL's Ed25519 and
// BLAKE2b-512.
//
// A public-key file is an untrusted comment line and one Base64 line of 42
// bytes: the algorithm "Ed", the 8-byte key id, the 32-byte Ed25519 key. A
// signature file is four lines: an untrusted comment, Base64 of 74 bytes (the
// algorithm, the key id, the 64-byte signature), "trusted comment: " with its
// text, and Base64 of the 64-byte global signature. The algorithm "ED" signs
// the BLAKE2b-512 digest of the file (minisign's default), "Ed" the file
// itself. The global signature covers the signature followed by the trusted
// comment's text, so that text cannot be edited either.
//
// A file verifies when the signature's key id is the key's, the global
// signature verifies, and the file's signature verifies. Every error text
// names the signature, so that whoever shows it knows what failed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::update::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED": over the BLAKE2b-512 digest of the file
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits of the
// little-endian number ("890ADB91FA5F1021").
std::string key_id_text(const KeyId& id);

// The public-key file's text (comment line and key line; the comment line may
// be missing).
Result<PublicKey> parse_public_key(std::string_view file_text);
// A public-key file given as Base64 of its whole text, as configurations hold it.
Result<PublicKey> decode_public_key(std::string_view base64_of_file);

// The signature file's text (line ends "\n" or "\r\n").
Result<Signature> parse_signature(std::string_view file_text);

// Checks the bytes of the open file `fd` from its start (the descriptor's
// offset is moved) against `signature` made with `key`.
Result<void> verify_file(const PublicKey& key, const Signature& signature, int fd);
// The same for bytes in memory.
Result<void> verify_bytes(const PublicKey& key, const Signature& signature, std::string_view bytes);

}  // namespace kyv::update::minisign
