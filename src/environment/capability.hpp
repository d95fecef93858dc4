// The capability store's tables: grants per agent and capability
// (`agent_capabilities`), the append-only audit trail (`environment_audit`)
// and the screen observations (`agent_observations`), with their indexes.
// Every capability operation runs on a connection on which ensure_schema ran.
#pragma once

#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::environment::capability {

// Creates what is missing of the three tables and their indexes
// (CREATE ... IF NOT EXISTS, the text of db::schema::PERCEPTION_TABLES).
Result<void> ensure_schema(db::Connection& conn);

}  // namespace kyv::environment::capability
