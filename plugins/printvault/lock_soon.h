#pragma once
// Locks that are held for a few instructions and taken by many threads at
// once: a thread that finds one taken tries again a while before it sleeps,
// since sleeping and waking cost a system call each.
#include <mutex>

namespace vorn::printvault {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

template <class Lock>
void lock_soon(Lock& lock) {
  for (int tries = 0; tries < 256; ++tries) {
    if (lock.try_lock()) return;
    for (int i = 0; i < 8; ++i) cpu_relax();
  }
  lock.lock();
}

}  // namespace vorn::printvault
