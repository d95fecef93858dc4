// The desktop's stored identity towards phones, as the remote start reads it
// back (remote::ca::load_or_create): the five files of the data folder (the
// authority's certificate and key, the leaf's certificate and key, the
// leaf's address record) as a damaged disk, an older build or another
// program may have left them, handed to OpenSSL's readers. The input is a
// byte whose low five bits say which of the files exist, then for each one
// that does, in that order, two bytes of its length (big-endian) and its
// bytes (the last one present takes the rest).
//
// Whatever the files held, the call either fails with a text or gives an
// identity that holds: the fingerprint is the SHA-256 of the authority
// certificate as it now lies on disk, the leaf is issued and signed by that
// authority and certifies the key handed out with it; and the files it left
// read back, at once, as the same identity byte for byte.
//
// The files go to a folder in memory (/dev/shm) when there is one: every
// file written is flushed, which on a disk would cost more than the input.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_input.hpp"
#include "fuzz_session.hpp"
#include "platform/files.hpp"
#include "remote/ca.hpp"
#include "util/crypto.hpp"
#include "util/openssl_ptr.hpp"

namespace {

using namespace kyv;
namespace fs = std::filesystem;

constexpr std::string_view kFiles[] = {remote::ca::kCaCertFile, remote::ca::kCaKeyFile,
                                       remote::ca::kLeafCertFile, remote::ca::kLeafKeyFile,
                                       remote::ca::kLeafAddressesFile};
// The addresses the identity is asked for, and a fixed clock (2026-06-01).
const std::vector<std::string> kAddresses = {"192.168.1.9", "127.0.0.1"};
constexpr std::int64_t kNowMs = 1780272000000;

const fs::path& identity_folder() {
    static const fs::path folder = [] {
        std::string path = "/dev/shm/kyv-fuzz-identity-XXXXXX";
        if (::mkdtemp(path.data()) == nullptr) {
            path = (fuzz::private_folder() / "identity-XXXXXX").string();
            if (::mkdtemp(path.data()) == nullptr) std::abort();
        }
        static std::string removed_at_exit;
        removed_at_exit = path;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(removed_at_exit, ignored);
        });
        return fs::path(path);
    }();
    return folder;
}

util::X509Ptr certificate(const std::vector<unsigned char>& der) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) std::abort();
    const unsigned char* in = der.data();
    util::X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    if (!cert || in != der.data() + der.size()) std::abort();
    return cert;
}

// What the identity must hold (the file head).
void check(const remote::ca::ServerIdentity& identity) {
    const auto stored = platform::read_file(identity_folder() / remote::ca::kCaCertFile);
    if (!stored || std::string(identity.ca_der.begin(), identity.ca_der.end()) != *stored)
        std::abort();
    if (identity.fingerprint != util::sha256_hex(identity.ca_der)) std::abort();
    const util::X509Ptr authority = certificate(identity.ca_der);
    const util::X509Ptr leaf = certificate(identity.leaf_der);
    if (X509_check_issued(authority.get(), leaf.get()) != X509_V_OK) std::abort();
    if (X509_verify(leaf.get(), X509_get0_pubkey(authority.get())) != 1) std::abort();
    const unsigned char* in = identity.leaf_key_der.data();
    const util::KeyPtr key(d2i_AutoPrivateKey(nullptr, &in,
                                              static_cast<long>(identity.leaf_key_der.size())));
    if (!key || EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()) != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)identity_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text_of(data, size);
    const fs::path& folder = identity_folder();
    const unsigned present = fuzz::first_byte(input);
    if (!input.empty()) input.remove_prefix(1);
    for (std::size_t i = 0; i < std::size(kFiles); ++i) {
        const fs::path path = folder / kFiles[i];
        std::error_code ignored;
        fs::remove(path, ignored);
        if ((present & (1U << i)) == 0) continue;
        std::size_t length = input.size();
        if (input.size() >= 2) {
            length = std::min<std::size_t>(
                input.size() - 2, static_cast<std::size_t>(static_cast<std::uint8_t>(input[0])) << 8 |
                                      static_cast<std::uint8_t>(input[1]));
            input.remove_prefix(2);
        }
        if (!platform::write_file_no_follow(path, input.substr(0, length),
                                            platform::IfExists::Replace))
            std::abort();
        input.remove_prefix(length);
    }
    const auto identity = remote::ca::load_or_create(folder, kAddresses, kNowMs);
    if (!identity) {
        if (identity.error().empty()) std::abort();
        return 0;
    }
    check(*identity);
    const auto again = remote::ca::load_or_create(folder, kAddresses, kNowMs);
    if (!again || again->leaf_der != identity->leaf_der ||
        again->leaf_key_der != identity->leaf_key_der || again->ca_der != identity->ca_der)
        std::abort();
    return 0;
}
