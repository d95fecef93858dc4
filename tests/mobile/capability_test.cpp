// Device capabilities on a real database file: the order of the check's
// answers, the grant's expiry rules (equality, ttl below 1, overflow),
// replacing and revoking grants, and the exact names parse accepts.
#include <gtest/gtest.h>

#include <limits>

#include "fixtures/phone_db.hpp"
#include "mobile/capability.hpp"
#include "remote/pairing.hpp"

namespace kyv::mobile::capability {
namespace {

using Kind = CapabilityStatus::Kind;
using MC = MobileCapability;

constexpr std::int64_t CAPABILITY_T0 = 1'700'000'000'000;

class Capabilities : public ::testing::Test {
  protected:
    testing::SchemaDb db;
    db::Connection conn = testing::phone_db(db);

    std::string device() {
        const auto offer = remote::pairing::create_offer(conn, CAPABILITY_T0, 120'000);
        const auto d = remote::pairing::redeem(conn, offer.value().secret, "phone", CAPABILITY_T0);
        if (!d) throw std::runtime_error("redeem failed");
        return d->device_id;
    }
    void give(const std::string& id, MC c, std::int64_t now, std::optional<std::int64_t> ttl) {
        ASSERT_TRUE(grant(conn, id, c, now, ttl));
    }
    std::optional<std::int64_t> expiry_of(const std::string& id, MC c) {
        return conn
            .query_one(
                "SELECT expires_at FROM mobile_capabilities WHERE device_id = ?1 AND "
                "capability = ?2",
                {id, name(c)}, [](const db::Row& r) { return r.optional_int64(0); })
            .value();
    }
};

TEST_F(Capabilities, CheckAnswersInItsOrder) {
    const std::string live = device();
    const std::string revoked = device();
    for (const MC c : {MC::CHAT, MC::VOICE, MC::REQUEST_OBSERVATION, MC::VIEW_SCREEN})
        give(revoked, c, CAPABILITY_T0, std::nullopt);
    ASSERT_TRUE(remote::pairing::revoke_device(conn, revoked));

    give(live, MC::VOICE, CAPABILITY_T0, std::nullopt);         // a row for VOICE changes nothing
    give(live, MC::CHAT, CAPABILITY_T0, std::nullopt);          // no end
    give(live, MC::REQUEST_OBSERVATION, CAPABILITY_T0, 1000);   // ends at CAPABILITY_T0 + 1000
    give(live, MC::VIEW_SCREEN, CAPABILITY_T0 - 10'000, 1000);  // ended long ago ...
    ASSERT_TRUE(revoke(conn, live, MC::VIEW_SCREEN, CAPABILITY_T0));  // ... and revoked

    const struct {
        const char* what;
        std::string device;
        MC capability;
        std::int64_t now;
        CapabilityStatus expected;
    } cases[] = {
        {"unknown device", "nobody", MC::CHAT, CAPABILITY_T0, {Kind::DEVICE_UNKNOWN, {}}},
        {"unknown device, VOICE", "nobody", MC::VOICE, CAPABILITY_T0, {Kind::DEVICE_UNKNOWN, {}}},
        {"revoked device with grants",
         revoked,
         MC::CHAT,
         CAPABILITY_T0,
         {Kind::DEVICE_REVOKED, {}}},
        {"revoked device, VOICE", revoked, MC::VOICE, CAPABILITY_T0, {Kind::DEVICE_REVOKED, {}}},
        {"VOICE with a row", live, MC::VOICE, CAPABILITY_T0, {Kind::NOT_IMPLEMENTED, {}}},
        {"grant without end", live, MC::CHAT, CAPABILITY_T0 + 999'999, {Kind::GRANTED, {}}},
        {"1 ms before the end",
         live,
         MC::REQUEST_OBSERVATION,
         CAPABILITY_T0 + 999,
         {Kind::GRANTED_UNTIL, CAPABILITY_T0 + 1000}},
        {"at the end",
         live,
         MC::REQUEST_OBSERVATION,
         CAPABILITY_T0 + 1000,
         {Kind::EXPIRED, CAPABILITY_T0 + 1000}},
        {"revoked and past its end", live, MC::VIEW_SCREEN, CAPABILITY_T0, {Kind::NOT_GRANTED, {}}},
    };
    for (const auto& c : cases) {
        const CapabilityStatus got = check(conn, c.device, c.capability, c.now);
        EXPECT_EQ(got, c.expected) << c.what << ": " << name(got.kind);
        EXPECT_EQ(got.admits(),
                  c.expected.kind == Kind::GRANTED || c.expected.kind == Kind::GRANTED_UNTIL);
    }
    const std::string never = device();
    EXPECT_EQ(check(conn, never, MC::CHAT, CAPABILITY_T0).kind, Kind::NOT_GRANTED);

    // Failed lookups refuse: the device's as unknown, the grant's as not granted.
    ASSERT_TRUE(conn.exec_batch("DROP TABLE mobile_capabilities"));
    EXPECT_EQ(check(conn, live, MC::CHAT, CAPABILITY_T0).kind, Kind::NOT_GRANTED);
    ASSERT_TRUE(conn.exec_batch("DROP TABLE remote_devices"));
    EXPECT_EQ(check(conn, live, MC::CHAT, CAPABILITY_T0).kind, Kind::DEVICE_UNKNOWN);
}

TEST_F(Capabilities, GrantExpiryRules) {
    const std::string d = device();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::optional<std::int64_t> ttl;
        std::optional<std::int64_t> expires_at;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {5000, CAPABILITY_T0 + 5000},
        {1, CAPABILITY_T0 + 1},
        {0, CAPABILITY_T0 + 1},
        {-7, CAPABILITY_T0 + 1},
        {std::numeric_limits<std::int64_t>::min(), CAPABILITY_T0 + 1},
        {max, max},
    };
    for (const auto& c : cases) {
        give(d, MC::CHAT, CAPABILITY_T0, c.ttl);
        EXPECT_EQ(expiry_of(d, MC::CHAT), c.expires_at) << c.ttl.value_or(-1);
    }
}

TEST_F(Capabilities, AGrantAgainReplacesTheRowAndClearsItsRevocation) {
    const std::string d = device();
    give(d, MC::CHAT, CAPABILITY_T0, 1000);
    EXPECT_EQ(revoke(conn, d, MC::CHAT, CAPABILITY_T0 + 1).value(), 1);
    EXPECT_EQ(revoke(conn, d, MC::CHAT, CAPABILITY_T0 + 2).value(), 0);  // nothing left to revoke
    give(d, MC::CHAT, CAPABILITY_T0 + 50, std::nullopt);
    EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM mobile_capabilities"), 1);
    EXPECT_EQ(testing::int_of(conn, "SELECT granted_at FROM mobile_capabilities"),
              CAPABILITY_T0 + 50);
    EXPECT_EQ(testing::int_of(conn, "SELECT revoked_at IS NULL FROM mobile_capabilities"), 1);
    EXPECT_EQ(expiry_of(d, MC::CHAT), std::nullopt);
    EXPECT_EQ(check(conn, d, MC::CHAT, CAPABILITY_T0 + 60).kind, Kind::GRANTED);

    give(d, MC::VIEW_SCREEN, CAPABILITY_T0, std::nullopt);
    give("other", MC::CHAT, CAPABILITY_T0, std::nullopt);
    EXPECT_EQ(revoke_all(conn, d, CAPABILITY_T0 + 70).value(), 2);
    EXPECT_EQ(revoke_all(conn, d, CAPABILITY_T0 + 80).value(), 0);
    EXPECT_EQ(testing::int_of(conn,
                              "SELECT COUNT(*) FROM mobile_capabilities "
                              "WHERE revoked_at IS NULL"),
              1);
}

TEST(CapabilityNames, ParseIsExactAndTheCatalogueKeepsItsOrder) {
    for (const auto& e : CAPABILITY_CATALOGUE) {
        EXPECT_EQ(parse(e.name).value(), e.capability);
        EXPECT_EQ(name(e.capability), e.name);
    }
    for (const std::string_view word : {"chat", "CHAT ", " CHAT", "", "SCREEN"}) {
        const auto got = parse(word);
        ASSERT_FALSE(got) << word;
        EXPECT_EQ(got.error(), "`" + std::string(word) + "` is not a mobile capability");
    }
    std::vector<MC> all;
    for (const auto& e : CAPABILITY_CATALOGUE) all.push_back(e.capability);
    EXPECT_EQ(implemented_names(all),
              (std::vector<std::string_view>{"CHAT", "REQUEST_OBSERVATION", "VIEW_SCREEN"}));
    const std::vector<MC> reversed{MC::VIEW_SCREEN, MC::VOICE, MC::CHAT};
    EXPECT_EQ(implemented_names(reversed), (std::vector<std::string_view>{"VIEW_SCREEN", "CHAT"}));
    EXPECT_EQ(label(MC::REQUEST_OBSERVATION), "Request screen observation");
    EXPECT_EQ(label(MC::VIEW_SCREEN), "See the desktop screen");
    EXPECT_EQ(name(Kind::GRANTED_UNTIL), "GRANTED_UNTIL");
    EXPECT_EQ(name(Kind::DEVICE_UNKNOWN), "DEVICE_UNKNOWN");
}

}  // namespace
}  // namespace kyv::mobile::capability
