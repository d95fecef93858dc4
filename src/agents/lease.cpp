/*
 * Each lease operation is one SQL statement on row 1, and its answer is the number of rows changed
 * or the row read. The current time is bound as a parameter, from util::now_ms() or, in
 * holds_model_lease, from the caller. Acquire and both reads agree on the boundary: a lease whose
 * expires_at equals that time is already free.
 */
#include "agents/lease.hpp"

#include "db/connection.hpp"
#include "util/checked.hpp"
#include "util/clock.hpp"

namespace kyv::agents {
namespace {

// Taken when the row is new, free, expired or already ours; another holder's
// unexpired lease makes the DO UPDATE change nothing.
constexpr std::string_view kAcquire =
    "INSERT INTO agent_model_lease (id, holder, acquired_at, expires_at) VALUES (1, ?1, ?2, ?3) "
    "ON CONFLICT(id) DO UPDATE SET holder = ?1, acquired_at = ?2, expires_at = ?3 "
    "WHERE agent_model_lease.holder IS NULL OR agent_model_lease.holder = ?1 "
    "OR agent_model_lease.expires_at <= ?2";

// A release leaves expires_at as it was, possibly still in the future, so the holder test is what
// hides a freed row.
constexpr std::string_view kHolder =
    "SELECT holder, acquired_at, expires_at FROM agent_model_lease "
    "WHERE id = 1 AND holder IS NOT NULL AND expires_at > ?1";

// Matching the holder keeps a late release from freeing a lease that someone else took after
// expiry.
constexpr std::string_view kRelease =
    "UPDATE agent_model_lease SET holder = NULL WHERE id = 1 AND holder = ?1";

// COUNT(*) yields a row even when the table is empty, so query_one gets 0 then.
constexpr std::string_view kHolds =
    "SELECT COUNT(*) FROM agent_model_lease WHERE id = 1 AND holder = ?1 AND expires_at > ?2";

// now + ttl, with a ttl below 1 counted as 1 ms; saturates instead of overflowing.
std::int64_t expiry(std::int64_t now, std::int64_t ttl_ms) {
    // With now 1000, a ttl of 0 or -5 gives 1001; an expiry of 1000 would count as expired at
    // once.
    return util::saturating_add(now, ttl_ms < 1 ? std::int64_t{1} : ttl_ms);
}

}  // namespace

namespace lease {

Result<bool> acquire_lease(db::Connection& conn, std::string_view holder, std::int64_t ttl_ms) {
    const std::int64_t now = util::now_ms();
    const int changed = TRY(conn.execute(kAcquire, {holder, now, expiry(now, ttl_ms)}));
    // A fresh insert and a takeover or renewal each change one row; a refused upsert changes none.
    return changed == 1;
}

Result<std::optional<ModelLease>> lease_holder(db::Connection& conn) {
    return conn.query_optional(kHolder, {util::now_ms()}, [](const db::Row& row) {
        return ModelLease{row.text(0), row.int64(1), row.int64(2)};
    });
}

Result<bool> release_lease(db::Connection& conn, std::string_view holder) {
    return TRY(conn.execute(kRelease, {holder})) > 0;
}

LeaseRelease::~LeaseRelease() {
    (void)release_lease(conn_, holder_);
}

Result<std::int64_t> holds_model_lease(db::Connection& conn, std::string_view agent_id,
                                       std::int64_t now_ms) {
    return conn.query_one(kHolds, {agent_id, now_ms},
                          [](const db::Row& row) { return row.int64(0); });
}

}  // namespace lease
}  // namespace kyv::agents
