// The certificate authority and the leaf, judged by the openssl tool as a
// phone's verifier would judge them: the profile, verification before and
// after the LAN changes, what is kept and what is made anew, the files and
// their modes, crashes between writes, and a real TLS handshake with the
// identity.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "boot/startup_log.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/env.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_dir.hpp"
#include "remote/ca.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace kyv::remote::ca {
namespace {

namespace fs = std::filesystem;
using testing::ProgramOutcome;
using testing::run_program;
using List = std::vector<std::string>;

constexpr std::int64_t kDayMs = 86'400'000;

const List kAddresses = {"192.168.1.9", "10.0.0.2", "8.8.4.4", "100.100.1.1", "127.0.0.1"};
const List kMovedAddresses = {"192.168.7.7", "10.20.30.40", "127.0.0.1"};

std::string text_of(const std::vector<unsigned char>& bytes) {
    return {bytes.begin(), bytes.end()};
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ServerIdentity must(Result<ServerIdentity> identity) {
    if (!identity) throw std::runtime_error("load_or_create failed: " + identity.error());
    return std::move(*identity);
}

// Changes the private scalar of the P-256 key in `key_file` by one, its
// public point left as it was: the file still parses as that key pair.
void damage_private_part(const fs::path& key_file) {
    std::string body = testing::read_file(key_file);
    for (const std::string_view armour : {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----",
                                          "\r", "\n"})
        for (std::size_t at; (at = body.find(armour)) != std::string::npos;)
            body.erase(at, armour.size());
    std::string der = util::base64_decode(body).value();
    // ECPrivateKey: version 1, then the scalar's 32 bytes.
    const std::size_t scalar = der.find(std::string_view("\x02\x01\x01\x04\x20", 5));
    ASSERT_NE(scalar, std::string::npos);
    der[scalar + 5 + 31] ^= 0x01;
    testing::write_file(key_file,
                        util::pem("PRIVATE KEY",
                                  std::span(reinterpret_cast<const unsigned char*>(der.data()),
                                            der.size()),
                                  "\r\n"));
}

// An identity written out as PEM files for the openssl tool.
struct Pems {
    fs::path ca, leaf;
};

Pems write_pems(const fs::path& folder, const ServerIdentity& identity, const std::string& tag) {
    Pems pems{folder / ("ca-" + tag + ".pem"), folder / ("leaf-" + tag + ".pem")};
    testing::write_file(pems.ca, util::pem("CERTIFICATE", identity.ca_der, "\n"));
    testing::write_file(pems.leaf, util::pem("CERTIFICATE", identity.leaf_der, "\n"));
    return pems;
}

ProgramOutcome openssl(List args) {
    args.insert(args.begin(), "openssl");
    return run_program(args);
}

// `openssl verify` of the leaf against the authority as a TLS server.
ProgramOutcome verify(const Pems& pems, const List& extra = {}) {
    List args = {"verify", "-CAfile", pems.ca.string(), "-purpose", "sslserver"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(pems.leaf.string());
    return openssl(args);
}

void expect_verifies(const Pems& pems, const List& extra = {}) {
    const ProgramOutcome outcome = verify(pems, extra);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, pems.leaf.string() + ": OK\n");
}

std::string cert_text(const fs::path& pem) {
    const ProgramOutcome outcome = openssl({"x509", "-in", pem.string(), "-noout", "-text"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    return outcome.out;
}

// The trimmed line that follows `heading` in openssl's text of a certificate.
std::string line_after(const std::string& text, const std::string& heading) {
    const std::size_t at = text.find(heading);
    if (at == std::string::npos) return "<no " + heading + ">";
    const std::size_t begin = text.find_first_not_of(' ', text.find('\n', at) + 1);
    return text.substr(begin, text.find('\n', begin) - begin);
}

std::string serial_of(const fs::path& pem) {
    return openssl({"x509", "-in", pem.string(), "-noout", "-serial"}).out;
}

std::string public_key_of_cert(const fs::path& pem) {
    return openssl({"x509", "-in", pem.string(), "-noout", "-pubkey"}).out;
}

std::string public_key_of_key(const fs::path& key) {
    return openssl({"pkey", "-in", key.string(), "-pubout"}).out;
}

// ---- names

TEST(HostSlug, Rule) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Desktop_Ä7--", "desktop7.local"},
        {"--PC--", "pc.local"},
        {"", "kyv.local"},
        {"Äöü _!.", "kyv.local"},
        {"---", "kyv.local"},
        {"a-B-9", "a-b-9.local"},
        {std::string(70, 'x'), std::string(63, 'x') + ".local"},
        // The cut at 63 ends in dashes: they go as well.
        {std::string(60, 'y') + "-----" + "zzzzz", std::string(60, 'y') + ".local"},
        {"-" + std::string(63, 'q') + "-r", std::string(63, 'q') + ".local"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_slug(c.in), c.out) << c.in;
    EXPECT_EQ(slug_chars("Desktop_Ä7--"), "desktop7--");
}

TEST(HostName, FirstUsableSourceWins) {
    char buffer[256] = {};
    ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
    const std::string system = host_slug(buffer);
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::string expected;
    } cases[] = {
        {"computer name first",
         {{"COMPUTERNAME", "Work-PC"}, {"HOSTNAME", "other"}},
         "work-pc.local"},
        {"host name next", {{"HOSTNAME", "Box_1"}}, "box1.local"},
        {"invalid UTF-8 skipped", {{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "Box"}}, "box.local"},
        {"present but empty", {{"COMPUTERNAME", ""}, {"HOSTNAME", "Box"}}, "kyv.local"},
        {"neither: the kernel's name", {}, system},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_name(testing::env_from(c.env)), c.expected) << c.name;
}

TEST(PermittedAddress, PrivateSharedLinkLocalAndLoopbackOnly) {
    const struct {
        const char* address;
        bool permitted;
    } cases[] = {
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"192.168.0.1", true},
        {"192.169.0.1", false},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.0", false},
        {"100.63.255.255", false},
        {"169.254.10.1", true},
        {"127.0.1.1", true},
        {"8.8.4.4", false},
        {"::1", false},
        {"fe80::1", false},
        {"192.168.1", false},
        {"192.168.001.1", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(permitted_address(c.address), c.permitted) << c.address;
}

// ---- the certificates, by the oracle

TEST(Identity, ProfileAsOpensslReadsIt) {
    testing::TempDir dir;
    const ServerIdentity id = must(load_or_create(dir / "data", kAddresses));
    const Pems pems = write_pems(dir.path(), id, "a");
    const std::string host = host_name();

    expect_verifies(pems, {"-verify_hostname", host});
    expect_verifies(pems, {"-verify_hostname", "localhost"});
    for (const std::string ip : {"192.168.1.9", "10.0.0.2", "100.100.1.1", "127.0.0.1"})
        expect_verifies(pems, {"-verify_ip", ip});
    const ProgramOutcome other_name = verify(pems, {"-verify_hostname", "other.local"});
    EXPECT_NE(other_name.exit_code, 0);
    EXPECT_NE(other_name.err.find("hostname mismatch"), std::string::npos) << other_name.err;

    const std::string ca = cert_text(pems.ca);
    EXPECT_NE(ca.find("Subject: CN = Kyv Desktop Local CA, O = Kyv\n"), std::string::npos) << ca;
    EXPECT_NE(ca.find("Issuer: CN = Kyv Desktop Local CA, O = Kyv\n"), std::string::npos);
    EXPECT_NE(ca.find("Not Before: Jan  1 00:00:00 2020 GMT"), std::string::npos);
    EXPECT_EQ(line_after(ca, "X509v3 Basic Constraints: critical"), "CA:TRUE, pathlen:0");
    EXPECT_EQ(line_after(ca, "X509v3 Key Usage: critical"), "Certificate Sign, CRL Sign");
    EXPECT_NE(ca.find("X509v3 Subject Key Identifier:"), std::string::npos);
    EXPECT_NE(ca.find("X509v3 Name Constraints: critical\n"
                      "                Permitted:\n"
                      "                  IP:10.0.0.0/255.0.0.0\n"
                      "                  IP:172.16.0.0/255.240.0.0\n"
                      "                  IP:192.168.0.0/255.255.0.0\n"
                      "                  IP:100.64.0.0/255.192.0.0\n"
                      "                  IP:169.254.0.0/255.255.0.0\n"
                      "                  IP:127.0.0.0/255.0.0.0\n"
                      "                  DNS:local\n"
                      "                  DNS:localhost\n"),
              std::string::npos)
        << ca;

    const std::string leaf = cert_text(pems.leaf);
    EXPECT_NE(leaf.find("Subject: CN = Kyv Desktop\n"), std::string::npos) << leaf;
    EXPECT_NE(leaf.find("Issuer: CN = Kyv Desktop Local CA, O = Kyv\n"), std::string::npos);
    EXPECT_EQ(line_after(leaf, "X509v3 Key Usage: critical"),
              "Digital Signature, Key Encipherment");
    EXPECT_EQ(line_after(leaf, "X509v3 Extended Key Usage:"), "TLS Web Server Authentication");
    EXPECT_EQ(line_after(leaf, "X509v3 Subject Alternative Name:"),
              fmt::format("DNS:{}, DNS:localhost, IP Address:192.168.1.9, IP Address:10.0.0.2, "
                          "IP Address:100.100.1.1, IP Address:127.0.0.1",
                          host));
    EXPECT_NE(leaf.find("X509v3 Authority Key Identifier:"), std::string::npos);
    EXPECT_EQ(leaf.find("Basic Constraints"), std::string::npos);
    for (const std::string* text : {&ca, &leaf}) {
        EXPECT_NE(text->find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
        EXPECT_NE(text->find("NIST CURVE: P-256"), std::string::npos);
        // 16 random bytes with the top bit clear: at most 16 octets printed.
        const std::string serial = line_after(*text, "Serial Number:");
        EXPECT_LE(serial.size(), 16u * 3 - 1) << serial;
    }
}

TEST(Identity, LeafValidityAroundTheMomentOfIssue) {
    testing::TempDir dir;
    const std::int64_t now_ms = util::now_ms() + 5 * kDayMs;  // not the real clock
    const ServerIdentity id = must(load_or_create(dir / "data", kAddresses, now_ms));
    const Pems pems = write_pems(dir.path(), id, "a");
    const std::int64_t now = now_ms / 1000;
    const struct {
        std::int64_t at;
        const char* error;  // nullptr: verifies
    } cases[] = {
        {now - 86400 - 60, "certificate is not yet valid"},
        {now - 86400 + 60, nullptr},
        {now + 396 * 86400 - 60, nullptr},
        {now + 396 * 86400 + 60, "certificate has expired"},
    };
    for (const auto& c : cases) {
        const ProgramOutcome outcome = verify(pems, {"-attime", std::to_string(c.at)});
        if (c.error == nullptr) {
            EXPECT_EQ(outcome.exit_code, 0) << c.at << outcome.err;
        } else {
            EXPECT_NE(outcome.err.find(c.error), std::string::npos) << c.at << outcome.err;
        }
    }
}

TEST(Identity, AddressChangeKeepsAuthorityAndKeyAndStillVerifies) {
    testing::TempDir dir;
    const fs::path data = dir / "data";
    const ServerIdentity first = must(load_or_create(data, kAddresses));
    const ServerIdentity moved = must(load_or_create(data, kMovedAddresses));
    EXPECT_NE(moved.leaf_der, first.leaf_der);
    EXPECT_EQ(moved.leaf_key_der, first.leaf_key_der);
    EXPECT_EQ(moved.ca_der, first.ca_der);
    EXPECT_EQ(moved.fingerprint, first.fingerprint);
    EXPECT_EQ(testing::read_file(data / kLeafAddressesFile), "10.20.30.40,127.0.0.1,192.168.7.7");

    const Pems before = write_pems(dir.path(), first, "before");
    const Pems after = write_pems(dir.path(), moved, "after");
    EXPECT_NE(serial_of(after.leaf), serial_of(before.leaf));
    // The stored authority was made for the old addresses; the new leaf still
    // verifies, for its name and for every new address.
    expect_verifies(after, {"-verify_hostname", host_name()});
    expect_verifies(after, {"-verify_ip", "192.168.7.7"});
    expect_verifies(after, {"-verify_ip", "10.20.30.40"});
    EXPECT_NE(verify(after, {"-verify_ip", "192.168.1.9"}).exit_code, 0);
}

// Leaves the openssl tool signs with the stored authority key: the name
// constraints admit what a LAN can give and refuse everything else.
TEST(Identity, NameConstraintsBindLeavesSignedByTheAuthority) {
    testing::TempDir dir;
    const fs::path data = dir / "data";
    const ServerIdentity id = must(load_or_create(data, kAddresses));
    const Pems pems = write_pems(dir.path(), id, "ca");
    const fs::path key = dir / "other-key.pem";
    const fs::path request = dir / "request.csr";
    ASSERT_EQ(
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key.string(), "-subj", "/CN=other", "-out", request.string()})
            .exit_code,
        0);
    const struct {
        const char* names;
        bool permitted;
    } cases[] = {
        {"DNS:printer.local,IP:192.168.77.1,IP:172.20.0.9,IP:169.254.1.1", true},
        {"DNS:localhost,IP:100.64.1.1", true},
        {"DNS:example.com", false},
        {"DNS:localhost.example", false},
        {"IP:8.8.4.4", false},
        {"IP:192.169.0.1", false},
    };
    for (const auto& c : cases) {
        testing::write_file(dir / "ext.cnf", fmt::format("subjectAltName={}\n", c.names));
        const Pems signed_pems{pems.ca, dir / "signed.pem"};
        const ProgramOutcome signing =
            openssl({"x509", "-req", "-in", request.string(), "-CA", pems.ca.string(), "-CAkey",
                     (data / kCaKeyFile).string(), "-set_serial", "7", "-days", "30", "-extfile",
                     (dir / "ext.cnf").string(), "-out", signed_pems.leaf.string()});
        ASSERT_EQ(signing.exit_code, 0) << signing.err;
        const ProgramOutcome outcome = verify(signed_pems);
        if (c.permitted) {
            EXPECT_EQ(outcome.exit_code, 0) << c.names << outcome.err;
        } else {
            EXPECT_NE(outcome.err.find("permitted subtree violation"), std::string::npos)
                << c.names << outcome.err;
        }
    }
}

// ---- files

TEST(Identity, FilesAndModes) {
    testing::TempDir dir;
    const fs::path data = dir / "nested" / "data";
    const ServerIdentity id = must(load_or_create(data, kAddresses));

    List names;
    for (const auto& entry : fs::directory_iterator(data))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (List{"remote-ca-key.pem", "remote-ca.der", "remote-leaf-ips.txt",
                           "remote-leaf-key.pem", "remote-leaf.der"}));
    EXPECT_EQ(mode_of(dir / "nested"), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / kCaKeyFile), 0600u);
    EXPECT_EQ(mode_of(data / kLeafKeyFile), 0600u);

    EXPECT_EQ(testing::read_file(data / kCaCertFile), text_of(id.ca_der));
    EXPECT_EQ(testing::read_file(data / kLeafCertFile), text_of(id.leaf_der));
    EXPECT_EQ(testing::read_file(data / kLeafAddressesFile),
              "10.0.0.2,100.100.1.1,127.0.0.1,192.168.1.9,8.8.4.4");
    const ProgramOutcome sum = run_program({"sha256sum", (data / kCaCertFile).string()});
    EXPECT_EQ(sum.out.substr(0, 64), id.fingerprint);

    // Keys: PKCS#8 PEM, lines of at most 64 characters, each ended by CR LF.
    const std::string leaf_key = testing::read_file(data / kLeafKeyFile);
    EXPECT_EQ(leaf_key, util::pem("PRIVATE KEY", id.leaf_key_der, "\r\n"));
    for (const fs::path& key : {data / kCaKeyFile, data / kLeafKeyFile}) {
        const std::string pem = testing::read_file(key);
        EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\r\n")) << pem;
        EXPECT_TRUE(pem.ends_with("\r\n-----END PRIVATE KEY-----\r\n")) << pem;
        std::istringstream lines(pem);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.ends_with('\r')) << line;
            EXPECT_LE(line.size(), 65u) << line;
        }
        EXPECT_EQ(openssl({"pkey", "-in", key.string(), "-noout"}).exit_code, 0) << key;
    }
    const Pems pems = write_pems(dir.path(), id, "a");
    EXPECT_EQ(public_key_of_cert(pems.leaf), public_key_of_key(data / kLeafKeyFile));
    EXPECT_EQ(public_key_of_cert(pems.ca), public_key_of_key(data / kCaKeyFile));
}

// What a second call keeps and what it makes anew after the files changed.
TEST(Identity, SecondCallKeepsOrRenews) {
    enum Renewed { None = 0, Leaf = 1, Key = 2, Authority = 4 };
    const struct {
        const char* name;
        std::function<void(const fs::path& data, const fs::path& other)> change;
        int renewed;
    } cases[] = {
        {"nothing changed", [](auto&, auto&) {}, None},
        {"authority key deleted", [](auto& d, auto&) { fs::remove(d / kCaKeyFile); },
         Authority | Leaf},
        {"authority certificate deleted", [](auto& d, auto&) { fs::remove(d / kCaCertFile); },
         Authority | Leaf},
        {"authority key of another authority",
         [](auto& d, auto& o) {
             fs::copy_file(o / kCaKeyFile, d / kCaKeyFile, fs::copy_options::overwrite_existing);
         },
         Authority | Leaf},
        {"authority certificate unreadable",
         [](auto& d, auto&) { testing::write_file(d / kCaCertFile, "not DER"); }, Authority | Leaf},
        // Still a certificate of the stored key, but no authority a phone
        // verifies a leaf through.
        {"authority certificate whose extensions do not read",
         [](auto& d, auto&) {
             std::string der = testing::read_file(d / kCaCertFile);
             // The basic constraints' value: an OCTET STRING holding a SEQUENCE.
             const std::size_t oid = der.find("\x06\x03\x55\x1d\x13");
             ASSERT_NE(oid, std::string::npos);
             const std::size_t value = der.find('\x04', oid + 5);
             ASSERT_EQ(der[value + 2], '\x30');
             der[value + 2] = '\x04';
             testing::write_file(d / kCaCertFile, der);
         },
         Authority | Leaf},
        {"authority certificate of its key that is no authority",
         [](auto& d, auto&) {
             testing::write_file(d / "no-ca.cnf",
                                 "[req]\ndistinguished_name = dn\n[dn]\n[v3]\n"
                                 "basicConstraints = critical,CA:FALSE\n");
             const ProgramOutcome made = openssl(
                 {"req", "-x509", "-new", "-key", (d / kCaKeyFile).string(), "-subj",
                  "/CN=Kyv Desktop Local CA/O=Kyv", "-days", "30", "-config",
                  (d / "no-ca.cnf").string(), "-extensions", "v3", "-outform", "DER", "-out",
                  (d / kCaCertFile).string()});
             ASSERT_EQ(made.exit_code, 0) << made.err;
         },
         Authority | Leaf},
        // The key still reads as the certificate's, but what it signs that
        // key never verifies.
        {"authority key whose private part is damaged",
         [](auto& d, auto&) { damage_private_part(d / kCaKeyFile); }, Authority | Leaf},
        {"leaf key deleted", [](auto& d, auto&) { fs::remove(d / kLeafKeyFile); }, Key | Leaf},
        {"leaf deleted", [](auto& d, auto&) { fs::remove(d / kLeafCertFile); }, Leaf},
        {"address record deleted", [](auto& d, auto&) { fs::remove(d / kLeafAddressesFile); },
         Leaf},
        {"leaf damaged",
         [](auto& d, auto&) {
             std::string der = testing::read_file(d / kLeafCertFile);
             der[der.size() - 5] ^= 0x40;  // inside the signature
             testing::write_file(d / kLeafCertFile, der);
         },
         Leaf},
        {"leaf of another authority",
         [](auto& d, auto& o) {
             fs::copy_file(o / kLeafCertFile, d / kLeafCertFile,
                           fs::copy_options::overwrite_existing);
         },
         Leaf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path data = dir / "data";
        const fs::path other = dir / "other";
        const ServerIdentity first = must(load_or_create(data, kAddresses));
        must(load_or_create(other, kAddresses));
        c.change(data, other);
        const ServerIdentity second = must(load_or_create(data, kAddresses));

        EXPECT_EQ(second.leaf_der != first.leaf_der, (c.renewed & Leaf) != 0);
        EXPECT_EQ(second.leaf_key_der != first.leaf_key_der, (c.renewed & Key) != 0);
        EXPECT_EQ(second.ca_der != first.ca_der, (c.renewed & Authority) != 0);
        EXPECT_EQ(second.fingerprint != first.fingerprint, (c.renewed & Authority) != 0);
        EXPECT_EQ(second.fingerprint, util::sha256_hex(second.ca_der));
        EXPECT_EQ(testing::read_file(data / kLeafCertFile), text_of(second.leaf_der));
        expect_verifies(write_pems(dir.path(), second, "second"),
                        {"-verify_hostname", host_name()});
        EXPECT_EQ(public_key_of_cert(dir / "leaf-second.pem"),
                  public_key_of_key(data / kLeafKeyFile));
    }
}

TEST(Identity, LeafRenewedWhenLittleTimeIsLeft) {
    testing::TempDir dir;
    const fs::path data = dir / "data";
    const std::int64_t now = util::now_ms();
    const ServerIdentity first = must(load_or_create(data, kAddresses, now));
    const struct {
        std::int64_t days_later;
        bool renewed;
    } cases[] = {{300, false}, {365, false}, {367, true}, {500, true}};
    for (const auto& c : cases) {
        const ServerIdentity later =
            must(load_or_create(data, kAddresses, now + c.days_later * kDayMs));
        EXPECT_EQ(later.leaf_der != first.leaf_der, c.renewed) << c.days_later;
        EXPECT_EQ(later.fingerprint, first.fingerprint);
        if (c.renewed) {
            // Issued at the later moment: valid then for 396 days.
            const Pems pems = write_pems(dir.path(), later, "later");
            const std::int64_t at = (now + c.days_later * kDayMs) / 1000 + 395 * 86400;
            EXPECT_EQ(verify(pems, {"-attime", std::to_string(at)}).exit_code, 0);
            // Back to the first state for the next case.
            testing::write_file(data / kLeafCertFile, text_of(first.leaf_der));
        }
    }
}

TEST(Identity, LeafRenewedForANewHostName) {
    testing::TempDir dir;
    const fs::path data = dir / "data";
    const ServerIdentity first = must(load_or_create(data, kAddresses));
    const auto renamed = testing::run_in_child([&] {
        ::setenv("COMPUTERNAME", "Renamed-Box", 1);
        return load_or_create(data, kAddresses) ? 0 : 1;
    });
    ASSERT_EQ(renamed.exit_code, 0) << renamed.stderr_text;
    ServerIdentity in_child = first;
    const std::string leaf = testing::read_file(data / kLeafCertFile);
    in_child.leaf_der.assign(leaf.begin(), leaf.end());
    EXPECT_NE(in_child.leaf_der, first.leaf_der);
    expect_verifies(write_pems(dir.path(), in_child, "renamed"),
                    {"-verify_hostname", "renamed-box.local"});

    // Back under this process's name, the leaf is issued for it again.
    const ServerIdentity back = must(load_or_create(data, kAddresses));
    expect_verifies(write_pems(dir.path(), back, "back"), {"-verify_hostname", host_name()});
}

TEST(Identity, ReplacedAuthorityIsLoggedOnce) {
    testing::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path log = dir / "startup.log";
    const auto child = testing::run_in_child([&] {
        boot::LOG_PATH.set(log);
        if (!load_or_create(data, kAddresses)) return 1;
        if (!load_or_create(dir / "other", kAddresses)) return 2;
        fs::copy_file(dir / "other" / kCaKeyFile, data / kCaKeyFile,
                      fs::copy_options::overwrite_existing);
        if (!load_or_create(data, kAddresses)) return 3;
        return load_or_create(data, kAddresses) ? 0 : 4;
    });
    ASSERT_EQ(child.exit_code, 0) << child.stderr_text;
    const std::string text = testing::read_file(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("[remote] remote-ca-key.pem is not the key of remote-ca.der: made a new "
                        "certificate authority; paired phones must trust it again\n"),
              std::string::npos)
        << text;
}

TEST(Identity, ErrorsNameWhatFailed) {
    testing::TempDir dir;
    testing::write_file(dir / "file", "x");
    auto blocked = load_or_create(dir / "file" / "data", kAddresses);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              "could not use the folder " + (dir / "file").string() + ": Not a directory");

    fs::create_directories(dir / "a" / kCaCertFile);
    auto unreadable = load_or_create(dir / "a", kAddresses);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(),
              "could not read " + (dir / "a" / kCaCertFile).string() + ": Is a directory");
    EXPECT_FALSE(fs::exists(dir / "a" / kCaKeyFile));

    must(load_or_create(dir / "b", kAddresses));
    testing::write_file(dir / "b" / kLeafKeyFile, "-----BEGIN PRIVATE KEY-----\r\nAAAA\r\n");
    auto bad_key = load_or_create(dir / "b", kAddresses);
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error(), "remote-leaf-key.pem holds no readable private key");
    EXPECT_EQ(ERR_peek_error(), 0u);

    // A leaf key whose private part is not its public part's is no key the
    // leaf may be served with either.
    must(load_or_create(dir / "c", kAddresses));
    damage_private_part(dir / "c" / kLeafKeyFile);
    const auto damaged_key = load_or_create(dir / "c", kAddresses);
    ASSERT_FALSE(damaged_key);
    EXPECT_EQ(damaged_key.error(), "remote-leaf-key.pem holds no readable private key");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Identity, ConcurrentCallersShareOneIdentity) {
    testing::TempDir dir;
    const fs::path data = dir / "data";
    std::vector<Result<ServerIdentity>> results(8);
    {
        std::vector<std::jthread> threads;
        for (auto& result : results)
            threads.emplace_back([&] { result = load_or_create(data, kAddresses); });
    }
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->fingerprint, results[0]->fingerprint);
        EXPECT_EQ(result->leaf_der, results[0]->leaf_der);
    }
    EXPECT_EQ(testing::read_file(data / kCaCertFile), text_of(results[0]->ca_der));
}

// A child killed right after each write; the next call still yields an
// identity whose leaf verifies and matches its key.
TEST(Identity, CrashBetweenWritesIsRepaired) {
    const struct {
        const char* name;
        bool existing;  // an identity is there before; its CA certificate is gone
        std::string_view killed_after;
    } cases[] = {
        {"after the authority certificate", false, kCaCertFile},
        {"after the authority key", false, kCaKeyFile},
        {"after the leaf key", false, kLeafKeyFile},
        {"after the leaf", false, kLeafCertFile},
        {"after the address record", false, kLeafAddressesFile},
        {"new authority certificate beside the old key", true, kCaCertFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path data = dir / "data";
        if (c.existing) {
            must(load_or_create(data, kAddresses));
            fs::remove(data / kCaCertFile);
        }
        const auto child = testing::run_in_child([&] {
            set_after_write_hook([&](std::string_view file) {
                if (file == c.killed_after) ::raise(SIGKILL);
            });
            return load_or_create(data, kMovedAddresses) ? 0 : 1;
        });
        ASSERT_EQ(child.signal, SIGKILL) << child.stderr_text;
        ASSERT_TRUE(fs::exists(data / c.killed_after));

        const ServerIdentity repaired = must(load_or_create(data, kMovedAddresses));
        const Pems pems = write_pems(dir.path(), repaired, "repaired");
        expect_verifies(pems, {"-verify_hostname", host_name()});
        expect_verifies(pems, {"-verify_ip", "192.168.7.7"});
        EXPECT_EQ(public_key_of_cert(pems.ca), public_key_of_key(data / kCaKeyFile));
        EXPECT_EQ(public_key_of_cert(pems.leaf), public_key_of_key(data / kLeafKeyFile));
        EXPECT_EQ(testing::read_file(data / kCaCertFile), text_of(repaired.ca_der));
        for (const auto& entry : fs::directory_iterator(data))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
}

// ---- TLS with the identity

// Runs a TLS handshake in memory between a server serving the identity's leaf
// and key and a client that trusts only its authority and checks `host`.
// Returns "" on success, else the client's verification error.
std::string handshake(const ServerIdentity& id, const std::string& host) {
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    const unsigned char* key_in = id.leaf_key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_in, static_cast<long>(id.leaf_key_der.size()));
    const unsigned char* ca_in = id.ca_der.data();
    X509* ca = d2i_X509(nullptr, &ca_in, static_cast<long>(id.ca_der.size()));
    EXPECT_EQ(SSL_CTX_use_certificate_ASN1(server_ctx, static_cast<int>(id.leaf_der.size()),
                                           id.leaf_der.data()),
              1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(server_ctx, key), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(server_ctx), 1);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), ca);
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);

    SSL* server = SSL_new(server_ctx);
    SSL* client = SSL_new(client_ctx);
    SSL_set1_host(client, host.c_str());
    BIO* server_bio = nullptr;
    BIO* client_bio = nullptr;
    BIO_new_bio_pair(&server_bio, 0, &client_bio, 0);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);

    std::string error = "the handshake did not finish";
    for (int round = 0; round < 20; ++round) {
        const int c = SSL_do_handshake(client);
        const int s = SSL_do_handshake(server);
        if (c == 1 && s == 1) {
            error.clear();
            break;
        }
        if (c <= 0 && SSL_get_error(client, c) == SSL_ERROR_SSL) {
            error = X509_verify_cert_error_string(SSL_get_verify_result(client));
            break;
        }
    }
    ERR_clear_error();
    SSL_free(client);
    SSL_free(server);
    X509_free(ca);
    EVP_PKEY_free(key);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
    return error;
}

TEST(Identity, ServesTls) {
    testing::TempDir dir;
    const ServerIdentity id = must(load_or_create(dir / "data", kAddresses));
    EXPECT_EQ(handshake(id, host_name()), "");
    EXPECT_EQ(handshake(id, "localhost"), "");
    EXPECT_EQ(handshake(id, "elsewhere.local"), "hostname mismatch");
}

}  // namespace
}  // namespace kyv::remote::ca
