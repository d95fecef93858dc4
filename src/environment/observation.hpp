// Screen observations: what the observation paths record of each look at the
// screen. The decision a path took on its capability check goes to the audit
// trail as a DECIDE event; the captures themselves are rows of
// `agent_observations` (db::schema::PERCEPTION_TABLES). Everything runs on the
// caller's connection, on which the capability tables exist.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "environment/capability.hpp"
#include "util/result.hpp"

namespace kyv::environment::observation {

// Writes the DECIDE event of `result`: its agent, capability and requested
// scope, ALLOWED when the verdict permits and DENIED otherwise, the verdict's
// diagnostic text as the detail, at the check's time. The new event's id.
Result<std::string> record_decision(db::Connection& conn, const capability::CheckResult& result);

// The newest capture time of `agent_observations`; none when there is no
// capture or it cannot be read.
std::optional<std::int64_t> last_capture_at(db::Connection& conn);

}  // namespace kyv::environment::observation
