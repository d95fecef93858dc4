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

// The clock the tests pass as `now`, in milliseconds. Expiries are written as offsets from it, so
// no result depends on the wall clock.
constexpr std::int64_t kCapabilityT0 = 1'700'000'000'000;

// GoogleTest builds a new fixture for each test, so rows never carry over. `db` is declared before
// `conn` because the connection is opened from it; destruction runs in reverse and closes the
// connection first.
class Capabilities : public ::testing::Test {
  protected:
    testing::SchemaDb db;
    db::Connection conn = testing::phone_db(db);

    // Pairs a phone the way the product does, by redeeming an offer at the instant it was made, so
    // the id belongs to a stored device row. A second call yields a second device.
    std::string device() {
        const auto offer = remote::pairing::create_offer(conn, kCapabilityT0, 120'000);
        const auto d = remote::pairing::redeem(conn, offer.value().secret, "phone", kCapabilityT0);
        // An ASSERT macro returns void and cannot be used in a function that returns a string,
        // hence the throw, which GoogleTest reports as a failure.
        if (!d) throw std::runtime_error("redeem failed");
        return d->device_id;
    }
    // A failed ASSERT here leaves this helper but not the calling test, which goes on without the
    // grant.
    void give(const std::string& id, MC c, std::int64_t now, std::optional<std::int64_t> ttl) {
        ASSERT_TRUE(grant(conn, id, c, now, ttl));
    }
    // Reads the stored column directly, so the test sees what `grant` wrote rather than how
    // `check` interprets it. An empty optional is SQL NULL, a grant without end.
    std::optional<std::int64_t> expiry_of(const std::string& id, MC c) {
        return conn
            .query_one(
                "SELECT expires_at FROM mobile_capabilities WHERE device_id = ?1 AND "
                "capability = ?2",
                {id, name(c)}, [](const db::Row& r) { return r.optional_int64(0); })
            .value();
    }
};

// Each refusal is set up so that a later reason would also apply, which pins the order: unknown
// device, revoked device, VOICE as not implemented, then the grant itself.
TEST_F(Capabilities, CheckAnswersInItsOrder) {
    const std::string live = device();
    const std::string revoked = device();
    for (const MC c : {MC::Chat, MC::Voice, MC::RequestObservation, MC::ViewScreen})
        give(revoked, c, kCapabilityT0, std::nullopt);
    ASSERT_TRUE(remote::pairing::revoke_device(conn, revoked));

    give(live, MC::Voice, kCapabilityT0, std::nullopt);        // a row for VOICE changes nothing
    give(live, MC::Chat, kCapabilityT0, std::nullopt);         // no end
    give(live, MC::RequestObservation, kCapabilityT0, 1000);   // ends at kCapabilityT0 + 1000
    give(live, MC::ViewScreen, kCapabilityT0 - 10'000, 1000);  // ended long ago ...
    // The window ran out at kCapabilityT0 - 9000 and the row is revoked as well. The table expects
    // NotGranted, so revocation outranks expiry.
    ASSERT_TRUE(revoke(conn, live, MC::ViewScreen, kCapabilityT0));  // ... and revoked

    // `what` labels a failing case. The second part of `expected` is the end time, which
    // accompanies GrantedUntil and Expired. The end is exclusive: with ttl 1000, offset 999 is
    // still granted and offset 1000 is expired.
    const struct {
        const char* what;
        std::string device;
        MC capability;
        std::int64_t now;
        CapabilityStatus expected;
    } cases[] = {
        {"unknown device", "nobody", MC::Chat, kCapabilityT0, {Kind::DeviceUnknown, {}}},
        {"unknown device, VOICE", "nobody", MC::Voice, kCapabilityT0, {Kind::DeviceUnknown, {}}},
        {"revoked device with grants", revoked, MC::Chat, kCapabilityT0, {Kind::DeviceRevoked, {}}},
        {"revoked device, VOICE", revoked, MC::Voice, kCapabilityT0, {Kind::DeviceRevoked, {}}},
        {"VOICE with a row", live, MC::Voice, kCapabilityT0, {Kind::NotImplemented, {}}},
        {"grant without end", live, MC::Chat, kCapabilityT0 + 999'999, {Kind::Granted, {}}},
        {"1 ms before the end",
         live,
         MC::RequestObservation,
         kCapabilityT0 + 999,
         {Kind::GrantedUntil, kCapabilityT0 + 1000}},
        {"at the end",
         live,
         MC::RequestObservation,
         kCapabilityT0 + 1000,
         {Kind::Expired, kCapabilityT0 + 1000}},
        {"revoked and past its end", live, MC::ViewScreen, kCapabilityT0, {Kind::NotGranted, {}}},
    };
    for (const auto& c : cases) {
        const CapabilityStatus got = check(conn, c.device, c.capability, c.now);
        EXPECT_EQ(got, c.expected) << c.what << ": " << name(got.kind);
        EXPECT_EQ(got.admits(),
                  c.expected.kind == Kind::Granted || c.expected.kind == Kind::GrantedUntil);
    }
    const std::string never = device();
    EXPECT_EQ(check(conn, never, MC::Chat, kCapabilityT0).kind, Kind::NotGranted);

    // Failed lookups refuse: the device's as unknown, the grant's as not granted.
    ASSERT_TRUE(conn.exec_batch("DROP TABLE mobile_capabilities"));
    // The grants table goes first, while the device can still be found; with the devices table
    // dropped first, the check would stop at DeviceUnknown and the failed grant lookup would go
    // unseen.
    EXPECT_EQ(check(conn, live, MC::Chat, kCapabilityT0).kind, Kind::NotGranted);
    ASSERT_TRUE(conn.exec_batch("DROP TABLE remote_devices"));
    EXPECT_EQ(check(conn, live, MC::Chat, kCapabilityT0).kind, Kind::DeviceUnknown);
}

TEST_F(Capabilities, GrantExpiryRules) {
    const std::string d = device();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // A ttl below 1 counts as 1 ms, so 0, -7 and the smallest int64 all end at kCapabilityT0 + 1.
    // The largest ttl would overflow when added to the start, so the end stays at the int64
    // maximum.
    const struct {
        std::optional<std::int64_t> ttl;
        std::optional<std::int64_t> expires_at;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {5000, kCapabilityT0 + 5000},
        {1, kCapabilityT0 + 1},
        {0, kCapabilityT0 + 1},
        {-7, kCapabilityT0 + 1},
        {std::numeric_limits<std::int64_t>::min(), kCapabilityT0 + 1},
        {max, max},
    };
    for (const auto& c : cases) {
        // The same device and capability are granted again on each pass, so the row read back is
        // the one this case has just written.
        give(d, MC::Chat, kCapabilityT0, c.ttl);
        EXPECT_EQ(expiry_of(d, MC::Chat), c.expires_at) << c.ttl.value_or(-1);
    }
}

TEST_F(Capabilities, AGrantAgainReplacesTheRowAndClearsItsRevocation) {
    const std::string d = device();
    give(d, MC::Chat, kCapabilityT0, 1000);
    // The result counts the rows changed. The second call gives 0, so revoking twice is not an
    // error.
    EXPECT_EQ(revoke(conn, d, MC::Chat, kCapabilityT0 + 1).value(), 1);
    EXPECT_EQ(revoke(conn, d, MC::Chat, kCapabilityT0 + 2).value(), 0);  // nothing left to revoke
    give(d, MC::Chat, kCapabilityT0 + 50, std::nullopt);
    EXPECT_EQ(testing::int_of(conn, "SELECT COUNT(*) FROM mobile_capabilities"), 1);
    EXPECT_EQ(testing::int_of(conn, "SELECT granted_at FROM mobile_capabilities"),
              kCapabilityT0 + 50);
    EXPECT_EQ(testing::int_of(conn, "SELECT revoked_at IS NULL FROM mobile_capabilities"), 1);
    EXPECT_EQ(expiry_of(d, MC::Chat), std::nullopt);
    EXPECT_EQ(check(conn, d, MC::Chat, kCapabilityT0 + 60).kind, Kind::Granted);

    give(d, MC::ViewScreen, kCapabilityT0, std::nullopt);
    // No device called "other" was ever paired, yet the grant is stored. Its row is there to show
    // that `revoke_all` stays within one device.
    give("other", MC::Chat, kCapabilityT0, std::nullopt);
    // Two rows belong to `d`, CHAT and VIEW_SCREEN. The one left unrevoked in the final count is
    // the grant of "other".
    EXPECT_EQ(revoke_all(conn, d, kCapabilityT0 + 70).value(), 2);
    EXPECT_EQ(revoke_all(conn, d, kCapabilityT0 + 80).value(), 0);
    EXPECT_EQ(testing::int_of(conn,
                              "SELECT COUNT(*) FROM mobile_capabilities "
                              "WHERE revoked_at IS NULL"),
              1);
}

TEST(CapabilityNames, ParseIsExactAndTheCatalogueKeepsItsOrder) {
    for (const auto& e : kCapabilityCatalogue) {
        EXPECT_EQ(parse(e.name).value(), e.capability);
        EXPECT_EQ(name(e.capability), e.name);
    }
    // Wrong case, surrounding spaces and a fragment of a real name are refused, with neither
    // trimming nor folding, and the error quotes the word as it was given.
    for (const std::string_view word : {"chat", "CHAT ", " CHAT", "", "SCREEN"}) {
        const auto got = parse(word);
        ASSERT_FALSE(got) << word;
        EXPECT_EQ(got.error(), "`" + std::string(word) + "` is not a mobile capability");
    }
    std::vector<MC> all;
    for (const auto& e : kCapabilityCatalogue) all.push_back(e.capability);
    EXPECT_EQ(implemented_names(all),
              (std::vector<std::string_view>{"CHAT", "REQUEST_OBSERVATION", "VIEW_SCREEN"}));
    // VOICE is dropped and the rest keep the order of the input, not that of the catalogue:
    // VIEW_SCREEN comes before CHAT here.
    const std::vector<MC> reversed{MC::ViewScreen, MC::Voice, MC::Chat};
    EXPECT_EQ(implemented_names(reversed), (std::vector<std::string_view>{"VIEW_SCREEN", "CHAT"}));
    EXPECT_EQ(label(MC::RequestObservation), "Request screen observation");
    EXPECT_EQ(label(MC::ViewScreen), "See the desktop screen");
    EXPECT_EQ(name(Kind::GrantedUntil), "GRANTED_UNTIL");
    EXPECT_EQ(name(Kind::DeviceUnknown), "DEVICE_UNKNOWN");
}

}  // namespace
}  // namespace kyv::mobile::capability
