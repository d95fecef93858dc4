// Native-app pairing on a real database file: the offer's 120 s boundary,
// single use across racing connections, offers closed by a newer one, the
// failures a phone can provoke, which devices count as native-app ones, and
// the QR payload with a certificate that the openssl tool reads.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/phone_db.hpp"
#include "fixtures/run_program.hpp"
#include "fixtures/temp_dir.hpp"
#include "mobile/pairing.hpp"
#include "remote/ca.hpp"
#include "remote/pairing.hpp"

namespace kyv::mobile::pairing {
namespace {

using remote::pairing::RedeemedDevice;
using testing::int_of;

// Creates offers, redeems their secrets and closes them, then compares the returned value with the
// rows left in mobile_pairings and remote_devices. The pairing functions take the time as an
// argument, so tests count from this fixed instant instead of waiting. A redemption ties the two
// tables together: it marks the offer consumed and adds a device that the general token check
// accepts. The last test needs no pairing tables and checks the certificate text and the payload a
// phone reads.
constexpr std::int64_t kPairingT0 = 1'700'000'000'000;

std::int64_t device_count(db::Connection& conn) {
    return int_of(conn, "SELECT COUNT(*) FROM remote_devices");
}

class NativePairing : public ::testing::Test {
  protected:
    testing::SchemaDb db;
    db::Connection conn = testing::phone_db(db);

    // Throws on failure because gtest's fatal assertions need a function that returns void, and
    // this one returns the offer.
    Offer offer(std::int64_t now = kPairingT0) {
        auto made = create_offer(conn, now);
        if (!made) throw std::runtime_error(made.error());
        return *made;
    }
    // Folds the row into one string of state, consumption time and device. The coalesce calls are
    // needed because in SQL joining a NULL makes the whole text NULL. A fresh offer reads
    // "OPEN/-/-"; one closed without a device keeps the final dash.
    std::string state_of(const Offer& o) {
        return conn
            .query_one(
                "SELECT state || '/' || coalesce(consumed_at, '-') || '/' || "
                "coalesce(device_id, '-') FROM mobile_pairings WHERE pairing_id = ?1",
                {o.pairing_id}, [](const db::Row& r) { return r.text(0); })
            .value();
    }
};

TEST_F(NativePairing, AnOfferIsValidForOneMillisecondLessThanItsLifetime) {
    const Offer o = offer(kPairingT0);
    EXPECT_EQ(o.expires_at, kPairingT0 + kOfferTtlMs);
    EXPECT_EQ(int_of(conn, "SELECT created_at FROM mobile_pairings"), kPairingT0);
    // The late attempt comes first, since a successful one would use up the offer. At 120000 ms
    // the offer is over, at 119999 ms it still works, and the refusal in between must leave the
    // row open.
    const auto late = redeem(conn, o.secret, "iPhone", kPairingT0 + 120'000);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), RedeemFailure::Expired);
    EXPECT_EQ(state_of(o), "OPEN/-/-");

    const auto ok = redeem(conn, o.secret, "iPhone", kPairingT0 + 119'999);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->device_name, "iPhone");
    EXPECT_EQ(state_of(o),
              "CONSUMED/" + std::to_string(kPairingT0 + 119'999) + "/" + ok->device_id);
    // The device authenticates like any other.
    EXPECT_EQ(remote::pairing::verify_token(conn, ok->device_id, ok->token).value(), ok->device_id);
    // The device dates from its redemption, not from the creation of the offer.
    EXPECT_EQ(int_of(conn, "SELECT created_at FROM remote_devices"), kPairingT0 + 119'999);
}

TEST_F(NativePairing, ASecondRedemptionIsRefusedAndTheFirstDeviceStays) {
    const Offer o = offer();
    const auto first = redeem(conn, o.secret, "iPhone", kPairingT0 + 1);
    ASSERT_TRUE(first);
    // Only 2 ms have passed, so the refusal is due to the earlier use and not to the time.
    const auto second = redeem(conn, o.secret, "iPad", kPairingT0 + 2);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), RedeemFailure::AlreadyUsed);
    EXPECT_EQ(device_count(conn), 1);
    EXPECT_TRUE(remote::pairing::verify_token(conn, first->device_id, first->token));
}

TEST_F(NativePairing, AnOfferClosedByANewerOneIsUsedThenExpired) {
    const Offer older = offer(kPairingT0);
    // Closing and creating are separate steps, and the closing comes first: done afterwards, it
    // would close the newer offer too.
    ASSERT_EQ(close_open_offers(conn, kPairingT0 + 10).value(), 1);
    const Offer newer = offer(kPairingT0 + 10);
    EXPECT_EQ(state_of(older), "CONSUMED/" + std::to_string(kPairingT0 + 10) + "/-");
    EXPECT_EQ(state_of(newer), "OPEN/-/-");
    // One closed offer gives two answers. At 20 ms it counts as used; at 120000 ms its lifetime is
    // over, and expiry takes precedence over use.
    EXPECT_EQ(redeem(conn, older.secret, "x", kPairingT0 + 20).error(), RedeemFailure::AlreadyUsed);
    EXPECT_EQ(redeem(conn, older.secret, "x", kPairingT0 + 120'000).error(),
              RedeemFailure::Expired);
    // The value is the number of offers closed, so repeating the call gives 0 and is no error.
    EXPECT_EQ(close_offer(conn, newer.pairing_id, kPairingT0 + 30).value(), 1);
    EXPECT_EQ(close_offer(conn, newer.pairing_id, kPairingT0 + 40).value(), 0);
    EXPECT_EQ(device_count(conn), 0);
}

TEST_F(NativePairing, OffersMintedBackToBackAreEachRedeemableOnce) {
    // No close call stands between the two, and creating the second leaves the first open. A
    // caller that wants a single valid offer has to close the others itself.
    const Offer a = offer(kPairingT0);
    const Offer b = offer(kPairingT0 + 1);
    EXPECT_NE(a.secret, b.secret);
    EXPECT_TRUE(redeem(conn, b.secret, "b", kPairingT0 + 2));
    EXPECT_TRUE(redeem(conn, a.secret, "a", kPairingT0 + 3));
    EXPECT_EQ(redeem(conn, a.secret, "a", kPairingT0 + 4).error(), RedeemFailure::AlreadyUsed);
    EXPECT_EQ(device_count(conn), 2);
}

TEST_F(NativePairing, WhatAPhoneCanGetWrong) {
    const Offer o = offer();
    // Its expiry lies one millisecond beyond the scan horizon: created at T0 - lifetime - horizon
    // - 1, it ended at T0 - horizon - 1. Such an offer is no longer found, so the answer is
    // NoMatchingOffer and not Expired.
    const Offer stale = offer(kPairingT0 - kOfferTtlMs - remote::pairing::kOfferScanHorizonMs - 1);
    // A live offer from the browser pairing, so only its kind can be the reason for the refusal.
    const auto web = remote::pairing::create_offer(conn, kPairingT0, 120'000).value();
    // The secret is compared as given, so a trailing blank makes it a different one. Empty input
    // has a failure of its own, even when the other field is right.
    const struct {
        const char* what;
        std::string secret, name;
        RedeemFailure expected;
    } cases[] = {
        {"wrong secret", std::string(64, 'f'), "iPhone", RedeemFailure::NoMatchingOffer},
        {"secret with a blank", o.secret + " ", "iPhone", RedeemFailure::NoMatchingOffer},
        {"a web-client secret", web.secret, "iPhone", RedeemFailure::NoMatchingOffer},
        {"expired beyond the scan horizon", stale.secret, "iPhone", RedeemFailure::NoMatchingOffer},
        {"empty secret", "", "iPhone", RedeemFailure::EmptyInput},
        {"empty name", o.secret, "", RedeemFailure::EmptyInput},
    };
    for (const auto& c : cases) {
        const auto got = redeem(conn, c.secret, c.name, kPairingT0);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.expected) << c.what << ": " << name(got.error());
    }
    EXPECT_EQ(device_count(conn), 0);
    // The last case carried the right secret with an empty name, and even that must not use up the
    // offer.
    EXPECT_EQ(state_of(o), "OPEN/-/-");

    // A storage failure inside the transaction rolls the consumption back.
    ASSERT_TRUE(conn.exec_batch("DROP TABLE remote_devices"));
    EXPECT_EQ(redeem(conn, o.secret, "iPhone", kPairingT0).error(), RedeemFailure::StorageFailure);
    EXPECT_EQ(state_of(o), "OPEN/-/-");
    // A transaction left open would keep its lock and get in the way of the next one on this
    // connection.
    EXPECT_FALSE(conn.in_transaction());
}

// The start makes the table; the store only uses it.
TEST_F(NativePairing, AMissingTableIsAStorageFailure) {
    ASSERT_TRUE(conn.exec_batch("DROP TABLE mobile_pairings"));
    // The secret is well formed, so a missing table must not pass for a secret that matches
    // nothing.
    EXPECT_EQ(redeem(conn, std::string(64, 'a'), "iPhone", kPairingT0).error(),
              RedeemFailure::StorageFailure);
    EXPECT_EQ(create_offer(conn, kPairingT0).error(), "no such table: mobile_pairings");
}

TEST_F(NativePairing, OnlyNativeRedemptionsMakeNativeAppDevices) {
    const auto native = redeem(conn, offer().secret, "iPhone", kPairingT0).value();
    const auto web_offer = remote::pairing::create_offer(conn, kPairingT0, 120'000).value();
    const auto web = remote::pairing::redeem(conn, web_offer.secret, "browser", kPairingT0).value();
    EXPECT_TRUE(is_paired_device(conn, native.device_id));
    EXPECT_FALSE(is_paired_device(conn, web.device_id));
    EXPECT_FALSE(is_paired_device(conn, "nobody"));
    EXPECT_FALSE(is_paired_device(conn, ""));  // closed offers carry no device
    ASSERT_TRUE(remote::pairing::revoke_device(conn, native.device_id));
    EXPECT_TRUE(is_paired_device(conn, native.device_id));  // still native, now refused elsewhere
    ASSERT_TRUE(conn.exec_batch("DROP TABLE mobile_pairings"));
    // The answer is a plain bool, so a failed lookup reads as "not a native device", even for one
    // that was.
    EXPECT_FALSE(is_paired_device(conn, native.device_id));
}

TEST_F(NativePairing, TwoConnectionsRacingForOneSecretMakeOneDevice) {
    // Which connection wins depends on timing, so the race is run twenty times. Devices pile up
    // over the rounds, hence the comparison with the count before each one.
    for (int round = 0; round < 20; ++round) {
        const Offer o = offer();
        const std::int64_t before = device_count(conn);
        // Each side redeems through a connection of its own, so the database has to decide the
        // winner, not a lock around a shared connection.
        const auto results = testing::race_on_two_connections(
            db, [&](db::Connection& own) { return redeem(own, o.secret, "racer", kPairingT0); });
        EXPECT_EQ(results[0].has_value() + results[1].has_value(), 1) << "round " << round;
        for (const auto& r : results) {
            // The loser must learn that the offer is used; a busy database reported as
            // StorageFailure would fail here.
            if (!r) {
                EXPECT_EQ(r.error(), RedeemFailure::AlreadyUsed);
            }
        }
        EXPECT_EQ(device_count(conn), before + 1) << "round " << round;
    }
}

TEST(PairingPayload, CompactJsonInItsKeyOrderWithAPemTheOpensslToolReads) {
    const testing::TempDir dir;
    const auto identity = remote::ca::load_or_create(dir.path() / "data", {"127.0.0.1"});
    ASSERT_TRUE(identity) << identity.error();
    const std::string pem = certificate_pem(identity->ca_der);
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    EXPECT_EQ(pem.find("\n\n"), std::string::npos);
    testing::write_file(dir.path() / "ca.pem", pem);
    // Lets an independent reader decode the text; the DER it writes must equal the original bytes,
    // which catches errors in the encoding that the checks on the frame lines miss.
    const auto der =
        testing::run_program({"openssl", "x509", "-in", (dir.path() / "ca.pem").string(),
                              "-outform", "DER", "-out", (dir.path() / "ca.der").string()});
    ASSERT_EQ(der.exit_code, 0) << der.err;
    const std::string round_trip = testing::read_file(dir.path() / "ca.der");
    EXPECT_EQ(round_trip, std::string(identity->ca_der.begin(), identity->ca_der.end()));

    // A body whose length is a multiple of 64 ends without an empty line.
    const std::vector<unsigned char> exact(96, 0xff);
    // 96 bytes encode to 128 Base64 characters, exactly two lines of 64, and bytes of 0xff encode
    // to slashes. A line break added after each full line as well as before the end marker would
    // show up as an empty line.
    EXPECT_EQ(certificate_pem(exact), "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') +
                                          "\n" + std::string(64, '/') +
                                          "\n-----END CERTIFICATE-----\n");

    const PairingOffer offer{
        .endpoint = "desk.local:47600",
        .secret = std::string(64, 'a'),
        .ca_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
        .expires_at = 1'700'000'120'000};
    // Compared as text, not parsed, because key order and the absence of blanks count too. In the
    // raw strings \n is a backslash and an n, which is how JSON writes the line breaks of the PEM.
    EXPECT_EQ(payload_text(offer),
              R"({"kind":"KYV_PAIRING","protocolVersion":1,"endpoint":"desk.local:47600",)"
              R"("secret":")" +
                  std::string(64, 'a') +
                  R"(","caPem":"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",)"
                  R"("expiresAt":1700000120000})");
}

}  // namespace
}  // namespace kyv::mobile::pairing
