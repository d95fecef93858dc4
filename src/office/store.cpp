#include "office/store.hpp"

#include "db/schema.hpp"

namespace kyv::office::store {

Result<void> ensure_schema(db::Connection& conn) {
    return conn.exec_batch(db::schema::OFFICE_LAYOUT_TABLES);
}

}  // namespace kyv::office::store
