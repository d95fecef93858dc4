// minisign signatures over OpenSSL: reading the key and signature files, then
// the key id, the global signature over the trusted comment and the file's own
// signature, in that order.
#include "update/minisign.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/crypto.hpp"
#include "util/openssl_ptr.hpp"
#include "util/os_error.hpp"

namespace kyv::update::minisign {
namespace {

using MdCtx = util::OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space belongs to the prefix because the signed text begins right after it.
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a small text file, without their "\n" or "\r\n"; a last line
// without a line end counts, an empty one after the last line end does not.
std::vector<std::string_view> minisign_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // The text "a\r\nb" gives "a" and "b", and "a\n" gives one line, but "a\n\n" gives "a" and an
    // empty line, so a stray blank line at the end changes the line count the parsers insist on.
    // The views point into `text` and must not outlive it.
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Copies exactly N bytes without looking at the size of `from`, so callers check the decoded
// length first: 42 for a key, 74 for a signature line, 64 for a global signature.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
    std::memcpy(to.data(), from.data(), N);
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A key OpenSSL will not load, a failed allocation and a plain mismatch all come back as false.
// EVP_DigestVerify can return negative values as well as 0, hence the comparison with 1.
bool ed25519_verifies(const PublicKey& key, const std::array<std::uint8_t, 64>& signature,
                      const unsigned char* message, std::size_t size) {
    util::KeyPtr pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // Ed25519 does its own hashing, so the digest argument stays null, and OpenSSL verifies it
    // only in one shot: callers must hand over the whole message at once.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message, size) == 1;
}

// The key id, then the global signature over signature + trusted comment.
Result<void> check_signer(const PublicKey& key, const Signature& signature) {
    // The id proves nothing by itself; comparing it first turns a wrong key into a clear message
    // instead of a failed signature.
    if (signature.key_id != key.key_id) {
        return fail(fmt::format("the signature was made with the key {}, not the trusted key {}",
                                key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    // The signed message is the 64 raw signature bytes and then the comment exactly as written, so
    // the comment must arrive here untrimmed.
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    if (!ed25519_verifies(key, signature.global_signature, bytes_of(global), global.size()))
        return fail("the signature's trusted comment does not verify: it was altered");
    return {};
}

Result<void> check_message(const PublicKey& key, const Signature& signature,
                           const unsigned char* message, std::size_t size) {
    if (!ed25519_verifies(key, signature.signature, message, size))
        return fail("the minisign signature does not verify: the file is not the one signed");
    return {};
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    std::string out;
    // The id is stored low byte first and is walked from the end: the bytes 21 10 5F FA 91 DB 0A
    // 89 print as "890ADB91FA5F1021".
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
    auto lines = minisign_lines(file_text);
    if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
    if (lines.size() != 1) return fail("the minisign public key is not one key line");
    const auto raw = util::base64_decode(lines.front());
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42, which fixes the offsets 2 and 10
    // below.
    if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
        return fail("the minisign public key is not an Ed25519 key");
    PublicKey key;
    copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<PublicKey> decode_public_key(std::string_view base64_of_file) {
    const auto text = util::base64_decode(base64_of_file);
    if (!text) return fail("the minisign public key is not Base64 text");
    return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view file_text) {
    const auto lines = minisign_lines(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return fail("the minisign signature is not a signature file of four lines");
    const auto raw = util::base64_decode(lines[1]);
    // The two algorithms differ only in the case of one letter, and that letter decides whether
    // the digest or the file itself is verified. Here 2 + 8 + 64 bytes make 74.
    if (!raw || raw->size() != 74 || !(raw->starts_with("ED") || raw->starts_with("Ed")))
        return fail("the minisign signature line is not an Ed25519 signature");
    const auto global = util::base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return fail("the minisign signature's global signature is malformed");
    Signature sig;
    sig.prehashed = raw->starts_with("ED");
    copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_bytes(sig.global_signature, *global);
    return sig;
}

Result<void> verify_bytes(const PublicKey& key, const Signature& signature,
                          std::string_view bytes) {
    TRY(check_signer(key, signature));
    if (!signature.prehashed) return check_message(key, signature, bytes_of(bytes), bytes.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_blake2b512(), nullptr) != 1)
        return fail("the minisign signature could not be checked: BLAKE2b-512 failed");
    return check_message(key, signature, digest, size);
}

Result<void> verify_file(const PublicKey& key, const Signature& signature, int fd) {
    TRY(check_signer(key, signature));
    auto read_error = [](int error) {
        return fail(fmt::format("the signed file could not be read for its signature check: {}",
                                util::os_error_text(error)));
    };
    // The updater has just written the file through this same descriptor, so the offset stands at
    // its end; without the rewind the digest would cover no bytes.
    if (::lseek(fd, 0, SEEK_SET) != 0) return read_error(errno);
    if (!signature.prehashed) {
        // Ed25519 over the file itself needs all of it at once.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return read_error(errno);
        const auto size = static_cast<std::size_t>(st.st_size);
        // mmap refuses a length of 0, so an empty file is checked as an empty message.
        if (size == 0) return check_message(key, signature, bytes_of(""), 0);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) return read_error(errno);
        auto verdict = check_message(key, signature, static_cast<const unsigned char*>(map), size);
        ::munmap(map, size);
        return verdict;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
        return fail("the minisign signature could not be checked: BLAKE2b-512 failed");
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read is retried, 0 bytes means the end of the file, and any other failure
        // ends the check, so a partly read file gets no verdict.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return read_error(errno);
        if (got == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
        return fail("the minisign signature could not be checked: BLAKE2b-512 failed");
    return check_message(key, signature, digest, size);
}

}  // namespace kyv::update::minisign
