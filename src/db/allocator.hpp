// SQLite's memory as the process wants it.
//
// A block of kHugePageBlockBytes or more (the record of a long value, written
// or read back) is offered huge pages, where the system has them on request:
// filling it then costs a page fault per 2 MiB instead of per 4 KiB, which
// for a value of tens of MB is most of what storing it costs.
//
// The pages SQLite's caches hold (a 4 KiB database page with the cache's
// header for it: a block of more than kPageBlockBytes - kPageBlockSlack and
// at most kPageBlockBytes) come first from one pool of kPagePoolBytes,
// offered a huge page, shared by every connection: making a new database or
// reading one's schema then costs one page fault for the pages it caches
// instead of one per page, which is most of what it costs where faults are
// dear (tens of microseconds each on a virtual machine). A block given back
// returns to the pool; when the pool is used up (or the system gave no
// mapping for it) blocks come from the library's allocator, as all other
// blocks do.
#pragma once

#include <cstddef>

namespace kyv::db {

inline constexpr std::size_t kHugePageBlockBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kPagePoolBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kPageBlockBytes = 4096 + 512;
inline constexpr std::size_t kPageBlockSlack = 512;

// Sets SQLite's allocator up so, once per process, before SQLite's first use
// (Connection::open calls it first); later, with SQLite running, it changes
// nothing. True when the allocator is set up so.
bool prepare_allocator();

}  // namespace kyv::db
