// SQLite's memory as the process wants it. A block of kHugePageBlockBytes or
// more (the record of a long value, written or read back) is offered huge
// pages, where the system has them on request: filling it then costs a page
// fault per 2 MiB instead of per 4 KiB, which for a value of tens of MB is
// most of what storing it costs. Smaller blocks are the library's as before.
#pragma once

#include <cstddef>

namespace kyv::db {

inline constexpr std::size_t kHugePageBlockBytes = 4 * 1024 * 1024;

// Sets SQLite's allocator up so, once per process, before SQLite's first use
// (Connection::open calls it first); later, with SQLite running, it changes
// nothing. True when the allocator is set up so.
bool prepare_allocator();

}  // namespace kyv::db
