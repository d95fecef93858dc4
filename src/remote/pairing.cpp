/*
 * Keeps pairing offers and paired devices in the database, storing a salted hash wherever a secret
 * or token is involved. An offer's secret leaves create_offer once; redeem later finds its row
 * through find_offer, adds a device with add_device and marks the offer consumed, all but the scan
 * in one transaction. The token handed out there is what verify_token checks on later calls.
 * Revocation sets a mark on the device row, which verify_token, device_standing and list_devices
 * each read back as non-null. The functions share no state but the tables, so the SQL texts and
 * the column numbers used to read them must change together.
 */
#include "remote/pairing.hpp"

#include <algorithm>

#include "util/checked.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/id.hpp"

namespace kyv::remote::pairing {
namespace {

constexpr std::string_view kInsertOffer =
    "INSERT INTO remote_pairings (pairing_id, salt, secret_hash, expires_at, consumed_at) "
    "VALUES (?1, ?2, ?3, ?4, NULL)";

// Consumed offers are not filtered out: a used secret must still match here so that redeem can
// answer PairingUsed instead of Unauthenticated.
constexpr std::string_view kScanOffers =
    "SELECT pairing_id, salt, secret_hash, expires_at FROM remote_pairings "
    "WHERE expires_at >= ?1";

// The check and the write are one statement, so the affected-row count tells whether this call
// consumed the offer: 1 if it did, 0 if not.
constexpr std::string_view kConsumeOffer =
    "UPDATE remote_pairings SET consumed_at = ?2 "
    "WHERE pairing_id = ?1 AND consumed_at IS NULL AND expires_at >= ?2";

constexpr std::string_view kInsertDevice =
    "INSERT INTO remote_devices (device_id, device_name, salt, token_hash, created_at, "
    "revoked_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL)";

constexpr std::string_view kDeviceToken =
    "SELECT salt, token_hash, revoked_at FROM remote_devices WHERE device_id = ?1";

constexpr std::string_view kDeviceRevokedAt =
    "SELECT revoked_at FROM remote_devices WHERE device_id = ?1";

// COALESCE keeps an earlier mark. The WHERE clause does not exclude revoked rows, so a repeated
// revocation still counts the row.
constexpr std::string_view kRevokeDevice =
    "UPDATE remote_devices SET revoked_at = COALESCE(revoked_at, 1) WHERE device_id = ?1";

constexpr std::string_view kRevokeCapabilities =
    "UPDATE remote_capabilities SET revoked_at = ?2 WHERE device_id = ?1 AND revoked_at IS NULL";

constexpr std::string_view kListDevices =
    "SELECT device_id, device_name, created_at, revoked_at FROM remote_devices "
    "ORDER BY created_at";

using Type = db::Row::Type;

}  // namespace

// A value outside the enumerators also reaches the last return and reads as Unauthenticated.
std::string_view name(RedeemError error) {
    switch (error) {
        case RedeemError::PairingExpired:
            return "PairingExpired";
        case RedeemError::PairingUsed:
            return "PairingUsed";
        case RedeemError::Unauthenticated:
            break;
    }
    return "Unauthenticated";
}

Result<std::optional<OfferMatch>> find_offer(db::Connection& conn, std::string_view scan_sql,
                                             std::string_view secret, std::int64_t now_ms,
                                             MatchPick pick) {
    auto stmt = TRY(conn.prepare_cached(scan_sql));
    TRY(stmt.bind({offer_scan_floor(now_ms)}));
    std::optional<OfferMatch> match;
    // The loop ends on a failed step as well as after the last row; either way the match found so
    // far is returned.
    for (auto more = stmt.step(); more && *more; more = stmt.step()) {
        const db::Row row = stmt.row();
        bool readable = row.type(0) == Type::Text && row.type(1) == Type::Text &&
                        row.type(2) == Type::Text && row.type(3) == Type::Integer;
        // Further columns start at index 4; with the four columns of kScanOffers this loop never
        // runs.
        for (int col = 4; readable && col < row.column_count(); ++col)
            readable = row.type(col) == Type::Text;
        // The type test comes first, so the text reads and the hashing happen only on a row of the
        // expected shape.
        if (!readable || !secret_matches(row.text_view(1), row.text_view(2), secret)) continue;
        match = OfferMatch{row.text(0), row.int64(3)};
        // Last has to read and hash every selected row, each later match replacing the one before.
        if (pick == MatchPick::First) break;
    }
    return match;
}

std::string_view name(TokenError error) {
    return error == TokenError::Revoked ? "Revoked" : "Unauthenticated";
}

// The order of the two texts and the lack of a separator are part of the stored format: changing
// either would stop existing offers and tokens from matching.
std::string salted_hash(std::string_view salt, std::string_view secret) {
    std::string input;
    input.reserve(salt.size() + secret.size());
    input.append(salt).append(secret);
    return util::sha256_hex(std::string_view(input));
}

bool secret_matches(std::string_view salt, std::string_view stored_hash,
                    std::string_view presented) {
    return util::constant_time_equal(salted_hash(salt, presented), stored_hash);
}

// With now_ms at 1,000,000,000 the floor is 913,600,000: an offer that expired at 950,000,000 is
// still read and answers PairingExpired, while one that expired at 900,000,000 is not read and
// answers Unauthenticated.
std::int64_t offer_scan_floor(std::int64_t now_ms) {
    return util::saturating_sub(now_ms, OFFER_SCAN_HORIZON_MS);
}

Result<RemoteOffer> create_offer(db::Connection& conn, std::int64_t now_ms, std::int64_t ttl_ms) {
    RemoteOffer offer{.pairing_id = util::new_secret(),
                      .secret = util::new_secret(),
                      .expires_at = util::saturating_add(now_ms, ttl_ms)};
    const std::string salt = util::new_secret();
    TRY(conn.execute(kInsertOffer,
                     {offer.pairing_id, salt, salted_hash(salt, offer.secret), offer.expires_at}));
    return offer;
}

// Opens no transaction of its own, so a caller that pairs it with another write must hold one
// around both.
Result<RedeemedDevice> add_device(db::Connection& conn, std::string device_id,
                                  std::string_view device_name, std::int64_t now_ms) {
    RedeemedDevice device{.device_id = std::move(device_id),
                          .device_name = std::string(device_name),
                          .token = util::new_secret()};
    const std::string salt = util::new_secret();
    TRY(conn.execute(kInsertDevice, {device.device_id, device.device_name, salt,
                                     salted_hash(salt, device.token), now_ms}));
    return device;
}

Result<RedeemedDevice, RedeemError> redeem(db::Connection& conn, std::string_view secret,
                                           std::string_view device_name, std::int64_t now_ms) {
    const auto unauthenticated = std::unexpected(RedeemError::Unauthenticated);
    const auto match = find_offer(conn, kScanOffers, secret, now_ms, MatchPick::Last);
    // A failed scan and a scan without a match are folded into the same answer.
    if (!match || !*match) return unauthenticated;
    if ((*match)->expires_at < now_ms) return std::unexpected(RedeemError::PairingExpired);

    // The offer is re-checked by the guarded update inside the transaction:
    // whatever happened since the scan, only one redemption consumes it.
    auto tx = conn.transaction(db::TransactionKind::Deferred);
    if (!tx) return unauthenticated;
    auto device = add_device(conn, util::new_secret(), device_name, now_ms);
    if (!device) return unauthenticated;  // rolled back as tx goes
    const auto consumed = conn.execute(kConsumeOffer, {(*match)->pairing_id, now_ms});
    if (!consumed) return unauthenticated;
    // Expiry was already checked against the same now_ms, so no updated row is taken to mean that
    // the offer was consumed. Returning without a commit also drops the device row inserted above.
    if (*consumed != 1) return std::unexpected(RedeemError::PairingUsed);
    if (!tx->commit()) return unauthenticated;
    return std::move(*device);
}

Result<std::string, TokenError> verify_token(db::Connection& conn, std::string_view device_id,
                                             std::string_view token) {
    struct Stored {
        std::string salt;
        std::string token_hash;
        bool revoked = false;
    };
    const auto stored = conn.query_optional(kDeviceToken, {device_id}, [](const db::Row& row) {
        return Stored{row.text(0), row.text(1), !row.is_null(2)};
    });
    if (!stored || !*stored) return std::unexpected(TokenError::Unauthenticated);
    // The token is checked before the revoked flag; in the other order, a caller without the token
    // could learn that a device id exists and is revoked.
    if (!secret_matches((*stored)->salt, (*stored)->token_hash, token))
        return std::unexpected(TokenError::Unauthenticated);
    if ((*stored)->revoked) return std::unexpected(TokenError::Revoked);
    return std::string(device_id);
}

DeviceStanding device_standing(db::Connection& conn, std::string_view device_id) {
    const auto revoked = conn.query_optional(kDeviceRevokedAt, {device_id},
                                             [](const db::Row& row) { return !row.is_null(0); });
    // Two layers are unwrapped here: the query's success, then the row's presence. The flag itself
    // is **revoked; testing *revoked only says that a row was found.
    if (!revoked || !*revoked) return DeviceStanding::Unknown;
    return **revoked ? DeviceStanding::Revoked : DeviceStanding::Active;
}

bool revoke_device(db::Connection& conn, std::string_view device_id) {
    const auto marked = conn.execute(kRevokeDevice, {device_id});
    // The stamp is at least 1, even if the clock gives zero or less. The capability update runs
    // whatever the device update returned, and only the latter decides the result.
    const std::int64_t now = std::max<std::int64_t>(util::now_ms(), 1);
    (void)conn.execute(kRevokeCapabilities, {device_id, now});
    return marked && *marked > 0;
}

std::vector<RemoteDevice> list_devices(db::Connection& conn) {
    std::vector<RemoteDevice> devices;
    auto stmt = conn.prepare_cached(kListDevices);
    if (!stmt) return devices;
    // A step that fails midway ends the list early, keeping the devices already read.
    for (auto more = stmt->step(); more && *more; more = stmt->step()) {
        const db::Row row = stmt->row();
        // The type alone carries the answer: null means active and an integer means revoked,
        // whatever its value. Any other type makes the row unreadable.
        const Type revoked_at = row.type(3);
        if (row.type(0) != Type::Text || row.type(1) != Type::Text ||
            row.type(2) != Type::Integer ||
            (revoked_at != Type::Null && revoked_at != Type::Integer))
            continue;
        devices.push_back(RemoteDevice{.device_id = row.text(0),
                                       .device_name = row.text(1),
                                       .created_at = row.int64(2),
                                       .revoked = revoked_at == Type::Integer});
    }
    return devices;
}

}  // namespace kyv::remote::pairing
