// Web-client offers and paired devices on a real database file: expiry
// boundaries, single use (also across two connections racing), exact-text
// secrets, the bounded offer scan, token checks of live and revoked devices,
// revocation and listing, and that no secret or token reaches the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <vector>

#include "fixtures/phone_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "remote/pairing.hpp"
#include "text/text.hpp"

namespace kyv::remote::pairing {
namespace {

using testing::int_of;

// Times are milliseconds handed in by the tests, so expiry is checked by arithmetic and no test
// has to sleep.
constexpr std::int64_t kT0 = 1'700'000'000'000;
constexpr std::int64_t kTtl = 120'000;

bool lower_hex_64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::int64_t device_count(db::Connection& conn) {
    return int_of(conn, "SELECT COUNT(*) FROM remote_devices");
}

// Each test gets its own database and connection, so row counts start from zero. `db` is declared
// before `conn` so that the connection is destroyed first, while the database it was opened from
// still exists.
class RemotePairing : public ::testing::Test {
  protected:
    testing::SchemaDb db;
    db::Connection conn = testing::phone_db(db);

    // Throws when the offer cannot be made, so a broken setup ends the test here instead of
    // showing up later as a puzzling refusal.
    RemoteOffer offer(std::int64_t now = kT0, std::int64_t ttl = kTtl) {
        auto made = create_offer(conn, now, ttl);
        if (!made) throw std::runtime_error(made.error());
        return *made;
    }
    // Makes a fresh offer and redeems it at the same instant, so expiry cannot interfere. Each
    // call therefore leaves one consumed row in remote_pairings besides the new device.
    RedeemedDevice device(std::string_view name = "Pixel", std::int64_t now = kT0) {
        auto redeemed = redeem(conn, offer(now).secret, name, now);
        // The parameter `name` hides the function of that name, hence the pairing:: qualifier.
        if (!redeemed) throw std::runtime_error(std::string(pairing::name(redeemed.error())));
        return *redeemed;
    }
};

// The two texts are joined with no separator, so the expected digest is that of "abcd". The
// arguments of secret_matches run salt, stored hash, secret; swapping the last two would still
// compile.
TEST(SaltedHash, IsSha256OfSaltTextThenSecretText) {
    EXPECT_EQ(salted_hash("ab", "cd"),
              "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
    EXPECT_TRUE(secret_matches("ab", salted_hash("ab", "cd"), "cd"));
    EXPECT_FALSE(secret_matches("ab", salted_hash("ab", "cd"), "cd "));
    // A hash one character short must not match, so the comparison has to cover the length as well
    // as the characters.
    EXPECT_FALSE(secret_matches("ab", salted_hash("ab", "cd").substr(1), "cd"));
}

TEST_F(RemotePairing, AnOfferStoresOnlyASaltedHashOfItsFreshSecret) {
    const RemoteOffer o = offer(kT0, kTtl);
    EXPECT_TRUE(lower_hex_64(o.pairing_id));
    EXPECT_TRUE(lower_hex_64(o.secret));
    EXPECT_NE(o.pairing_id, o.secret);
    EXPECT_EQ(o.expires_at, kT0 + kTtl);
    // The fourth column is an SQL comparison that yields 1 while the offer is still open, which
    // avoids reading a NULL as an integer.
    const auto row = conn.query_one(
        "SELECT salt, secret_hash, expires_at, consumed_at IS NULL FROM remote_pairings "
        "WHERE pairing_id = ?1",
        {o.pairing_id},
        [](const db::Row& r) { return std::tuple(r.text(0), r.text(1), r.int64(2), r.int64(3)); });
    ASSERT_TRUE(row) << row.error();
    const auto& [salt, hash, expires_at, open] = *row;
    EXPECT_TRUE(lower_hex_64(salt));
    EXPECT_NE(salt, o.secret);
    // Rebuilding the hash from the stored salt and the returned secret shows that the row is
    // enough to check a secret later, though it does not hold the secret.
    EXPECT_EQ(hash, salted_hash(salt, o.secret));
    EXPECT_EQ(expires_at, kT0 + kTtl);
    EXPECT_EQ(open, 1);
    // A lifetime that would overflow ends at the last representable instant.
    EXPECT_EQ(offer(kT0, std::numeric_limits<std::int64_t>::max()).expires_at,
              std::numeric_limits<std::int64_t>::max());
}

// The expiry instant itself is still good: with kT0 and a lifetime of 120,000 ms, redeeming at kT0
// + 120,000 succeeds and one millisecond later fails. The scan horizon is inclusive in the same
// way; past it an offer is no longer found, so the answer changes from PairingExpired to
// Unauthenticated.
TEST_F(RemotePairing, ExpiryBoundariesAndTheScanHorizon) {
    const struct {
        const char* what;
        std::int64_t redeem_at;  // relative to the offer's expiry
        bool consumed_first;
        std::optional<RedeemError> expected;
    } cases[] = {
        {"at the expiry", 0, false, std::nullopt},
        {"1 ms after", 1, false, RedeemError::PairingExpired},
        {"consumed and expired", 1, true, RedeemError::PairingExpired},
        {"a day after: still read", kOfferScanHorizonMs, false, RedeemError::PairingExpired},
        {"beyond the horizon: unknown", kOfferScanHorizonMs + 1, false,
         RedeemError::Unauthenticated},
    };
    for (const auto& c : cases) {
        const RemoteOffer o = offer();
        // Expiry outranks use: an offer that is both consumed and expired answers PairingExpired,
        // where a consumed one still within its lifetime answers PairingUsed.
        if (c.consumed_first) {
            ASSERT_TRUE(redeem(conn, o.secret, "first", kT0));
        }
        // Counted after the optional first redemption, which adds a device of its own, so the
        // comparison below sees only what the late attempt did.
        const std::int64_t before = device_count(conn);
        const auto got = redeem(conn, o.secret, "Pixel", o.expires_at + c.redeem_at);
        if (c.expected) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), *c.expected) << c.what;
            EXPECT_EQ(device_count(conn), before) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(got->device_name, "Pixel");
        }
    }
}

TEST_F(RemotePairing, ASecretIsRedeemedOnceAndOnlyByItsExactText) {
    const RemoteOffer o = offer();
    // Near misses of the right secret, the empty text, a well-formed but unknown secret, and the
    // offer's own public id. All get the same answer, and none of them uses up the offer, which is
    // redeemed right after the loop.
    for (const std::string& wrong :
         {text::to_ascii_upper(o.secret), o.secret + " ", " " + o.secret, o.secret.substr(1),
          std::string(), std::string(64, '0'), o.pairing_id}) {
        const auto got = redeem(conn, wrong, "Pixel", kT0);
        ASSERT_FALSE(got) << wrong;
        EXPECT_EQ(got.error(), RedeemError::Unauthenticated) << wrong;
    }
    EXPECT_EQ(device_count(conn), 0);

    const auto first = redeem(conn, o.secret, "  Pixel 8 \xF0\x9F\x93\xB1 ", kT0 + 5);
    ASSERT_TRUE(first);
    EXPECT_TRUE(lower_hex_64(first->device_id));
    EXPECT_TRUE(lower_hex_64(first->token));
    EXPECT_EQ(first->device_name, "  Pixel 8 \xF0\x9F\x93\xB1 ");  // stored unchanged
    // consumed_at holds the time passed to redeem, not the time the offer was made.
    EXPECT_EQ(int_of(conn, "SELECT consumed_at FROM remote_pairings WHERE pairing_id = ?1",
                     {o.pairing_id}),
              kT0 + 5);

    // Still within the offer's lifetime, so the refusal can only come from the first use.
    const auto second = redeem(conn, o.secret, "Other", kT0 + 6);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), RedeemError::PairingUsed);
    EXPECT_EQ(device_count(conn), 1);
    EXPECT_EQ(name(RedeemError::PairingUsed), "PairingUsed");
    EXPECT_EQ(name(RedeemError::PairingExpired), "PairingExpired");
    EXPECT_EQ(name(RedeemError::Unauthenticated), "Unauthenticated");
}

// A new offer does not replace the one before it. They are redeemed newest first, and the older
// one at its very last valid instant, kT0 + 120,000.
TEST_F(RemotePairing, EarlierOffersStayRedeemableUntilTheirOwnExpiry) {
    const RemoteOffer first = offer(kT0);
    const RemoteOffer second = offer(kT0 + 1000);
    EXPECT_TRUE(redeem(conn, second.secret, "b", kT0 + 2000));
    EXPECT_TRUE(redeem(conn, first.secret, "a", first.expires_at));
    EXPECT_EQ(device_count(conn), 2);
}

TEST_F(RemotePairing, TwoConnectionsRacingForOneSecretMakeOneDevice) {
    // One round may happen to run the two calls one after the other, so the race is repeated to
    // give them chances to overlap.
    for (int round = 0; round < 20; ++round) {
        const RemoteOffer o = offer();
        const std::int64_t before = device_count(conn);
        // Each racer works on the connection it is handed, not on the fixture's `conn`; the offer
        // is shared but only read.
        const auto results = testing::race_on_two_connections(
            db, [&](db::Connection& own) { return redeem(own, o.secret, "racer", kT0); });
        EXPECT_EQ(results[0].has_value() + results[1].has_value(), 1) << "round " << round;
        // The loser must learn that the offer was used. A busy database surfacing as
        // Unauthenticated would fail here.
        for (const auto& r : results) {
            if (!r) {
                EXPECT_EQ(r.error(), RedeemError::PairingUsed);
            }
        }
        EXPECT_EQ(device_count(conn), before + 1) << "round " << round;
    }
}

// Consuming the offer and storing the device have to succeed or fail together; otherwise a failed
// write would burn the secret without giving the phone a device.
TEST_F(RemotePairing, AFailedDeviceWriteLeavesTheOfferOpen) {
    const RemoteOffer o = offer();
    ASSERT_TRUE(conn.exec_batch("DROP TABLE remote_devices"));
    const auto got = redeem(conn, o.secret, "Pixel", kT0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), RedeemError::Unauthenticated);
    EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM remote_pairings WHERE consumed_at IS NULL"), 1);
    // A transaction left open would make later work on this connection part of the failed attempt.
    EXPECT_FALSE(conn.in_transaction());
    // No tables at all: still a refusal, never an error of the database.
    ASSERT_TRUE(conn.exec_batch("DROP TABLE remote_pairings"));
    EXPECT_EQ(redeem(conn, o.secret, "Pixel", kT0).error(), RedeemError::Unauthenticated);
}

// Revoked is told only to a caller who presents that device's right token; with a wrong one the
// answer is the same as for an unknown device. The wrong tokens here are valid ones of the other
// device, which shows that a token counts only together with its own id.
TEST_F(RemotePairing, TokenChecksOfLiveRevokedAndUnknownDevices) {
    const RedeemedDevice live = device("live");
    const RedeemedDevice gone = device("gone");
    ASSERT_TRUE(revoke_device(conn, gone.device_id));
    const struct {
        const char* what;
        std::string id, token;
        std::optional<TokenError> expected;
    } cases[] = {
        {"right token", live.device_id, live.token, std::nullopt},
        {"wrong token", live.device_id, gone.token, TokenError::Unauthenticated},
        {"token in capitals", live.device_id, text::to_ascii_upper(live.token),
         TokenError::Unauthenticated},
        {"empty token", live.device_id, "", TokenError::Unauthenticated},
        {"unknown device", std::string(64, 'a'), live.token, TokenError::Unauthenticated},
        {"revoked, right token", gone.device_id, gone.token, TokenError::Revoked},
        {"revoked, wrong token", gone.device_id, live.token, TokenError::Unauthenticated},
    };
    for (const auto& c : cases) {
        const auto got = verify_token(conn, c.id, c.token);
        if (c.expected) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), *c.expected) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(*got, c.id);
        }
    }
    // Standing is looked up by id alone, without a token, and separates three states where
    // verify_token has two errors.
    EXPECT_EQ(device_standing(conn, live.device_id), DeviceStanding::Active);
    EXPECT_EQ(device_standing(conn, gone.device_id), DeviceStanding::Revoked);
    EXPECT_EQ(device_standing(conn, "nobody"), DeviceStanding::Unknown);
    // With the table gone both lookups fall back to their refusing answer, so a database failure
    // cannot let a device in.
    ASSERT_TRUE(conn.exec_batch("DROP TABLE remote_devices"));
    EXPECT_EQ(verify_token(conn, live.device_id, live.token).error(), TokenError::Unauthenticated);
    EXPECT_EQ(device_standing(conn, live.device_id), DeviceStanding::Unknown);
}

// Sets up an open row, a row revoked earlier at 7 and another device's row, to show that
// revocation stamps just the first of them.
TEST_F(RemotePairing, RevocationMarksOnceAndStampsOpenCapabilityRows) {
    const RedeemedDevice d = device();
    ASSERT_TRUE(conn.execute(
        "INSERT INTO remote_capabilities (device_id, capability, granted_at, expires_at, "
        "revoked_at) VALUES (?1, 'CHAT', 1, NULL, NULL), (?1, 'VOICE', 1, NULL, 7), "
        "('other', 'CHAT', 1, NULL, NULL)",
        {d.device_id}));
    EXPECT_FALSE(revoke_device(conn, "never-paired"));
    EXPECT_TRUE(revoke_device(conn, d.device_id));
    EXPECT_TRUE(revoke_device(conn, d.device_id));  // revoked before: still there
    // The device row is expected to hold the plain mark 1, while the capability row below holds a
    // time.
    EXPECT_EQ(
        int_of(conn, "SELECT revoked_at FROM remote_devices WHERE device_id = ?1", {d.device_id}),
        1);
    // revoke_device takes no time argument, so the exact stamp is unknown to the test and only a
    // lower bound is checked.
    EXPECT_GT(int_of(conn,
                     "SELECT revoked_at FROM remote_capabilities "
                     "WHERE device_id = ?1 AND capability = 'CHAT'",
                     {d.device_id}),
              kT0);
    // A row that already has a revocation time keeps it, so the earlier moment is not lost.
    EXPECT_EQ(int_of(conn,
                     "SELECT revoked_at FROM remote_capabilities "
                     "WHERE device_id = ?1 AND capability = 'VOICE'",
                     {d.device_id}),
              7);
    EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM remote_capabilities WHERE revoked_at IS NULL"), 1);
}

TEST_F(RemotePairing, DevicesAreListedOldestFirstWithRevokedOnes) {
    EXPECT_TRUE(list_devices(conn).empty());
    // The newer device is inserted first, so insertion order would give the wrong list; the order
    // has to come from the creation time.
    const RedeemedDevice later = device("later", kT0 + 10);
    const RedeemedDevice earlier = device("earlier", kT0);
    ASSERT_TRUE(revoke_device(conn, later.device_id));
    // A creation time that is not a number makes this row unreadable. It is left out, and the two
    // good rows are still listed.
    ASSERT_TRUE(conn.execute(
        "INSERT INTO remote_devices VALUES ('odd', 'unreadable', 's', 'h', 'not a time', NULL)"));
    const auto devices = list_devices(conn);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].device_id, earlier.device_id);
    EXPECT_EQ(devices[0].device_name, "earlier");
    EXPECT_EQ(devices[0].created_at, kT0);
    EXPECT_FALSE(devices[0].revoked);
    EXPECT_EQ(devices[1].device_id, later.device_id);
    EXPECT_TRUE(devices[1].revoked);
    ASSERT_TRUE(conn.exec_batch("DROP TABLE remote_devices"));
    // A failed query gives an empty list, which a caller cannot tell apart from having no devices.
    EXPECT_TRUE(list_devices(conn).empty());
}

TEST_F(RemotePairing, NoSecretOrTokenReachesTheDatabaseFile) {
    const RemoteOffer o = offer();
    const auto d = redeem(conn, o.secret, "Pixel", kT0);
    ASSERT_TRUE(d);
    std::string stored;
    // In write-ahead mode fresh commits can sit in the "-wal" file before they reach the main one,
    // so both are searched, and a file that does not exist is skipped.
    for (const char* suffix : {"", "-wal"}) {
        const std::filesystem::path file = db.path().string() + suffix;
        if (std::filesystem::exists(file)) stored += testing::read_file(file);
    }
    // Without this the two checks below would also pass on empty or wrong content.
    ASSERT_NE(stored.find(d->device_id), std::string::npos);  // the file was read
    EXPECT_EQ(stored.find(o.secret), std::string::npos);
    EXPECT_EQ(stored.find(d->token), std::string::npos);
}

}  // namespace
}  // namespace kyv::remote::pairing
