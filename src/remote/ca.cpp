// The certificate authority and the leaf on OpenSSL's X.509 API. Every
// OpenSSL object is held by a unique_ptr; every failure drains the library's
// thread-local error queue into the error text, so no stale entry confuses
// the next caller on this thread.
#include "remote/ca.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "boot/startup_log.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "text/text.hpp"
#include "util/crypto.hpp"
#include "util/openssl_ptr.hpp"

namespace kyv::remote::ca {
namespace {

using Bytes = std::vector<unsigned char>;

using Key = util::KeyPtr;
using Cert = util::X509Ptr;
using Bio = util::BioPtr;
using Bignum = util::OpensslPtr<BIGNUM, BN_free>;
using Extension = util::OpensslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using Names = util::OpensslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using Pkcs8 = util::OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using KeyContext = util::OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

constexpr std::string_view kCaCommonName = "Kyv Desktop Local CA";
constexpr std::string_view kCaOrganisation = "Kyv";
constexpr std::string_view kLeafCommonName = "Kyv Desktop";
constexpr std::string_view kKeyPemLabel = "PRIVATE KEY";

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kCaNotBefore = 1577836800;  // 2020-01-01T00:00:00Z
constexpr std::int64_t kCaDays = 3650;
constexpr std::int64_t kLeafDays = 396;
constexpr std::int64_t kLeafBackdateDays = 1;
// A stored leaf with this little time left is issued again.
constexpr std::int64_t kLeafRenewDays = 30;
constexpr std::size_t kSerialBytes = 16;
constexpr std::size_t kMaxSlug = 63;

struct Ipv4Range {
    std::uint32_t base;
    int prefix;
};
// The authority's permitted address ranges, and what a leaf may name.
constexpr std::array<Ipv4Range, 6> kPermittedRanges{{
    {0x0A000000, 8},   // 10.0.0.0/8
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0A80000, 16},  // 192.168.0.0/16
    {0x64400000, 10},  // 100.64.0.0/10
    {0xA9FE0000, 16},  // 169.254.0.0/16
    {0x7F000000, 8},   // 127.0.0.0/8
}};
// The authority's permitted DNS names; each also permits every name under it.
constexpr std::array<std::string_view, 2> kPermittedDns{"local", "localhost"};

std::function<void(std::string_view)>& after_write_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

// Held for the whole of load_or_create: one identity per data folder, never
// two writers racing over its files.
std::mutex& identity_mutex() {
    static std::mutex mutex;
    return mutex;
}

// `what`, followed by the crypto library's reason for the earliest error in
// the queue when it has one; the queue is emptied.
std::string crypto_error(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (reason == nullptr) return std::string(what);
    return fmt::format("{}: {}", what, reason);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    const std::string copy(text);
    in_addr address{};
    if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

// ---- files

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The identity's folder and whether a file was written there in this pass.
struct IdentityFiles {
    const std::filesystem::path& folder;
    bool wrote = false;
};

// Writes one file of the identity, its content flushed to disk; the folder,
// and with it the file's name, is flushed once after the last of them
// (load_or_create), before anything the files hold is served.
Result<void> write(IdentityFiles& files, std::string_view name, std::string_view content) {
    TRY(platform::write_file_atomically(files.folder / name, content, 0600,
                                        platform::Durability::FolderFlushedByCaller));
    files.wrote = true;
    if (const auto& hook = after_write_hook()) hook(name);
    return {};
}

// The file's content, none when it is missing; any other failure is an error.
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path) {
    auto content = platform::read_file_if_present(path);
    if (!content)
        return fail(
            fmt::format("could not read {}: {}", platform::path_text(path), content.error()));
    return std::move(*content);
}

// ---- keys

Result<Key> new_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return fail(crypto_error("could not make a P-256 key"));
    return key;
}

Result<Bytes> pkcs8_der(EVP_PKEY* key) {
    const Pkcs8 info(EVP_PKEY2PKCS8(key));
    if (!info) return fail(crypto_error("could not encode a private key"));
    const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (size <= 0) return fail(crypto_error("could not encode a private key"));
    Bytes der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != size)
        return fail(crypto_error("could not encode a private key"));
    return der;
}

Result<std::string> key_pem(EVP_PKEY* key) {
    return util::pem(kKeyPemLabel, TRY(pkcs8_der(key)), "\r\n");
}

// The key in `pem`; none when it holds no readable key. Never asks for a
// pass phrase: an encrypted key does not read. Nor does one whose private
// part does not give the public part stored beside it (a damaged file can
// still parse): what it signs, its public key would never verify.
Key parse_key(std::string_view pem) {
    Bio bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX))));
    if (!bio) return nullptr;
    auto no_pass_phrase = [](char*, int, int, void*) { return -1; };
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (key) {
        const KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        if (!context || EVP_PKEY_pairwise_check(context.get()) != 1) key.reset();
    }
    ERR_clear_error();
    return key;
}

// ---- certificates

// The certificate in `der`; none unless the bytes are exactly one certificate.
Cert parse_cert(std::span<const unsigned char> der) {
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const unsigned char* in = der.data();
    Cert cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    ERR_clear_error();
    if (cert && in != der.data() + der.size()) return nullptr;
    return cert;
}

Result<Bytes> cert_der(X509* cert) {
    const int size = i2d_X509(cert, nullptr);
    if (size <= 0) return fail(crypto_error("could not encode a certificate"));
    Bytes der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    if (i2d_X509(cert, &out) != size) return fail(crypto_error("could not encode a certificate"));
    return der;
}

Result<void> set_random_serial(X509* cert) {
    std::array<unsigned char, kSerialBytes> bytes{};
    do {
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            return fail(crypto_error("the random generator failed"));
        bytes[0] &= 0x7f;  // a positive number
    } while (std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; }));
    const Bignum number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) == nullptr)
        return fail(crypto_error("could not set a serial number"));
    return {};
}

Result<void> set_validity(X509* cert, std::int64_t not_before, std::int64_t not_after) {
    if (ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(not_before)) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(not_after)) == nullptr)
        return fail(crypto_error("could not set a certificate's dates"));
    return {};
}

Result<void> add_name_entry(X509_NAME* name, int nid, std::string_view value) {
    if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
        return fail(crypto_error("could not name a certificate's subject"));
    return {};
}

// A fresh version 3 certificate of `subject_key` with a random serial.
Result<Cert> new_cert(EVP_PKEY* subject_key) {
    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        X509_set_pubkey(cert.get(), subject_key) != 1)
        return fail(crypto_error("could not make a certificate"));
    TRY(set_random_serial(cert.get()));
    return cert;
}

// Adds the extension `nid` written in the library's configuration syntax.
// `issuer` is the certificate whose key identifier an authority key
// identifier takes.
Result<void> add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    const Extension extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || X509_add_ext(cert, extension.get(), -1) != 1)
        return fail(crypto_error(fmt::format("could not add the extension {}", OBJ_nid2sn(nid))));
    return {};
}

std::string name_constraints() {
    std::string value = "critical";
    for (const Ipv4Range& range : kPermittedRanges) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
        const auto dotted = [](std::uint32_t a) {
            return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
        };
        value += fmt::format(",permitted;IP:{}/{}", dotted(range.base), dotted(mask));
    }
    for (std::string_view name : kPermittedDns) value += fmt::format(",permitted;DNS:{}", name);
    return value;
}

Result<void> sign(X509* cert, EVP_PKEY* key) {
    if (X509_sign(cert, key, EVP_sha256()) <= 0)
        return fail(crypto_error("could not sign a certificate"));
    return {};
}

Result<Cert> make_authority(EVP_PKEY* key, std::int64_t now) {
    Cert cert = TRY(new_cert(key));
    X509_NAME* subject = X509_get_subject_name(cert.get());
    TRY(add_name_entry(subject, NID_commonName, kCaCommonName));
    TRY(add_name_entry(subject, NID_organizationName, kCaOrganisation));
    if (X509_set_issuer_name(cert.get(), subject) != 1)
        return fail(crypto_error("could not make a certificate"));
    TRY(set_validity(cert.get(), kCaNotBefore, now + kCaDays * kDaySeconds));
    TRY(add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
    TRY(add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
    TRY(add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
    TRY(add_extension(cert.get(), cert.get(), NID_name_constraints, name_constraints()));
    TRY(sign(cert.get(), key));
    return cert;
}

// The leaf's alternative names: the host name, "localhost", then each
// permitted address in list order.
Result<void> add_leaf_names(X509* cert, const std::string& host,
                            const std::vector<std::string>& addresses) {
    Names names(sk_GENERAL_NAME_new_null());
    if (!names) return fail(crypto_error("could not name the certificate"));
    const auto push = [&](int type, const std::string& value) -> Result<void> {
        GENERAL_NAME* name = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, type, value.c_str(), 0);
        if (name == nullptr || sk_GENERAL_NAME_push(names.get(), name) <= 0) {
            GENERAL_NAME_free(name);
            return fail(crypto_error(fmt::format("could not name the certificate {}", value)));
        }
        return {};
    };
    TRY(push(GEN_DNS, host));
    TRY(push(GEN_DNS, "localhost"));
    for (const std::string& address : addresses)
        if (permitted_address(address)) TRY(push(GEN_IPADD, address));
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return fail(crypto_error("could not name the certificate"));
    return {};
}

Result<Cert> issue_leaf(X509* authority, EVP_PKEY* authority_key, EVP_PKEY* leaf_key,
                        const std::string& host, const std::vector<std::string>& addresses,
                        std::int64_t now) {
    Cert cert = TRY(new_cert(leaf_key));
    TRY(add_name_entry(X509_get_subject_name(cert.get()), NID_commonName, kLeafCommonName));
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(authority)) != 1)
        return fail(crypto_error("could not make a certificate"));
    TRY(set_validity(cert.get(), now - kLeafBackdateDays * kDaySeconds,
                     now + kLeafDays * kDaySeconds));
    TRY(add_extension(cert.get(), authority, NID_key_usage,
                      "critical,digitalSignature,keyEncipherment"));
    TRY(add_extension(cert.get(), authority, NID_ext_key_usage, "serverAuth"));
    TRY(add_extension(cert.get(), authority, NID_authority_key_identifier, "keyid:always"));
    TRY(add_leaf_names(cert.get(), host, addresses));
    TRY(sign(cert.get(), authority_key));
    return cert;
}

// ---- the authority

struct Authority {
    Cert cert;
    Key key;
    Bytes der;  // as stored
};

// Why a stored authority cannot be kept, or none when it can; fills `out`.
std::optional<std::string> stored_authority(const std::optional<std::string>& der_text,
                                            const std::optional<std::string>& key_text,
                                            Authority& out) {
    if (!der_text) return fmt::format("{} is missing", kCaCertFile);
    if (!key_text) return fmt::format("{} is missing", kCaKeyFile);
    out.der.assign(der_text->begin(), der_text->end());
    out.cert = parse_cert(out.der);
    if (!out.cert) return fmt::format("{} is not a certificate", kCaCertFile);
    // A certificate whose extensions do not read (a damaged file can still
    // parse), or that may not sign certificates, issues leaves no phone
    // verifies.
    const bool authority = X509_check_ca(out.cert.get()) != 0 &&
                           X509_check_issued(out.cert.get(), out.cert.get()) == X509_V_OK;
    ERR_clear_error();
    if (!authority) return fmt::format("{} is not a certificate authority", kCaCertFile);
    out.key = parse_key(*key_text);
    if (!out.key) return fmt::format("{} holds no readable private key", kCaKeyFile);
    const bool match = EVP_PKEY_eq(X509_get0_pubkey(out.cert.get()), out.key.get()) == 1;
    ERR_clear_error();
    if (!match) return fmt::format("{} is not the key of {}", kCaKeyFile, kCaCertFile);
    return std::nullopt;
}

// The stored authority when both files are there and the key is the
// certificate's own; else a new one, written certificate first, then key.
Result<Authority> create_authority(IdentityFiles& files, std::int64_t now) {
    const std::filesystem::path& folder = files.folder;
    const auto der_text = TRY(read_if_present(folder / kCaCertFile));
    const auto key_text = TRY(read_if_present(folder / kCaKeyFile));
    Authority authority;
    const std::optional<std::string> unusable = stored_authority(der_text, key_text, authority);
    if (!unusable) return authority;

    authority.key = TRY(new_key());
    authority.cert = TRY(make_authority(authority.key.get(), now));
    authority.der = TRY(cert_der(authority.cert.get()));
    const std::string pem = TRY(key_pem(authority.key.get()));
    TRY(write(files, kCaCertFile, as_text(authority.der)));
    TRY(write(files, kCaKeyFile, pem));
    if (der_text || key_text)
        boot::log_line(fmt::format(
            "[remote] {}: made a new certificate authority; paired phones must trust it again",
            *unusable));
    return authority;
}

// ---- the leaf

// The stored leaf key, or a new one written when the file is missing; a file
// that holds no readable key is an error (never silently replaced).
Result<Key> leaf_key(IdentityFiles& files) {
    if (const auto text = TRY(read_if_present(files.folder / kLeafKeyFile))) {
        Key key = parse_key(*text);
        if (!key) return fail(fmt::format("{} holds no readable private key", kLeafKeyFile));
        return key;
    }
    Key key = TRY(new_key());
    const std::string pem = TRY(key_pem(key.get()));
    TRY(write(files, kLeafKeyFile, pem));
    return key;
}

// True when `leaf` may be served again for `host` at `now`.
bool still_good(X509* leaf, const Authority& authority, EVP_PKEY* leaf_key, const std::string& host,
                std::int64_t now) {
    const bool good =
        X509_check_issued(authority.cert.get(), leaf) == X509_V_OK &&
        X509_verify(leaf, authority.key.get()) == 1 &&
        EVP_PKEY_eq(X509_get0_pubkey(leaf), leaf_key) == 1 &&
        X509_check_host(leaf, host.data(), host.size(),
                        X509_CHECK_FLAG_NO_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                        nullptr) == 1 &&
        ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf),
                             static_cast<time_t>(now + kLeafRenewDays * kDaySeconds)) == 1;
    ERR_clear_error();
    return good;
}

// The stored leaf's bytes when it may be served again, else none.
std::optional<Bytes> reusable_leaf(const std::filesystem::path& folder, const std::string& recorded,
                                   const Authority& authority, EVP_PKEY* leaf_key,
                                   const std::string& host, std::int64_t now) {
    const auto stored_record = platform::read_file(folder / kLeafAddressesFile);
    if (!stored_record || *stored_record != recorded) return std::nullopt;
    const auto stored = platform::read_file(folder / kLeafCertFile);
    if (!stored) return std::nullopt;
    Bytes der(stored->begin(), stored->end());
    const Cert leaf = parse_cert(der);
    if (!leaf || !still_good(leaf.get(), authority, leaf_key, host, now)) return std::nullopt;
    return der;
}

}  // namespace

std::string slug_chars(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
            out += c;
        else if (c >= 'A' && c <= 'Z')
            out += text::ascii_lower(c);
    }
    return out;
}

std::string host_slug(std::string_view name) {
    const auto drop_trailing_dashes = [](std::string& s) {
        const std::size_t last = s.find_last_not_of('-');
        s.erase(last == std::string::npos ? 0 : last + 1);
    };
    std::string slug = slug_chars(name);
    slug.erase(0, slug.find_first_not_of('-'));
    drop_trailing_dashes(slug);
    if (slug.size() > kMaxSlug) {
        slug.resize(kMaxSlug);
        drop_trailing_dashes(slug);
    }
    if (slug.empty()) slug = "kyv";
    return slug + ".local";
}

std::string host_name(const platform::EnvReader& env) {
    for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
        const std::optional<std::string> value = env(variable);
        if (value && text::is_valid_utf8(*value)) return host_slug(*value);
    }
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) == 0) {
        const std::string_view name(buffer.data());
        if (text::is_valid_utf8(name)) return host_slug(name);
    }
    return host_slug("");
}

bool permitted_address(std::string_view address) {
    const std::optional<std::uint32_t> ip = parse_ipv4(address);
    if (!ip) return false;
    return std::any_of(kPermittedRanges.begin(), kPermittedRanges.end(), [&](const Ipv4Range& r) {
        return (*ip >> (32 - r.prefix)) == (r.base >> (32 - r.prefix));
    });
}

std::string recorded_text(const std::vector<std::string>& addresses) {
    std::vector<std::string> sorted = addresses;
    std::sort(sorted.begin(), sorted.end());
    return fmt::format("{}", fmt::join(sorted, ","));
}

Result<ServerIdentity> load_or_create(const std::filesystem::path& folder,
                                      const std::vector<std::string>& addresses,
                                      std::int64_t now_ms) {
    const std::lock_guard lock(identity_mutex());
    ERR_clear_error();
    const std::int64_t now = now_ms / 1000;
    TRY(platform::create_folders(folder));
    // One flush of the folder for all the files written below, also when a
    // later step fails.
    struct FlushedWhenDone : IdentityFiles {
        ~FlushedWhenDone() {
            if (wrote) (void)platform::flush_folder(folder);
        }
    } files{{folder}};
    const Authority authority = TRY(create_authority(files, now));
    const Key key = TRY(leaf_key(files));
    const std::string host = host_name();
    const std::string recorded = recorded_text(addresses);

    ServerIdentity identity;
    if (auto reused = reusable_leaf(folder, recorded, authority, key.get(), host, now)) {
        identity.leaf_der = std::move(*reused);
    } else {
        const Cert leaf = TRY(
            issue_leaf(authority.cert.get(), authority.key.get(), key.get(), host, addresses, now));
        identity.leaf_der = TRY(cert_der(leaf.get()));
        TRY(write(files, kLeafCertFile, as_text(identity.leaf_der)));
        TRY(write(files, kLeafAddressesFile, recorded));
    }
    identity.leaf_key_der = TRY(pkcs8_der(key.get()));
    identity.ca_der = authority.der;
    identity.fingerprint = util::sha256_hex(authority.der);
    return identity;
}

void set_after_write_hook(std::function<void(std::string_view file_name)> hook) {
    after_write_hook() = std::move(hook);
}

}  // namespace kyv::remote::ca
