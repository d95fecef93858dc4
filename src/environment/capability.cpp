#include "environment/capability.hpp"

#include "db/schema.hpp"

namespace kyv::environment::capability {

Result<void> ensure_schema(db::Connection& conn) {
    return conn.exec_batch(db::schema::PERCEPTION_TABLES);
}

}  // namespace kyv::environment::capability
