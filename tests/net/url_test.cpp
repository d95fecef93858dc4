#include "net/url.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kyv::net {
namespace {

// "scheme host port path", or "error: text".
std::string shown(std::string_view url) {
    const auto parsed = parse_url(url);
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

}  // namespace
}  // namespace kyv::net
