#include "environment/observation.hpp"

#include "db/connection.hpp"

namespace kyv::environment::observation {

Result<std::string> record_decision(db::Connection& conn, const capability::CheckResult& result) {
    return capability::record_event(conn, result.agent_id, "DECIDE", result.capability,
                                    result.scope,
                                    result.verdict.permits() ? capability::AuditDecision::Allowed
                                                             : capability::AuditDecision::Denied,
                                    capability::diagnostic(result.verdict), result.at);
}

std::optional<std::int64_t> last_capture_at(db::Connection& conn) {
    const auto newest =
        conn.query_one("SELECT MAX(at) FROM agent_observations",
                       [](const db::Row& row) { return row.checked_optional_int64(0); });
    return newest ? *newest : std::nullopt;
}

}  // namespace kyv::environment::observation
