/*
 * Mints pairing offers, redeems them into devices and answers whether a device came from one. The
 * offer row carries the state: creation inserts it as OPEN, and a redemption or a close moves it
 * to CONSUMED, with no statement here moving it back. Redemption first finds the row by its
 * secret, then consumes it and adds the device in one transaction, so neither change is kept
 * without the other.
 */
#include "mobile/pairing.hpp"

#include <nlohmann/json.hpp>

#include "util/checked.hpp"
#include "util/crypto.hpp"
#include "util/id.hpp"

namespace kyv::mobile::pairing {
namespace {

constexpr std::string_view kInsertOffer =
    "INSERT INTO mobile_pairings (pairing_id, salt, secret_hash, created_at, expires_at, state, "
    "consumed_at, device_id) VALUES (?1, ?2, ?3, ?4, ?5, 'OPEN', NULL, NULL)";

// State is selected but not filtered on, so a used or recently expired offer can still match and
// redeem can name the exact reason. Each row has its own salt, so the secret cannot be looked up
// by a single hash.
constexpr std::string_view kScanOffers =
    "SELECT pairing_id, salt, secret_hash, expires_at, state FROM mobile_pairings "
    "WHERE expires_at >= ?1";

// State and expiry are tested again in the update itself, since the row may have changed after the
// scan. Of two redemptions, the later one changes no row. An offer expiring at 1000 can be
// consumed at 999 but not at 1000.
constexpr std::string_view kConsumeOffer =
    "UPDATE mobile_pairings SET state = 'CONSUMED', consumed_at = ?2, device_id = ?3 "
    "WHERE pairing_id = ?1 AND state = 'OPEN' AND expires_at > ?2";

constexpr std::string_view kIsPairedDevice =
    "SELECT 1 FROM mobile_pairings WHERE device_id = ?1 AND state = 'CONSUMED'";

// device_id stays NULL, so a closed offer never marks a device as paired. Offers past their expiry
// that are still OPEN are closed and counted too.
constexpr std::string_view kCloseOpenOffers =
    "UPDATE mobile_pairings SET state = 'CONSUMED', consumed_at = ?1 WHERE state = 'OPEN'";

constexpr std::string_view kCloseOffer =
    "UPDATE mobile_pairings SET state = 'CONSUMED', consumed_at = ?2 "
    "WHERE pairing_id = ?1 AND state = 'OPEN'";

}  // namespace

std::string_view name(RedeemFailure failure) {
    switch (failure) {
        case RedeemFailure::NoMatchingOffer:
            return "NoMatchingOffer";
        case RedeemFailure::Expired:
            return "Expired";
        case RedeemFailure::AlreadyUsed:
            return "AlreadyUsed";
        case RedeemFailure::EmptyInput:
            return "EmptyInput";
        // Leaves the switch for the shared return below, which also covers a value outside the
        // enumeration.
        case RedeemFailure::StorageFailure:
            break;
    }
    return "StorageFailure";
}

std::string payload_text(const PairingOffer& offer) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["kind"] = PAYLOAD_KIND;
    payload["protocolVersion"] = PROTOCOL_VERSION;
    payload["endpoint"] = offer.endpoint;
    payload["secret"] = offer.secret;
    payload["caPem"] = offer.ca_pem;
    payload["expiresAt"] = offer.expires_at;
    return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The plain secret goes only into the returned Offer; the row gets its salted hash. If the insert
// fails, TRY returns the error and the caller never receives an offer that was not stored.
Result<Offer> create_offer(db::Connection& conn, std::int64_t now) {
    Offer offer{.pairing_id = util::new_secret(),
                .secret = util::new_secret(),
                .expires_at = util::saturating_add(now, OFFER_TTL_MS)};
    const std::string salt = util::new_secret();
    TRY(conn.execute(kInsertOffer,
                     {offer.pairing_id, salt, remote::pairing::salted_hash(salt, offer.secret), now,
                      offer.expires_at}));
    return offer;
}

Result<remote::pairing::RedeemedDevice, RedeemFailure> redeem(db::Connection& conn,
                                                              std::string_view secret,
                                                              std::string_view device_name,
                                                              std::int64_t now) {
    const auto storage_failure = std::unexpected(RedeemFailure::StorageFailure);
    if (secret.empty() || device_name.empty()) return std::unexpected(RedeemFailure::EmptyInput);
    const auto match = remote::pairing::find_offer(conn, kScanOffers, secret, now,
                                                   remote::pairing::MatchPick::First);
    // Two levels: the outer result fails on a database error, the inner one is empty when no hash
    // matched.
    if (!match) return storage_failure;
    if (!*match) return std::unexpected(RedeemFailure::NoMatchingOffer);

    std::string device_id = util::new_secret();
    auto tx = conn.transaction(db::TransactionKind::Deferred);
    if (!tx) return storage_failure;
    // The id is stored here before add_device takes it by move, so offer and device carry the same
    // one.
    const auto consumed = conn.execute(kConsumeOffer, {(*match)->pairing_id, now, device_id});
    if (!consumed) return storage_failure;
    if (*consumed == 0) {
        // Expiry is judged first, so an offer both used and expired reports Expired. With
        // expires_at 1000 and no row changed, now 1000 gives Expired and now 999 gives
        // AlreadyUsed.
        return std::unexpected((*match)->expires_at <= now ? RedeemFailure::Expired
                                                           : RedeemFailure::AlreadyUsed);
    }
    auto device = remote::pairing::add_device(conn, std::move(device_id), device_name, now);
    if (!device) return storage_failure;  // rolled back as tx goes
    // The device is handed out only after the commit, so a caller never holds one that was rolled
    // back.
    if (!tx->commit()) return storage_failure;
    return std::move(*device);
}

bool is_paired_device(db::Connection& conn, std::string_view device_id) {
    return native_app_device(conn, device_id).value_or(false);
}

Result<bool> native_app_device(db::Connection& conn, std::string_view device_id) {
    auto found =
        conn.query_optional(kIsPairedDevice, {device_id}, [](const db::Row&) { return 1; });
    if (!found) return fail(std::move(found.error()));
    return found->has_value();
}

Result<int> close_open_offers(db::Connection& conn, std::int64_t now) {
    return conn.execute(kCloseOpenOffers, {now});
}

// An unknown id or an offer already consumed gives 0, not an error.
Result<int> close_offer(db::Connection& conn, std::string_view pairing_id, std::int64_t now) {
    return conn.execute(kCloseOffer, {pairing_id, now});
}

std::string certificate_pem(std::span<const unsigned char> der) {
    return util::pem("CERTIFICATE", der, "\n");
}

}  // namespace kyv::mobile::pairing
