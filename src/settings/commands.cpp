/*
 * Carries out the settings commands, each call on a connection of its own: both writes hand their
 * outcome to reply_after, while settings_runtime only reads.
 */
#include "settings/commands.hpp"

#include "settings/store.hpp"
#include "util/clock.hpp"

namespace kyv::settings {
namespace {

Result<RuntimeSettings> reply_after(db::Connection& conn, const Written& written) {
    if (!written) return fail(written.error().display());
    return read_runtime(conn);
}

}  // namespace

Result<RuntimeSettings> settings_set(const command::DbPath& db, std::string key,
                                     std::string value) {
    auto conn = TRY(open(db.path));
    // The write runs first, as an argument; reply_after then reads on the same connection, so a
    // successful reply reflects the new value.
    return reply_after(conn, set(conn, key, value, util::now_ms()));
}

Result<RuntimeSettings> settings_clear(const command::DbPath& db, std::string key) {
    auto conn = TRY(open(db.path));
    return reply_after(conn, clear(conn, key));
}

Result<RuntimeSettings> settings_runtime(const command::DbPath& db) {
    auto conn = TRY(open(db.path));
    return read_runtime(conn);
}

}  // namespace kyv::settings
