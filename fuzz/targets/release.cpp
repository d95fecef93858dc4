// The release document and the package signature, as the updater takes them
// from the update service: the input is the document, a NUL and the
// package's bytes. The document is read (read_document), its signature text
// parsed (minisign::parse_signature), its trusted comment checked against the
// offered version, and the package, in a file as the updater keeps it,
// verified against a fixed key (minisign::verify_file). The same texts are
// also read as a public-key file, plain and in Base64.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"

namespace {

// A key made for these seeds with `minisign -G`; its secret half was not kept.
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key 7BF7C3F6FFB02278\n"
    "RWR4IrD/9sP3e7jru7Uet/5otA+Sismgii5U+Pa9fNo/rlNvAayh6+DX\n";

// The package as the updater holds it: the bytes in a file of their own.
int package_file(std::string_view bytes) {
    static const int fd = ::memfd_create("fuzz-package", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    if (!bytes.empty() &&
        ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::update;
    static const minisign::PublicKey kKey = [] {
        auto key = minisign::parse_public_key(kPublicKey);
        if (!key) std::abort();
        return *key;
    }();
    const std::string_view input = kyv::fuzz::text_of(data, size);
    const auto parts = kyv::fuzz::fields(input, 2);
    (void)minisign::parse_public_key(parts[0]);
    (void)minisign::decode_public_key(parts[0]);
    (void)parse_rfc3339(parts[0]);
    const auto release = read_document(parts[0], "https://updates.example/kyv/latest.json");
    if (!release) {
        // A signature file on its own, as the document would carry it.
        if (const auto signature = minisign::parse_signature(parts[0]))
            (void)minisign::verify_file(kKey, *signature, package_file(parts[1]));
        return 0;
    }
    const auto signature = minisign::parse_signature(release->signature);
    if (!signature) return 0;
    if (!check_signed_version(*signature, release->version)) return 0;
    (void)minisign::verify_file(kKey, *signature, package_file(parts[1]));
    return 0;
}
