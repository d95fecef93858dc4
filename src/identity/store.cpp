#include "identity/store.hpp"

#include "db/schema.hpp"

namespace kyv::identity::store {

Result<void> ensure_schema(db::Connection& conn) {
    return conn.exec_batch(db::schema::AGENT_IDENTITY_TABLE);
}

}  // namespace kyv::identity::store
