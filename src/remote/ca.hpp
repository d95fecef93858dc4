// The desktop's identity towards paired phones: a private certificate
// authority made once in the data folder, the server certificate (the leaf)
// it issues for this host's name and LAN addresses, the files that hold both,
// the authority's fingerprint, and the host-name rule. A phone trusts the
// authority once; every leaf issued later is accepted through it.
//
// Files in the data folder (created 0700 with its parents when missing). Each
// is written whole through a temp file and a rename, mode 0600:
//   remote-ca.der        the authority certificate, DER
//   remote-ca-key.pem    its private key: PKCS#8 PEM ("PRIVATE KEY"), Base64
//                        lines of 64 characters, every line ended by CR LF
//   remote-leaf.der      the current leaf certificate, DER
//   remote-leaf-key.pem  the leaf's private key, same form; kept across issues
//   remote-leaf-ips.txt  the address list of the current leaf (recorded_text)
//
// Certificates: ECDSA P-256 keys, ECDSA-with-SHA-256 signatures, 16 random
// bytes of serial number (positive, non-zero) at every issue.
//  - authority: subject CN "Kyv Desktop Local CA", O "Kyv", self-signed; valid
//    from 2020-01-01T00:00:00Z until 3650 days after its creation; CA, path
//    length 0; key usage certificate and CRL signing; subject key identifier;
//    name constraints permitting only the private, shared, link-local and
//    loopback IPv4 ranges and the DNS names "local" and "localhost" (and what
//    is under them), so a leaf issued after the LAN changes still verifies.
//  - leaf: subject CN "Kyv Desktop", issued by the stored authority; valid
//    from a day before issue for 396 days after it; key usage digital
//    signature and key encipherment; extended key usage server
//    authentication; authority key identifier; alternative names: the host
//    name, "localhost", then each address of the list inside the authority's
//    ranges (permitted_address), in list order.
//
// load_or_create, under one process-wide lock:
//  1. The authority: both files present, parsed, the certificate one that
//     may issue certificates (its extensions read, a CA, signing
//     certificates allowed, its own issuer), and the key the certificate's
//     own → kept. Otherwise a new authority is made (certificate
//     written before key); when it replaces files that were there, one line
//     says so in the start-up log, since phones must then trust it anew.
//  2. The leaf key: the stored one, or a new one written when the file is
//     missing. A stored key that cannot be parsed is an error.
// A stored key (either) parses only when its private part gives the public
// part stored beside it: a damaged one would sign what its public key, and
// so no phone, ever verifies.
//  3. The stored leaf is served again only when the recorded address text
//     equals this list's, and the leaf parses, is issued and signed by the
//     current authority, names the current host, holds the current leaf key
//     and has more than 30 days left. Otherwise a new leaf is issued and
//     written, then the address text.
// A crash between two writes leaves files the next call repairs: a lone
// authority file or a mismatched pair makes a new authority, a leaf that does
// not match its key or record is issued again.
//
// Errors are the display text of what failed (a file, a key, the crypto
// library), with no prefix naming the step.
//
// Threads: load_or_create may be called from any thread; calls run one at a
// time. The other functions keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace kyv::remote::ca {

inline constexpr std::string_view kCaCertFile = "remote-ca.der";
inline constexpr std::string_view kCaKeyFile = "remote-ca-key.pem";
inline constexpr std::string_view kLeafCertFile = "remote-leaf.der";
inline constexpr std::string_view kLeafKeyFile = "remote-leaf-key.pem";
inline constexpr std::string_view kLeafAddressesFile = "remote-leaf-ips.txt";

// What both TLS servers serve and what a phone is given to trust.
struct ServerIdentity {
    std::vector<unsigned char> leaf_der;      // the leaf certificate, DER; the whole chain served
    std::vector<unsigned char> leaf_key_der;  // its private key, PKCS#8 DER
    std::vector<unsigned char> ca_der;        // the authority certificate, DER, as stored
    std::string fingerprint;                  // SHA-256 of ca_der, 64 lower-case hex digits
};

// Keeps, in order, the ASCII letters (lower-cased), ASCII digits and "-" of
// `text`; every other character is dropped.
std::string slug_chars(std::string_view text);

// The host name of `name`: its slug_chars without leading and trailing "-",
// cut to 63 characters (then trailing "-" removed again), "kyv" when nothing
// is left; followed by ".local".
std::string host_slug(std::string_view name);

// This desktop's host name: host_slug of the first of COMPUTERNAME, HOSTNAME
// and gethostname(2) that is present and valid UTF-8, else of "".
std::string host_name(const platform::EnvReader& env = platform::process_env);

// True when `address` is an IPv4 address in dotted decimal inside one of the
// authority's permitted ranges: 10/8, 172.16/12, 192.168/16 (private),
// 100.64/10 (shared), 169.254/16 (link-local), 127/8 (loopback). Only such
// addresses are named in a leaf.
bool permitted_address(std::string_view address);

// The record of an address list: its texts sorted in ascending byte order,
// joined by "," (no spaces, no line end).
std::string recorded_text(const std::vector<std::string>& addresses);

// Loads or makes the authority and the leaf in `folder` for `addresses` (the
// list lan_addresses gave), as the file head says. `now_ms` is the wall clock
// in milliseconds since the epoch; it dates new certificates and judges how
// long the stored leaf has left.
Result<ServerIdentity> load_or_create(const std::filesystem::path& folder,
                                      const std::vector<std::string>& addresses,
                                      std::int64_t now_ms = util::now_ms());

// Test seam for crash trials: `hook` is called with the file name after each
// file load_or_create writes. Set it before any call, on a thread of its own
// process (a forked child); an empty hook removes it.
void set_after_write_hook(std::function<void(std::string_view file_name)> hook);

}  // namespace kyv::remote::ca
