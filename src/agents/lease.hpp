// The model lease: the single row (id 1) of `agent_model_lease` that keeps
// one generation at a time on the local model server. Because it lives in
// the database file it coordinates threads, connections and processes
// alike; there is no lock in memory. Each operation is one statement, so
// SQLite's write lock makes acquire's test-and-set atomic.
//
// States: absent (no row), held (holder set, expiry later than now),
// expired (holder set, expiry now or earlier: free for anyone), free
// (holder NULL). An acquire by the holder renews; one release by the holder
// frees however often it acquired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::db {
class Connection;
}

namespace kyv::agents {

// The holder's view of the row.
struct ModelLease {
    std::string holder;
    std::int64_t acquired_at = 0;
    std::int64_t expires_at = 0;
};

namespace lease {

// Takes or renews the lease for `holder` until now + `ttl_ms` (a ttl below
// 1 counts as 1 ms). False when another holder's lease has not expired.
Result<bool> acquire_lease(db::Connection& conn, std::string_view holder, std::int64_t ttl_ms);

// The lease while it is held now; none when absent, released or expired.
Result<std::optional<ModelLease>> lease_holder(db::Connection& conn);

// Frees the lease when `holder` holds it; true when a row changed. Callers
// may ignore the outcome: a failed release leaves the lease until expiry.
Result<bool> release_lease(db::Connection& conn, std::string_view holder);

// Releases `holder`'s lease when it goes out of scope, whichever way the
// holder's work ends; the release's outcome is ignored (a lease left behind
// frees itself at expiry). Borrows the connection and the holder's id.
class LeaseRelease {
  public:
    LeaseRelease(db::Connection& conn, std::string_view holder) : conn_(conn), holder_(holder) {}
    ~LeaseRelease();
    LeaseRelease(const LeaseRelease&) = delete;
    LeaseRelease& operator=(const LeaseRelease&) = delete;

  private:
    db::Connection& conn_;
    std::string_view holder_;
};

// 1 when `agent_id` holds an unexpired lease at `now_ms`, else 0.
Result<std::int64_t> holds_model_lease(db::Connection& conn, std::string_view agent_id,
                                       std::int64_t now_ms);

}  // namespace lease
}  // namespace kyv::agents
