#include "db/allocator.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cstdint>

namespace kyv::db {
namespace {

constexpr std::uintptr_t kHugePageBytes = 2 * 1024 * 1024;

sqlite3_mem_methods g_library_memory{};  // the library's own, set once before use

// Offers huge pages for the whole huge pages inside a large block, before
// they are first touched; a system without them refuses, which changes nothing.
void offer_huge_pages(void* block, int bytes) {
    if (block == nullptr || bytes < static_cast<int>(kHugePageBlockBytes)) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last =
        (begin + static_cast<std::uintptr_t>(bytes)) & ~(kHugePageBytes - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void* allocate_block(int bytes) {
    void* block = g_library_memory.xMalloc(bytes);
    offer_huge_pages(block, bytes);
    return block;
}

void* reallocate_block(void* old, int bytes) {
    void* block = g_library_memory.xRealloc(old, bytes);
    offer_huge_pages(block, bytes);
    return block;
}

bool set_up_allocator() {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_library_memory) != SQLITE_OK) return false;
    sqlite3_mem_methods methods = g_library_memory;
    methods.xMalloc = allocate_block;
    methods.xRealloc = reallocate_block;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

}  // namespace

bool prepare_allocator() {
    static const bool prepared = set_up_allocator();
    return prepared;
}

}  // namespace kyv::db
