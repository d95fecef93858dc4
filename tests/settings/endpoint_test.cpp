#include "settings/endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

#include "settings/setting_error.hpp"
#include "text/text.hpp"

namespace kyv::settings {
namespace {

struct EndpointCase {
    const char* url;
    bool accepted;
    const char* host = "";  // the host a dialer uses, when accepted
};

TEST(LoopbackRule, AcceptsOnlyLoopbackHosts) {
    const EndpointCase cases[] = {
        {"http://127.0.0.1:11434", true, "127.0.0.1"},
        {"HTTPS://LocalHost", true, "LocalHost"},
        {"http://[::1]:11434/api", true, "::1"},
        {"http://127.255.255.255:1", true, "127.255.255.255"},
        {"http://localhost:notaport", true, "localhost"},
        {"http://[127.0.0.1]", true, "127.0.0.1"},
        {"http://[localhost]", true, "localhost"},
        {"http://192.168.1.5:11434", false},
        {"http://::1:11434", false},
        {"http://[::1", false},
        {"http://[::ffff:127.0.0.1]", false},
        {"http://::ffff:127.0.0.1", false},
        {"http://127.1", false},
        {"http://127.0.0.01", false},
        {"ftp://localhost", false},
        {"localhost:11434", false},
        {"://localhost", false},
        {"HTTP://127.0.0.1:11434", true, "127.0.0.1"},
        {"hTtP://localhost", true, "localhost"},
        // User information never decides.
        {"http://user:pw@127.0.0.1:11434", true, "127.0.0.1"},
        {"http://127.0.0.1@evil.example", false},
        {"http://127.0.0.1:11434@192.168.1.5", false},
        {"http://evil.example@127.0.0.1@localhost", true, "localhost"},
        // The authority ends at "#", "?" or "/": an "@" after them does not count.
        {"http://127.0.0.1#@evil.example", true, "127.0.0.1"},
        {"http://127.0.0.1?@evil.example", true, "127.0.0.1"},
        {"http://127.0.0.1/@evil.example", true, "127.0.0.1"},
        // A backslash is no separator here: it stays inside the authority.
        {"http://127.0.0.1\\@evil.example", false},
        {"http://evil.example\\@127.0.0.1:11434", true, "127.0.0.1"},
        {"http://127.0.0.1\\.evil.example", false},
        // Other spellings of 127.0.0.1 that some parsers accept.
        {"http://2130706433", false},
        {"http://0x7f.0.0.1", false},
        {"http://127.0.0.1.", false},
        {"http://localhost.", false},
        {"http://0.0.0.0:11434", false},
        {"http://[0:0:0:0:0:0:0:1]:11434", true, "0:0:0:0:0:0:0:1"},
        {"http://[::1%lo]", false},
        {"http://", false},
        {"http://127.0.0.%31", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto target = check_loopback_endpoint(c.url);
        EXPECT_EQ(is_loopback_endpoint(c.url), c.accepted);
        ASSERT_EQ(target.has_value(), c.accepted);
        if (target) {
            EXPECT_EQ(target->host, c.host);
        }
    }
}

TEST(LoopbackRule, HandsBackWhatTheDialerUses) {
    auto t = check_loopback_endpoint("http://me:pw@localhost:11434/base?x=1#frag");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(t->port().value(), 11434);
    EXPECT_EQ(t->path, "/base?x=1");
    EXPECT_EQ(t->origin(), "http://localhost:11434");

    t = check_loopback_endpoint("https://[0::1]");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->addresses, (std::vector<std::string>{"::1"}));
    EXPECT_EQ(t->port().value(), 443);
    EXPECT_EQ(t->origin(), "https://[0::1]");

    EXPECT_EQ(check_loopback_endpoint("http://127.0.0.1:")->port().value(), 80);
    for (const char* bad :
         {"http://localhost:notaport", "http://127.0.0.1:0", "http://127.0.0.1:65536",
          "http://127.0.0.1:+80", "http://[::1]x", "http://127.0.0.1:80:81"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(check_loopback_endpoint(bad)->port().has_value());
    }
}

// What the store refuses to write for its spelling (the rule accepts the
// host) a row written otherwise may still hold: the dialer takes it as it
// always did, so such a row keeps working.
TEST(LoopbackRule, DialsWhatTheStoreNoLongerWrites) {
    const struct {
        const char* url;
        std::uint16_t port;
        const char* path;
        std::string refusal;
    } cases[] = {
        {"HTTP://LocalHost:11434", 11434, "", std::string(kCapitalsText)},
        {"http://127.0.0.1:080", 80, "", "the endpoint's port `:080` begins with a zero: write it "
                                         "as `:80`"},
        {"http://127.0.0.1:11434/base?x=1#f", 11434, "/base?x=1", std::string(kQueryText)},
        {"http://127.0.0.1:11434/base#f", 11434, "/base", std::string(kFragmentText)},
        {"http://[::1]:11434/a b", 11434, "/a b",
         "the endpoint's path holds ` `, which a request's path cannot carry: write it "
         "percent-encoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto target = check_loopback_endpoint(c.url);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->port().value(), c.port);
        EXPECT_EQ(target->path, c.path);
        const auto stored = target->storable();
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), c.refusal);
    }
    EXPECT_TRUE(check_loopback_endpoint("http://127.0.0.1:11434/a%2Fb/")->storable());
}

// Whatever the rule accepts, every address a dialer would use is loopback.
TEST(LoopbackRule, AcceptedTextsOnlyEverDialLoopback) {
    const std::vector<std::string> atoms = {
        "http", "https", "HTTP",        "://",          ":",     "/",         "?",         "#",
        "@",    "[",     "]",           "\\",           ".",     "%",         " ",         "127",
        "0",    "1",     "255",         "256",          "01",    "localhost", "LOCALHOST", "::1",
        "::",   "ffff",  "192.168.1.5", "evil.example", "11434", "127.0.0.1", "[::1]",     "x"};
    std::mt19937 rng(20261213);
    std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
    std::uniform_int_distribution<int> length(1, 12);
    int accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string url = i % 2 == 0 ? "http://" : "";
        for (int n = length(rng); n > 0; --n) url += atoms[pick(rng)];
        const auto target = check_loopback_endpoint(url);
        if (!target) continue;
        ++accepted;
        ASSERT_FALSE(target->addresses.empty()) << url;
        for (const auto& address : target->addresses) {
            in_addr v4{};
            in6_addr v6{};
            if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
                ASSERT_EQ(ntohl(v4.s_addr) >> 24, 127u) << url;
            } else {
                ASSERT_EQ(inet_pton(AF_INET6, address.c_str(), &v6), 1) << url;
                ASSERT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6)) << url;
            }
        }
    }
    EXPECT_GT(accepted, 1000);  // the generator reaches the accepting side
}

TEST(SettingError, DisplayAndDebugTexts) {
    EXPECT_EQ(SettingError::unknown_key(" runtime.endpoint").display(),
              "` runtime.endpoint` is not a setting this build knows");
    EXPECT_EQ(SettingError::empty().display(), "A setting cannot be empty.");
    EXPECT_EQ(SettingError::not_loopback().display(),
              "The reasoning runtime must be on this machine. Everything Kyv thinks about is sent "
              "to that "
              "address, so it accepts only localhost or a loopback IP.");
    EXPECT_EQ(text::count_scalars(SettingError::not_loopback().display()), 146u);
    EXPECT_EQ(SettingError::database("database is locked").display(), "database is locked");

    EXPECT_EQ(SettingError::unknown_key("x").debug(), "UnknownKey");
    EXPECT_EQ(SettingError::empty().debug(), "Empty");
    EXPECT_EQ(SettingError::not_loopback().debug(), "NotLoopback");
    EXPECT_EQ(SettingError::database("database is locked").debug(),
              "Database(\"database is locked\")");
    EXPECT_EQ(SettingError::database("a \"b\" \\ c\n").debug(), R"(Database("a \"b\" \\ c\n"))");
}

}  // namespace
}  // namespace kyv::settings
