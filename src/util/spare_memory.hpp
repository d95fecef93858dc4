// Memory the allocator keeps. glibc's malloc holds on to what a burst of work
// freed (a long streamed reply, a large answer) unless its policy or a call
// says otherwise: set_allocator_policy sets the process's policy once at
// start, and after such work the process calls return_spare_memory, which
// gives back what is left free in the middle of the arenas when enough is
// spare to be worth it.
#pragma once

#include <cstddef>

namespace kyv::util {

// What the allocator may keep free before it gives memory back.
inline constexpr std::size_t kSpareMemoryKept = 4 * 1024 * 1024;
// Blocks of this size and more live in mappings of their own.
inline constexpr std::size_t kMappedBlockBytes = 256 * 1024;

// The allocator's policy for the whole process, set once before any thread
// starts. Kyv's threads are few and mostly wait (the loop, the servers, the
// scheduler, a blocking pool that grows for model turns); the allocator's
// default of one arena per thread up to eight per core gives each of them
// memory of its own that the others never reuse, so two arenas serve them all.
// Blocks of kMappedBlockBytes and more are mapped apart and go back to the
// system when freed, and an arena gives back its free top beyond
// kSpareMemoryKept as it frees: by default both limits grow with the largest
// block freed so far, so that after one long reply its memory would stay with
// the process for good.
void set_allocator_policy();

// Gives the memory the allocator holds free back to the system (malloc_trim)
// when more than `kept` bytes of it are free. Cheap when it is not.
void return_spare_memory(std::size_t kept = kSpareMemoryKept);

}  // namespace kyv::util
