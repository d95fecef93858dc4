/*
 * Checks the URL helpers by table: taking a request URL apart, finding the host to show for a
 * link, and encoding text for a form. Parsed URLs are first flattened to one line of text, so a
 * single comparison covers scheme, host, port and path, or the error. The two URL functions treat
 * hosts differently: the parser keeps the host's spelling, while the link function lower-cases and
 * normalises it.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kyv::net {
namespace {

// "scheme host port path", or "error: text".
std::string shown(std::string_view url) {
    const auto parsed = parse_url(url);
    // The target exists only on success, so the error has to return first.
    if (!parsed) return "error: " + parsed.error();
    const Target& t = parsed->target;
    return fmt::format("{} {} {} {}", t.scheme == Scheme::Https ? "https" : "http", t.host, t.port,
                       parsed->path);
}

TEST(ParseUrl, TakesTheUrlApartOrSaysWhyNot) {
    const struct {
        std::string_view url;
        std::string_view want;
    } cases[] = {
        {"https://api.example.com/v1/chat/completions",
         "https api.example.com 443 /v1/chat/completions"},
        {"HTTP://Host.example:8080", "http Host.example 8080 /"},
        {"http://h?x=1#frag", "http h 80 /?x=1"},
        {"https://h:/p", "https h 443 /p"},
        {"https://user:secret@h/p", "https h 443 /p"},
        {"https://a@b@h/p", "https h 443 /p"},
        {"https://[::1]:8443/p", "https ::1 8443 /p"},
        {"http://127.0.0.1:65535", "http 127.0.0.1 65535 /"},
        {"ftp://h/", "error: the URL does not start with http:// or https://"},
        {"api.example.com/v1", "error: the URL does not start with http:// or https://"},
        {"https:///p", "error: the URL has no host"},
        {"https://user:secret@/p", "error: the URL has no host"},
        {"https://h:0/", "error: the URL's port is not a number from 1 to 65535"},
        {"https://h:65536/", "error: the URL's port is not a number from 1 to 65535"},
        {"https://h:+1/", "error: the URL's port is not a number from 1 to 65535"},
        {"https://h:8x/", "error: the URL's port is not a number from 1 to 65535"},
        {"https://[::1/", "error: the URL's host has no closing bracket"},
        {"https://[nope]/", "error: the URL's bracketed host is not an IPv6 address"},
        {"https://[::1]x/", "error: the URL's port is not a number from 1 to 65535"},
        {"https://h st/", "error: the URL's host is not a host name or an IP address"},
        {"https://h\xc3\xa9.example/", "error: the URL's host is not a host name or an IP address"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.url), c.want) << c.url;
}

// The host a link is shown with, as a WHATWG URL parser finds it.
TEST(HostOfUrl, SerialisesTheHostOrSaysThereIsNone) {
    // "0x7f.1" is IPv4 shorthand: 0x7f is 127 and the last part fills the remaining three bytes,
    // giving 127.0.0.1. A numeric last label makes the host an IPv4 address, so "example.1" fails.
    // Of two equally long zero runs in an IPv6 address, the first is shortened. A bad port voids
    // the whole URL.
    const struct {
        const char* url;
        const char* want;  // "-" for none
    } cases[] = {
        {"https://u:p@B\u00fccher.Example:8080/x", "xn--bcher-kva.example"},
        {"http://EXAMPLE.com/path?q#f", "example.com"},
        {"https://ex%41mple.com", "example.com"},
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://192.168.0.300/", "-"},
        {"http://example.1/", "-"},
        {"http://[0:0:0:0:0:0:0:1]:80/", "[::1]"},
        {"http://[2001:db8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
        {"http://", "-"},
        {"https://a b/", "-"},
        {"https://example.com:99999/", "-"},
        {"ftp://example.com/", "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_of_url(c.url).value_or("-"), c.want) << c.url;
}

TEST(FormEncode, KeepsUnreservedBytesAndEncodesTheRest) {
    EXPECT_EQ(form_encode("used 16GB laptop under $800 near me"),
              "used+16GB+laptop+under+%24800+near+me");
    // The accented letter is two bytes in UTF-8, C3 and A9, and each is escaped by itself in
    // upper-case hex.
    EXPECT_EQ(form_encode("a*b-c.d_e&f=g/\u00e9"), "a*b-c.d_e%26f%3Dg%2F%C3%A9");
}

}  // namespace
}  // namespace kyv::net
