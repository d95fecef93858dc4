// The LAN address list over a scripted resolver: which answers are kept, the
// rank order, the fall-back to the bare host name, and the loopback entry
// that always ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "remote/ca.hpp"
#include "remote/commands.hpp"

namespace kyv::remote::commands {
namespace {

using List = std::vector<std::string>;

// Answers per host name and records what was asked.
struct ScriptedResolver {
    // A host without an entry resolves to an empty list, so a test scripts just the names it
    // needs.
    std::map<std::string, List> answers;
    List asked;
    // The callable holds a pointer to this object and writes to `asked`, so the ScriptedResolver
    // has to outlive it and stay in place.
    Resolver resolver() {
        return [this](const std::string& host) {
            asked.push_back(host);
            const auto it = answers.find(host);
            return it == answers.end() ? List{} : it->second;
        };
    }
};

// Cuts six characters off the end without looking at them, so it relies on ca::host_name() ending
// in ".local": "desk.local" gives "desk".
std::string bare_host() {
    const std::string host = ca::host_name();
    return host.substr(0, host.size() - std::string_view(".local").size());
}

TEST(LanAddresses, RankOrderKeepsResolverOrderAmongEquals) {
    const struct {
        const char* name;
        List answer;
        List expected;
    } cases[] = {
        {"private, other, shared",
         {"8.8.4.4", "100.100.1.1", "192.168.1.9", "10.0.0.2"},
         {"192.168.1.9", "10.0.0.2", "8.8.4.4", "100.100.1.1", "127.0.0.1"}},
        {"range edges",
         {"172.32.0.1", "100.128.0.1", "172.31.255.1", "100.63.0.1", "100.64.0.1", "172.16.0.1",
          "192.169.0.1"},
         {"172.31.255.1", "172.16.0.1", "172.32.0.1", "100.128.0.1", "100.63.0.1", "192.169.0.1",
          "100.64.0.1", "127.0.0.1"}},
        {"loopback, IPv6 and repeats dropped",
         {"fe80::1", "127.0.1.1", "10.0.0.2", "::1", "10.0.0.2", "127.0.0.1", "169.254.3.4"},
         {"10.0.0.2", "169.254.3.4", "127.0.0.1"}},
        {"only 127.0.1.1", {"127.0.1.1"}, {"127.0.0.1"}},
        {"nothing", {}, {"127.0.0.1"}},
    };
    for (const auto& c : cases) {
        ScriptedResolver resolver;
        // Only the full name is scripted, so when it gives nothing usable the bare name gives
        // nothing either and loopback stands alone.
        resolver.answers[ca::host_name()] = c.answer;
        EXPECT_EQ(lan_addresses(resolver.resolver()), c.expected) << c.name;
    }
}

TEST(LanAddresses, RecordedTextIsInByteOrder) {
    ScriptedResolver resolver;
    resolver.answers[ca::host_name()] = {"8.8.4.4", "100.100.1.1", "192.168.1.9", "10.0.0.2"};
    EXPECT_EQ(ca::recorded_text(lan_addresses(resolver.resolver())),
              "10.0.0.2,100.100.1.1,127.0.0.1,192.168.1.9,8.8.4.4");
}

TEST(LanAddresses, FallsBackToTheBareNameOnlyWhenTheLocalNameGivesNothingUsable) {
    ScriptedResolver unusable;
    unusable.answers[ca::host_name()] = {"::1", "127.0.1.1"};
    unusable.answers[bare_host()] = {"192.168.5.5"};
    EXPECT_EQ(lan_addresses(unusable.resolver()), (List{"192.168.5.5", "127.0.0.1"}));
    EXPECT_EQ(unusable.asked, (List{ca::host_name(), bare_host()}));

    ScriptedResolver usable;
    usable.answers[ca::host_name()] = {"10.1.1.1"};
    usable.answers[bare_host()] = {"192.168.5.5"};
    EXPECT_EQ(lan_addresses(usable.resolver()), (List{"10.1.1.1", "127.0.0.1"}));
    // One usable address is enough to skip the second lookup, so the bare name's answer is not
    // merged in.
    EXPECT_EQ(usable.asked, (List{ca::host_name()}));
}

TEST(LanAddresses, SystemResolverEndsWithLoopback) {
    const List addresses = lan_addresses();
    // Calling back() on an empty vector is undefined, so the test has to stop here if the list is
    // empty.
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.back(), "127.0.0.1");
    // "localhost" resolves through the hosts file on every machine.
    const List local = resolve_system("localhost");
    EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
}

}  // namespace
}  // namespace kyv::remote::commands
