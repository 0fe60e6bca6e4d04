#pragma once
// How a program sets up glibc's heap, first thing in main.
#include <malloc.h>

namespace vorn {

// Small blocks freed into glibc's fast bins stay there unmerged, and what
// they pin in the arenas of other threads is never given back, not even by
// malloc_trim: after an HDB built on eight threads is dropped, about 18 MB
// stayed resident. Without fast bins freed blocks merge at once and a trim
// returns them; threads still take most small blocks from their own caches.
// (One arena for all threads returns as much but made the build slower.)
inline void set_up_heap() {
  ::mallopt(M_MXFAST, 0);
}

}  // namespace vorn
