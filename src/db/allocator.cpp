#include "db/allocator.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <mutex>

namespace kyv::db {
namespace {

constexpr std::uintptr_t kHugePageBytes = 2 * 1024 * 1024;
// A pooled block: its size in front (as SQLite's own blocks keep theirs),
// then room for a page and its cache header.
constexpr std::size_t kSizeHeaderBytes = 8;
constexpr std::size_t kPoolSlotBytes = kPageBlockBytes + kSizeHeaderBytes;
static_assert(kPoolSlotBytes % 8 == 0, "pooled blocks stay 8-byte aligned");

sqlite3_mem_methods g_library_memory{};  // the library's own, set once before use

// The blocks of cached pages (see allocator.hpp): slots of kPoolSlotBytes in
// one mapping, handed out from `unused` upwards (touched only when first
// given) and taken back onto a list of free ones.
struct PagePool {
    char* begin = nullptr;
    char* end = nullptr;  // begin and end are set once, before SQLite's first use
    std::mutex mutex;
    char* unused = nullptr;     // guarded by mutex
    void* free_list = nullptr;  // guarded by mutex; each free slot holds the next

    bool holds(const void* block) const {
        const auto* at = static_cast<const char*>(block);
        return at >= begin && at < end;
    }

    void* take() {
        std::lock_guard lock(mutex);
        if (free_list != nullptr) {
            void* slot = free_list;
            std::memcpy(&free_list, slot, sizeof free_list);
            return slot;
        }
        if (end - unused < static_cast<std::ptrdiff_t>(kPoolSlotBytes)) return nullptr;
        void* slot = unused;
        unused += kPoolSlotBytes;
        return slot;
    }

    void give_back(void* slot) {
        std::lock_guard lock(mutex);
        std::memcpy(slot, &free_list, sizeof free_list);
        free_list = slot;
    }
};

PagePool& page_pool() {
    static auto* pool = new PagePool;  // lives as long as the blocks it gave
    return *pool;
}

// Maps the pool's block, 2 MiB aligned, and offers it a huge page; no pool
// when the system gives no mapping.
void map_page_pool() {
    const std::size_t mapped = kPagePoolBytes + kHugePageBytes;
    void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    const auto start = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    if (aligned > start) (void)::munmap(at, aligned - start);
    if (const std::uintptr_t tail = start + mapped - (aligned + kPagePoolBytes); tail > 0)
        (void)::munmap(reinterpret_cast<void*>(aligned + kPagePoolBytes), tail);
    (void)::madvise(reinterpret_cast<void*>(aligned), kPagePoolBytes, MADV_HUGEPAGE);
    PagePool& pool = page_pool();
    pool.begin = reinterpret_cast<char*>(aligned);
    pool.end = pool.begin + kPagePoolBytes;
    pool.unused = pool.begin;
}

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

bool pooled_size(int bytes) {
    return bytes > static_cast<int>(kPageBlockBytes - kPageBlockSlack) &&
           bytes <= static_cast<int>(kPageBlockBytes);
}

void* allocate_block(int bytes) {
    if (pooled_size(bytes)) {
        if (void* slot = page_pool().take()) {
            const std::int64_t size = bytes;
            std::memcpy(slot, &size, sizeof size);
            return static_cast<char*>(slot) + kSizeHeaderBytes;
        }
    }
    void* block = g_library_memory.xMalloc(bytes);
    offer_huge_pages(block, bytes);
    return block;
}

void free_block(void* block) {
    if (page_pool().holds(block)) {
        page_pool().give_back(static_cast<char*>(block) - kSizeHeaderBytes);
        return;
    }
    g_library_memory.xFree(block);
}

int block_size(void* block) {
    if (page_pool().holds(block)) {
        std::int64_t size = 0;
        std::memcpy(&size, static_cast<char*>(block) - kSizeHeaderBytes, sizeof size);
        return static_cast<int>(size);
    }
    return g_library_memory.xSize(block);
}

void* reallocate_block(void* old, int bytes) {
    if (page_pool().holds(old)) {
        void* block = allocate_block(bytes);
        if (block == nullptr) return nullptr;  // the old block stays, as realloc leaves it
        const int kept = block_size(old);
        std::memcpy(block, old, static_cast<std::size_t>(kept < bytes ? kept : bytes));
        free_block(old);
        return block;
    }
    void* block = g_library_memory.xRealloc(old, bytes);
    offer_huge_pages(block, bytes);
    return block;
}

bool set_up_allocator() {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_library_memory) != SQLITE_OK) return false;
    map_page_pool();
    sqlite3_mem_methods methods = g_library_memory;
    methods.xMalloc = allocate_block;
    methods.xFree = free_block;
    methods.xSize = block_size;
    methods.xRealloc = reallocate_block;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

}  // namespace

bool prepare_allocator() {
    static const bool prepared = set_up_allocator();
    return prepared;
}

}  // namespace kyv::db
