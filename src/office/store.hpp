// The office store: the floor plan's layouts (`office_layouts`), zones
// (`office_zones`) and objects (`office_objects`), with their indexes, one of
// which allows each agent at most one seat per layout.
#pragma once

#include "db/connection.hpp"
#include "util/result.hpp"

namespace kyv::office::store {

// Creates what is missing of the three tables and their indexes (the text of
// db::schema::OFFICE_LAYOUT_TABLES, which migration 6 runs too).
Result<void> ensure_schema(db::Connection& conn);

}  // namespace kyv::office::store
