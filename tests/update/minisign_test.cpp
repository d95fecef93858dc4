// Signature checks against files signed by the real minisign tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "app/app_config.hpp"
#include "fixtures/fake_update_service.hpp"
#include "fixtures/temp_dir.hpp"
#include "update/minisign.hpp"
#include "util/crypto.hpp"

namespace kyv::update::minisign {
namespace {

using kyv::testing::MinisignKey;

// The verdict on `bytes` through a file descriptor, as the updater checks a
// download: "ok" or the error.
std::string verdict_on_file(const PublicKey& key, const std::string& signature_text,
                            const std::string& bytes) {
    const auto signature = parse_signature(signature_text);
    // Text that is no signature ends here, before any file is written.
    if (!signature) return signature.error();
    kyv::testing::TempDir dir;
    kyv::testing::write_file(dir / "file", bytes);
    const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    auto checked = verify_file(key, *signature, fd);
    ::close(fd);
    // The same bytes are checked again from memory. Both ways must agree on acceptance; only the
    // file's error text is returned.
    const auto in_memory = verify_bytes(key, *signature, bytes);
    EXPECT_EQ(checked.has_value(), in_memory.has_value());
    return checked ? "ok" : checked.error();
}

TEST(Minisign, FilesSignedByTheToolVerify) {
    const MinisignKey signer;
    const auto key = decode_public_key(signer.public_key_base64());
    ASSERT_TRUE(key) << key.error();
    // At 200,002 bytes the file needs several reads when taken in blocks of 64 KiB or less.
    const std::string bytes = std::string(200'000, 'k') + "\x01\x02";
    // A legacy signature covers the file's bytes themselves, the newer kind a hash of them, so
    // prehashed is the opposite of legacy. Both must verify.
    for (const bool legacy : {false, true}) {
        const std::string signature = signer.sign(bytes, "version:0.9.0", legacy);
        EXPECT_EQ(parse_signature(signature)->prehashed, !legacy);
        EXPECT_EQ(parse_signature(signature)->trusted_comment, "version:0.9.0");
        EXPECT_EQ(verdict_on_file(*key, signature, bytes), "ok") << "legacy " << legacy;
        EXPECT_EQ(verdict_on_file(*key, signature, ""),
                  "the minisign signature does not verify: the file is not the one signed");
    }
    // An empty file can be signed too, so the refusals of "" above come from the mismatch and not
    // from the length.
    EXPECT_EQ(verdict_on_file(*key, signer.sign("", "version:1"), ""), "ok");
}

TEST(Minisign, WhatIsRefused) {
    const MinisignKey signer, stranger;
    const auto key = decode_public_key(signer.public_key_base64()).value();
    const auto other = decode_public_key(stranger.public_key_base64()).value();
    const std::string bytes = "the new program";
    const std::string signature = signer.sign(bytes, "version:0.9.0");

    std::string tampered = bytes;
    // Flips one bit of the blank after "the", turning 0x20 into a zero byte. The length stays the
    // same, so only the content can give the change away.
    tampered[3] ^= 0x20;
    EXPECT_EQ(verdict_on_file(key, signature, tampered),
              "the minisign signature does not verify: the file is not the one signed");

    // The key ids are compared first, so the error names both keys instead of blaming the file.
    EXPECT_EQ(verdict_on_file(other, signature, bytes),
              "the signature was made with the key " + key_id_text(key.key_id) +
                  ", not the trusted key " + key_id_text(other.key_id));

    std::string edited = signature;
    // The replacement is also 13 characters long and the file is untouched. Only the second
    // signature, which covers the trusted comment, can reveal the edit.
    edited.replace(edited.find("version:0.9.0"), 13, "version:0.9.9");
    EXPECT_EQ(verdict_on_file(key, edited, bytes),
              "the signature's trusted comment does not verify: it was altered");

    // The key id in the signature line is covered by nothing: one taken from
    // another key is refused for the id, and the bytes still do not verify.
    const std::string foreign = stranger.sign(bytes, "version:0.9.0");
    EXPECT_NE(verdict_on_file(key, foreign, bytes), "ok");

    // None of these has four lines, so parsing refuses them before the key is used.
    for (const char* malformed : {"", "untrusted comment: x\nRWQ=\n", "just text"}) {
        EXPECT_EQ(verdict_on_file(key, malformed, bytes),
                  "the minisign signature is not a signature file of four lines");
    }
    EXPECT_FALSE(decode_public_key("not base64!"));
    // This one is proper base64 of a text laid out like a key file, but its key line holds only
    // two bytes. The 26 is the length of that text, 21 for the comment line and 5 for the key
    // line, and must follow any change to it.
    EXPECT_FALSE(decode_public_key(util::base64(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>("untrusted comment: x\nRWQ=\n"), 26))));
}

// Reads the key from the app's own configuration, so replacing that key means updating the id
// expected here.
TEST(Minisign, TheBuiltInKeyReads) {
    const auto key = decode_public_key(app::updater_plugin().pubkey);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key_id_text(key->key_id), "890ADB91FA5F1021");  // as its comment names it
}

}  // namespace
}  // namespace kyv::update::minisign
