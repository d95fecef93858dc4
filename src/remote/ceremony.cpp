// The pairing ceremony server (routing, replies, start on the server core)
// and the trust profile; ceremony.hpp states the contract.
#include "remote/ceremony.hpp"

#include <fmt/format.h>

#include "net/http_server.hpp"
#include "text/text.hpp"
#include "util/crypto.hpp"

namespace kyv::remote::ceremony {
namespace {

// The empty line that closes an HTTP head. Only the CR LF form counts, so reply_to keeps waiting
// on a head that ends in bare line feeds, until the size limit.
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The views point at string literals, so a Reply can be returned and copied freely without owning
// any text.
struct Reply {
    int status;
    std::string_view reason;
    std::string_view type;
};

Reply reply_of(Answer answer) {
    switch (answer) {
        case Answer::Health:
            return {200, "OK", kPlainText};
        case Answer::Profile:
            return {200, "OK", "application/x-apple-aspen-config"};
        case Answer::Page:
            return {200, "OK", "text/html; charset=utf-8"};
        // Leaves the switch for the shared 404 below, which also gives a value outside the
        // enumerators a defined reply.
        case Answer::NotFound:
            break;
    }
    return {404, "Not Found", kPlainText};
}

// The view borrows from `pages` or from a literal, so `pages` must outlive its use. NotFound
// yields an empty body, sent with Content-Length 0.
std::string_view body_of(Answer answer, const CeremonyPages& pages) {
    switch (answer) {
        case Answer::Health:
            return "ok";
        case Answer::Profile:
            return pages.profile;
        case Answer::Page:
            return pages.page;
        case Answer::NotFound:
            break;
    }
    return {};
}

// The answer to a request whose head is complete in `received`.
Answer answer_to(std::string_view received) {
    // `line` is a view into this string, which therefore has to stay alive until route has
    // returned. Invalid UTF-8 in the request is replaced rather than refused.
    const std::string text = text::from_utf8_lossy(received);
    std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto pieces = text::split_white_space(line);
    // "GET /pair HTTP/1.1" gives route "GET" and "/pair"; the protocol version is not looked at.
    // An empty request line gives two empty views, which route answers with NotFound.
    return route(pieces.size() > 0 ? pieces[0] : std::string_view{},
                 pieces.size() > 1 ? pieces[1] : std::string_view{});
}

// Content-Length is the body's size in bytes, not characters, so it has to be taken from the same
// UTF-8 text that is appended after the head.
std::string reply(Answer answer, const CeremonyPages& pages) {
    const Reply r = reply_of(answer);
    const std::string_view body = body_of(answer, pages);
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\n"
        "Content-Type: {}\r\n"
        "Content-Length: {}\r\n"
        "Connection: close\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Cache-Control: no-store\r\n"
        "\r\n",
        r.status, r.reason, r.type, body.size());
    out += body;
    return out;
}

}  // namespace

Answer route(std::string_view method, std::string_view path) {
    if (method != "GET") return Answer::NotFound;
    // Drops the query: "/pair?x=1" is matched as "/pair". Without a "?", find returns npos and
    // substr keeps the whole path. The comparisons below are exact, so "/pair/" is NotFound.
    path = path.substr(0, path.find('?'));
    if (path == "/health") return Answer::Health;
    if (path == "/ca/profile") return Answer::Profile;
    if (path == "/pair") return Answer::Page;
    return Answer::NotFound;
}

// None means that the head is still incomplete and more bytes are needed. A complete head is
// looked for before the size is checked, so one that arrives complete is answered even when
// `received` is over kHeadLimit. Exactly kHeadLimit bytes without an end still wait; one more
// gives kTooLarge. Bytes after the head are ignored.
std::optional<std::string> reply_to(std::string_view received, const CeremonyPages& pages) {
    if (received.size() >= kHeadEnd.size() && received.find(kHeadEnd) != std::string_view::npos)
        return reply(answer_to(received), pages);
    if (received.size() > kHeadLimit) return std::string(kTooLarge);
    return std::nullopt;
}

// ---- the server ----

CeremonyHandle::CeremonyHandle(std::unique_ptr<net::HttpServer> server)
    : server_(std::move(server)), port_(server_->port()) {}
// The moves and the destructor are defined here, where HttpServer is a complete type, as
// unique_ptr needs when it deletes one. A moved-from handle holds a null server_.
CeremonyHandle::CeremonyHandle(CeremonyHandle&&) noexcept = default;
CeremonyHandle& CeremonyHandle::operator=(CeremonyHandle&&) noexcept = default;
CeremonyHandle::~CeremonyHandle() = default;

std::uint16_t CeremonyHandle::port() const {
    return port_;
}

void CeremonyHandle::stop() {
    // Null after a move, when there is nothing left to stop.
    if (server_) server_->stop();
}

// Must not be called on a moved-from handle: unlike stop(), this dereferences server_ without a
// test.
const net::HttpServer& CeremonyHandle::http_server() const {
    return *server_;
}

// Listens first, so a failure there is returned before anything is served. The port the handle
// reports is the one the server gives, not this argument. Only the leaf and its key go to TLS; the
// authority reaches the phone inside the profile.
Result<CeremonyHandle> start(const ca::ServerIdentity& identity, CeremonyPages pages,
                             std::string_view address, std::uint16_t port) {
    net::HttpServerOptions options;
    options.address = std::string(address);
    options.port = port;
    options.thread_name = "kyv-ceremony";
    options.max_unadmitted = kMaxConnections;
    options.tls = net::TlsCertificate{identity.leaf_der, identity.leaf_key_der};
    // The handler holds a share of the pages, so they live as long as it does, after this function
    // has returned. They are const because every request reads the same copy.
    auto shared = std::make_shared<const CeremonyPages>(std::move(pages));
    net::ExchangeHandlers handlers{
        .answer = [shared](std::string_view received) { return reply_to(received, *shared); },
        .read_chunk = kReadChunk,
        .request_time = kHeadTime,
        .answer_time = kWriteTime,
        .accept_failed = {},
    };
    auto server = net::HttpServer::listen(std::move(options), std::move(handlers));
    if (!server) return fail(server.error());
    server->serve();
    // The server is moved to the heap after serve() has begun, so HttpServer's move must keep a
    // running server working.
    return CeremonyHandle(std::make_unique<net::HttpServer>(std::move(*server)));
}

// ---- the trust profile ----

std::string group_fingerprint(std::string_view fingerprint) {
    const std::string upper = text::to_ascii_upper(fingerprint);
    std::string out;
    // Two digits a step: "ab12cd" becomes "AB:12:CD". A fingerprint of 64 digits gives 32 groups,
    // 95 characters with the colons. An odd last digit would stand alone.
    for (std::size_t i = 0; i < upper.size(); i += 2) {
        if (i != 0) out += ':';
        out += std::string_view(upper).substr(i, 2);
    }
    return out;
}

// Derived from the first 32 digits instead of drawn at random, so the same authority gives the
// same identifier each time. "0123456789abcdef0123456789abcdef" becomes
// "01234567-89AB-CDEF-0123-456789ABCDEF".
std::string profile_uuid(std::string_view fingerprint) {
    const std::string upper = text::to_ascii_upper(fingerprint.substr(0, 32));
    std::string out;
    std::size_t at = 0;
    for (const std::size_t length : {8, 4, 4, 4, 12}) {
        // Ends early on short input: "0123456789" gives "01234567-89". It also prevents a trailing
        // dash, and the exception substr throws when `at` is past the end.
        if (at >= upper.size()) break;
        if (at != 0) out += '-';
        out += std::string_view(upper).substr(at, length);
        at += length;
    }
    return out;
}

// For element text only: quotes stay as they are, so the result does not suit an attribute value.
// Each input character is handled once, so the "&" of an added entity is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string trust_profile(std::span<const unsigned char> ca_der, std::string_view fingerprint,
                          std::string_view host) {
    // The full fingerprint ends both payload identifiers, tying them to this authority: a new
    // authority gets different ones.
    const std::string f = text::to_ascii_upper(fingerprint);
    const std::string u = profile_uuid(fingerprint);
    // Built as plain text and escaped as a whole when inserted below, since it contains ">"
    // itself. The fingerprint is grouped so that a person can compare it by eye with the
    // desktop's.
    const std::string description = fmt::format(
        "Authorizes this iPhone to trust Kyv running on {host}.\n"
        "\n"
        "CHECK THIS FINGERPRINT MATCHES THE ONE ON YOUR DESKTOP:\n"
        "{grouped}\n"
        "\n"
        "If it does not match exactly, cancel \u2014 something else on this network is "
        "answering for {host}.\n"
        "\n"
        "After installing, you must also switch this on in Settings > General > About > "
        "Certificate Trust Settings. Without that step it will look installed but connections "
        "will still fail.",
        fmt::arg("host", host), fmt::arg("grouped", group_fingerprint(fingerprint)));
    // Named arguments let {f}, {u} and {host} appear in several places from one value each. The
    // inner dictionary carries the certificate as a root payload, DER in Base64; the outer one
    // describes the profile that wraps it.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>PayloadContent</key>\n"
        "  <array>\n"
        "    <dict>\n"
        "      <key>PayloadCertificateFileName</key>\n"
        "      <string>kyv-desktop-ca.cer</string>\n"
        "      <key>PayloadContent</key>\n"
        "      <data>{base64}</data>\n"
        "      <key>PayloadDescription</key>\n"
        "      <string>The Kyv desktop certificate authority.</string>\n"
        "      <key>PayloadDisplayName</key>\n"
        "      <string>Kyv Desktop Authority</string>\n"
        "      <key>PayloadIdentifier</key>\n"
        "      <string>com.vemar.kyv-agent.ca.{f}</string>\n"
        "      <key>PayloadType</key>\n"
        "      <string>com.apple.security.root</string>\n"
        "      <key>PayloadUUID</key>\n"
        "      <string>{u}</string>\n"
        "      <key>PayloadVersion</key>\n"
        "      <integer>1</integer>\n"
        "    </dict>\n"
        "  </array>\n"
        "  <key>PayloadDescription</key>\n"
        "  <string>{description}</string>\n"
        "  <key>PayloadDisplayName</key>\n"
        "  <string>Trust Kyv on {host}</string>\n"
        "  <key>PayloadIdentifier</key>\n"
        "  <string>com.vemar.kyv-agent.trust.{f}</string>\n"
        "  <key>PayloadRemovalDisallowed</key>\n"
        "  <false/>\n"
        "  <key>PayloadType</key>\n"
        "  <string>Configuration</string>\n"
        "  <key>PayloadUUID</key>\n"
        "  <string>{u}</string>\n"
        "  <key>PayloadVersion</key>\n"
        "  <integer>1</integer>\n"
        "</dict>\n"
        "</plist>\n",
        fmt::arg("base64", util::base64(ca_der)), fmt::arg("f", f), fmt::arg("u", u),
        fmt::arg("description", xml_escape(description)), fmt::arg("host", host));
}

}  // namespace kyv::remote::ceremony
