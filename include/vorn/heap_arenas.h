#pragma once
// The bound on glibc's heap arenas that a program sets first thing in main.
#include <malloc.h>

#include <cstdlib>

namespace vorn {

// glibc gives threads that allocate at the same time arenas of their own and
// keeps pages those arenas once held: after an HDB built on eight threads is
// dropped, about 18 MB stay resident whatever malloc_trim does. With one
// arena they go back; threads still take most small blocks from their own
// caches without the arena's lock. MALLOC_ARENA_MAX in the environment wins.
constexpr int kHeapArenas = 1;

inline void bound_heap_arenas() {
  if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kHeapArenas);
}

}  // namespace vorn
