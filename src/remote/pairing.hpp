// Web-client pairing offers and the paired-device table both pairing paths
// share: minting an offer, redeeming its one-time secret into a device with a
// long-lived token, checking a device's token, revoking and listing devices.
//
// Secrets are never stored. Pairing ids, secrets, salts, device ids and tokens
// are 32 bytes from the CSPRNG as 64 lower-case hex digits
// (util::new_secret), each drawn fresh. A row keeps its own salt and
// salted_hash(salt, secret); a presented secret is hashed with each candidate
// row's salt and compared with util::constant_time_equal. Hashes are of the
// exact text: a secret in capitals or with a blank added does not match.
//
// Tables (db::schema::REMOTE_PAIRING_TABLES, REMOTE_CAPABILITY_TABLES, made
// at start): remote_pairings (offers; consumed_at set once by a
// redemption, expiry never written, rows never deleted), remote_devices
// (revoked_at NULL while the device may connect, the mark 1 once revoked,
// for ever; rows never deleted), remote_capabilities (no operation adds rows;
// revoking a device stamps its rows). The operations below do not ensure the
// tables: the remote start-up and the mobile commands' opening do.
//
// Bounded offer scans: a redemption cannot look a secret up by value, so it
// hashes it against candidate offers; it reads only offers whose expiry is no
// more than OFFER_SCAN_HORIZON_MS before now (through the expiry index), so
// its cost does not grow with every offer ever minted. An offer further past
// its expiry answers as unknown. The native-app redemption uses the same rule.
//
// Failures of the database inside redeem and verify_token are never told as
// such: they answer Unauthenticated, and a redemption's partial write is
// rolled back. Of two redemptions of one secret, on any connections, exactly
// one makes a device: the guarded update of the offer inside the transaction
// decides, and the other rolls its device row back.
//
// Threads: every operation runs on the caller's connection, which the caller
// owns and, where it is shared, has locked. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::remote::pairing {

// Offers that expired longer ago than this are not read by a redemption.
inline constexpr std::int64_t OFFER_SCAN_HORIZON_MS = 86'400'000;

// An offer as minted: the secret's only copy.
struct RemoteOffer {
    std::string pairing_id;
    std::string secret;
    std::int64_t expires_at = 0;
};

// What a redemption of either pairing path gives: the token's only copy.
struct RedeemedDevice {
    std::string device_id;
    std::string device_name;
    std::string token;
};

// A row of remote_devices as listed.
struct RemoteDevice {
    std::string device_id;
    std::string device_name;
    std::int64_t created_at = 0;
    bool revoked = false;
};

// Why a web-client redemption failed; name() gives the error code a phone is sent.
enum class RedeemError { PairingExpired, PairingUsed, Unauthenticated };
// Why a token check failed.
enum class TokenError { Revoked, Unauthenticated };
std::string_view name(RedeemError error);
std::string_view name(TokenError error);

// A device as the request gate and the capability check see it.
enum class DeviceStanding { Active, Revoked, Unknown };

// Hex SHA-256 of the salt's text followed by the secret's text.
std::string salted_hash(std::string_view salt, std::string_view secret);
// Whether `presented` hashed with `salt` is `stored_hash`, in constant time.
bool secret_matches(std::string_view salt, std::string_view stored_hash,
                    std::string_view presented);
// The earliest expiry a redemption at now_ms still reads (saturating).
std::int64_t offer_scan_floor(std::int64_t now_ms);

// An offer whose hash a presented secret matched.
struct OfferMatch {
    std::string pairing_id;
    std::int64_t expires_at = 0;
};

// Which of several matching offers a scan gives.
enum class MatchPick { First, Last };

// The offer among those `scan_sql` selects whose salted hash `secret`
// matches (secret_matches), in row order. The statement selects pairing_id,
// salt, secret_hash and expires_at, then any further columns, of the offers
// whose expiry is at least ?1, which is bound to offer_scan_floor(now_ms). A
// row that does not hold text, text, text, integer and text in every further
// column is skipped; an error while stepping ends the scan with what it found.
// The error is the prepare's or the bind's.
//
// Both pairing stores scan with it; they differ only where their protocols
// do: web-client offers (remote_pairings, redeem below) give the last match,
// native-app offers (mobile_pairings, mobile/pairing.hpp) the first, and read
// their `state` column too.
Result<std::optional<OfferMatch>> find_offer(db::Connection& conn, std::string_view scan_sql,
                                             std::string_view secret, std::int64_t now_ms,
                                             MatchPick pick);

// Stores a new open offer expiring at now_ms + ttl_ms (saturating). Older
// offers stay redeemable until their own expiry. The error is the database's.
Result<RemoteOffer> create_offer(db::Connection& conn, std::int64_t now_ms, std::int64_t ttl_ms);

// Redeems `secret` into a new device named `device_name` (stored unchanged).
// The matching offer (the last in row order when several match) must not be
// past its expiry (expiry == now is still valid; checked before consumption)
// and must still be open; no match, or any storage failure, is Unauthenticated.
Result<RedeemedDevice, RedeemError> redeem(db::Connection& conn, std::string_view secret,
                                           std::string_view device_name, std::int64_t now_ms);

// Adds the device row of `device_id` (drawn fresh by the caller) with a
// fresh token and salt, created at now_ms; both redemptions call it inside
// their transaction. The error is the database's.
Result<RedeemedDevice> add_device(db::Connection& conn, std::string device_id,
                                  std::string_view device_name, std::int64_t now_ms);

// The device id when `token` is the device's token. A revoked device hears
// Revoked only with its right token; a wrong token, an unknown id or a
// storage failure is Unauthenticated.
Result<std::string, TokenError> verify_token(db::Connection& conn, std::string_view device_id,
                                             std::string_view token);

// Whether the device exists and is revoked; a failed lookup is Unknown.
DeviceStanding device_standing(db::Connection& conn, std::string_view device_id);

// Marks the device revoked (an earlier mark stays) and stamps the current
// time on its open remote_capabilities rows (a failure there is ignored).
// True when the device row exists, revoked before or not.
bool revoke_device(db::Connection& conn, std::string_view device_id);

// Every device, oldest first, revoked ones included; unreadable rows left
// out; empty when the query fails.
std::vector<RemoteDevice> list_devices(db::Connection& conn);

}  // namespace kyv::remote::pairing
