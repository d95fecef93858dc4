// Bodies of the front-end commands inbox_list, inbox_unread, inbox_mark_read,
// inbox_mark_all_read and inbox_delete. Each opens its own connection with
// inbox::open (so the first one on a database without the table creates it
// and answers as for an empty inbox), works, and drops it. Errors reach the
// front end as SQLite's text. Read marks are stamped with util::now_ms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/managed_state.hpp"
#include "inbox/store.hpp"
#include "util/result.hpp"

namespace kyv::inbox {

// The newest notifications; `limit` absent -> 100, clamped to [1, 500].
Result<std::vector<Notification>> inbox_list(const command::DbPath& db,
                                             std::optional<std::int64_t> limit);
Result<std::int64_t> inbox_unread(const command::DbPath& db);
Result<bool> inbox_mark_read(const command::DbPath& db, std::string notification_id);
Result<std::int64_t> inbox_mark_all_read(const command::DbPath& db);
Result<bool> inbox_delete(const command::DbPath& db, std::string notification_id);

}  // namespace kyv::inbox
