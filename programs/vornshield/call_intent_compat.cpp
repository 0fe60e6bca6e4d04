// The 32-bit gate's numbers, from the kernel's own table of that ABI. Kept in
// a unit of its own: the table defines the same names as the native one.
#include "call_intent.h"

#if defined(__x86_64__)
#include <asm/unistd_32.h>

namespace vorn::shield {
const CompatOpenCalls* compat_open_calls() {
  static const CompatOpenCalls calls{__NR_open,   __NR_openat,   __NR_creat,    __NR_openat2,
                                     __NR_open_by_handle_at, __NR_execve, __NR_execveat, __NR_uselib};
  return &calls;
}
}  // namespace vorn::shield
#else
#error "vornshield reads a held open's flags from its call: give this architecture's 32-bit call table here"
#endif
