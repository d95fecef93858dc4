#include "util/spare_memory.hpp"

#include <malloc.h>

namespace kyv::util {

void set_allocator_policy() {
    (void)::mallopt(M_ARENA_MAX, 2);
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kSpareMemoryKept));
}

void return_spare_memory(std::size_t kept) {
    if (kept > 0 && ::mallinfo2().fordblks <= kept) return;
    (void)::malloc_trim(0);
}

}  // namespace kyv::util
