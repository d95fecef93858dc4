#include "util/spare_memory.hpp"

#include <malloc.h>

namespace kyv::util {
namespace {

// Under the address sanitizer the allocator is the sanitizer's own: glibc's
// arenas are never set up, so their statistics cannot be read (the sanitizer
// answers mallopt and malloc_trim itself).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerAllocates = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerAllocates = true;
#else
constexpr bool kSanitizerAllocates = false;
#endif
#else
constexpr bool kSanitizerAllocates = false;
#endif

}  // namespace

void set_allocator_policy() {
    (void)::mallopt(M_ARENA_MAX, 2);
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kSpareMemoryKept));
}

void return_spare_memory(std::size_t kept) {
    if (kept > 0) {
        if constexpr (kSanitizerAllocates) return;
        if (::mallinfo2().fordblks <= kept) return;
    }
    (void)::malloc_trim(0);
}

}  // namespace kyv::util
