// The pairing ceremony server and the trust profile it serves: the HTTPS
// listener a phone reaches once, before the command port, to load the phone
// page, to download the profile that installs the desktop's authority as a
// trusted root, and to check that the desktop answers.
//
// Server. TLS (1.3 and 1.2, no client authentication) with the identity's
// leaf alone as the chain, on the server core as an exchange server: one
// request per connection, read in chunks of kReadChunk bytes. After every
// read the whole buffer is searched for CR LF CR LF (before the size test,
// so a head whose end arrives in the read that takes it past kHeadLimit is
// still answered); with none and more than kHeadLimit bytes the fixed
// kTooLarge reply is written; kHeadLimit bytes exactly are still read on.
// The request's first line (lossily decoded, up to the first LF, without a
// CR before it) is split on Unicode White_Space: method, then path; route()
// picks the answer. Every reply carries the same head lines in one order and
// closes the connection; bytes after the head are ignored. A failed
// handshake (plain HTTP included), a read error or the end of the stream
// closes without a reply.
//
// Pre-authentication limits (nothing on this port is ever authenticated):
// the handshake and the head must arrive within kHeadTime of the accept, the
// reply must be written within kWriteTime, and at most kMaxConnections are
// open at once: one more closes the oldest. A failed accept pauses the
// listener briefly instead of spinning.
//
// Trust profile: an XML property list (LF line ends, a final LF) holding the
// authority certificate as one root-certificate payload. Its identifiers and
// UUID derive from the authority's fingerprint alone; the host name appears
// in the display name and twice in the description, which is the only value
// XML-escaped.
//
// Threads: the server runs on a thread of its own; the pages are shared
// read-only by every connection. The other functions keep no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "remote/ca.hpp"
#include "util/result.hpp"

namespace kyv::net {
class HttpServer;
}

namespace kyv::remote::ceremony {

inline constexpr std::size_t kReadChunk = 1024;
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::chrono::seconds kHeadTime{10};
inline constexpr std::chrono::seconds kWriteTime{30};
inline constexpr std::size_t kMaxConnections = 64;

// The reply to a head over kHeadLimit bytes (86 bytes).
inline constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

// What every connection serves: the trust profile and the phone page.
struct CeremonyPages {
    std::string profile;
    std::string page;
};

enum class Answer { Health, Profile, Page, NotFound };

// GET (exactly) of "/health", "/ca/profile" or "/pair", the path compared
// exactly up to its first "?"; anything else is NotFound.
Answer route(std::string_view method, std::string_view path);

// The whole reply for the bytes received so far on a connection, or none
// while the head may still be coming (see the file head).
std::optional<std::string> reply_to(std::string_view received, const CeremonyPages& pages);

// The running server: its port, and stop. Dropping it stops the server too.
// Stopping closes the listener and every connection at once, without a reply.
class CeremonyHandle {
  public:
    explicit CeremonyHandle(std::unique_ptr<net::HttpServer> server);
    CeremonyHandle(CeremonyHandle&&) noexcept;
    CeremonyHandle& operator=(CeremonyHandle&&) noexcept;
    ~CeremonyHandle();

    std::uint16_t port() const;
    // Idempotent.
    void stop();
    // The server core under it (serve_in_memory, for tests and fuzz targets).
    const net::HttpServer& http_server() const;

  private:
    std::unique_ptr<net::HttpServer> server_;
    std::uint16_t port_ = 0;
};

// Starts the server on `address` ("0.0.0.0" for every IPv4 interface) and
// `port` (0: the system chooses), serving `identity`'s leaf and leaf key.
// Errors: the TLS library's text for a refused certificate or key, the
// listener's text when it cannot bind; nothing is left running after one.
Result<CeremonyHandle> start(const ca::ServerIdentity& identity, CeremonyPages pages,
                             std::string_view address, std::uint16_t port = 0);

// The fingerprint in upper case, cut into pairs joined by ":".
std::string group_fingerprint(std::string_view fingerprint);

// The first 32 characters of the upper-cased fingerprint, split 8-4-4-4-12
// and joined by "-" (fewer characters give a shorter text).
std::string profile_uuid(std::string_view fingerprint);

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;"; quotes stay.
std::string xml_escape(std::string_view text);

// The trust profile for the authority certificate `ca_der` with its
// fingerprint (64 lower-case hex digits), naming `host` (ca::host_name).
std::string trust_profile(std::span<const unsigned char> ca_der, std::string_view fingerprint,
                          std::string_view host = ca::host_name());

}  // namespace kyv::remote::ceremony
