// Native-app pairing: one-time offers the operator opens as a QR code, and
// their redemption into a device of remote_devices (the table web-client
// pairing fills too, so both kinds of device pass the same token check).
//
// Table mobile_pairings (db::schema::kMobilePairingTable, made at start):
// an offer is OPEN when minted and expires
// kOfferTtlMs later (expiry is not stored as a state: an OPEN offer past its
// expiry stays OPEN and cannot be redeemed); it becomes CONSUMED by a
// redemption (consumed_at and device_id set) or by a close without one
// (consumed_at set, device_id NULL). Rows are never deleted; a consumed offer
// with a device id marks that device as a native-app device for good.
//
// Secrets as in remote/pairing.hpp: drawn from the CSPRNG, stored only as a
// salted hash, compared in constant time, never logged. The plain secret
// exists only in the Offer and the QR payload built from it.
//
// redeem: empty secret or name → EmptyInput; the scan (bounded like the
// web-client one: offers expired for longer than
// remote::pairing::kOfferScanHorizonMs are not read) takes the first offer
// whose hash matches, none → NoMatchingOffer; then, in one deferred
// transaction, the guarded update (still OPEN, expires_at > now) consumes it —
// no row changed → Expired when expires_at <= now, else AlreadyUsed — and the
// device is inserted. Any database failure → StorageFailure, rolled back. So
// an offer is valid until 1 ms before its expiry, and of two redemptions of
// one secret on any connections exactly one makes a device.
//
// Threads: each call runs on the caller's connection; no lock of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "remote/pairing.hpp"
#include "util/result.hpp"

namespace kyv::mobile::pairing {

inline constexpr std::int64_t kOfferTtlMs = 120'000;
// The payload's "kind" and the phone protocol version it announces.
inline constexpr std::string_view kPayloadKind = "KYV_PAIRING";
inline constexpr std::uint32_t kProtocolVersion = 1;

// A minted offer: the secret's only copy.
struct Offer {
    std::string pairing_id;
    std::string secret;
    std::int64_t expires_at = 0;
};

// What the QR code carries besides its fixed kind and version.
struct PairingOffer {
    std::string endpoint;  // host name, ":", command port
    std::string secret;
    std::string ca_pem;  // certificate_pem of the authority's DER
    std::int64_t expires_at = 0;
};
// Compact JSON {"kind","protocolVersion","endpoint","secret","caPem","expiresAt"}
// in that order: exactly the text the QR code encodes.
std::string payload_text(const PairingOffer& offer);

enum class RedeemFailure { NoMatchingOffer, Expired, AlreadyUsed, EmptyInput, StorageFailure };
std::string_view name(RedeemFailure failure);

// Stores one new OPEN offer created at now; other offers are left alone. The
// error is the database's; nothing is stored then.
Result<Offer> create_offer(db::Connection& conn, std::int64_t now);

Result<remote::pairing::RedeemedDevice, RedeemFailure> redeem(db::Connection& conn,
                                                              std::string_view secret,
                                                              std::string_view device_name,
                                                              std::int64_t now);

// True when a consumed offer names the device; false on a storage failure.
bool is_paired_device(db::Connection& conn, std::string_view device_id);
// The same, with the database's error when the lookup fails.
Result<bool> native_app_device(db::Connection& conn, std::string_view device_id);

// Closes every OPEN offer without a redemption; the number closed.
Result<int> close_open_offers(db::Connection& conn, std::int64_t now);
// Closes one offer without a redemption when it is still OPEN; the number closed.
Result<int> close_offer(db::Connection& conn, std::string_view pairing_id, std::int64_t now);

// The PEM text of a DER certificate: LF line ends, 64-character lines, a
// final LF, no empty line.
std::string certificate_pem(std::span<const unsigned char> der);

}  // namespace kyv::mobile::pairing
