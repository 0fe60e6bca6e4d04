#pragma once
// Every signal a test, fake or bench sends goes through here. kill(2) with a
// pid of 0 reaches the caller's whole process group, -1 every process the
// caller may signal (as root: the whole machine), and any other negative pid a
// process group; a pid a fixture has not learnt yet is typically 0 or -1. Such
// a pid is refused here: the running test fails (or a bench says so), nothing
// is sent, and the call answers -1 with errno ESRCH, as for a process that
// has ended.
//
// A bench built without GoogleTest defines VORN_SIGNALS_WITHOUT_GTEST.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if !defined(VORN_SIGNALS_WITHOUT_GTEST)
#include <gtest/gtest.h>
#endif

namespace vorn::testing {

namespace signals_detail {
inline void refuse(const char* what, long id, int sig) {
#if !defined(VORN_SIGNALS_WITHOUT_GTEST)
  ADD_FAILURE() << "refused to send signal " << sig << " (" << ::strsignal(sig) << ") to " << what << ' ' << id
                << ": the pid was never learnt";
#else
  std::fprintf(stderr, "refused to send signal %d (%s) to %s %ld: the pid was never learnt\n", sig,
               ::strsignal(sig), what, id);
#endif
  errno = ESRCH;
}
}  // namespace signals_detail

// kill(pid, sig) for one process the caller started; a pid <= 0 is refused.
inline int signal_process(pid_t pid, int sig) {
  if (pid <= 0) {
    signals_detail::refuse("process", pid, sig);
    return -1;
  }
  return ::kill(pid, sig);
}

// kill(-group, sig) for a process group the caller made (its leader's pid);
// a group <= 1 is refused (1 would be init's).
inline int signal_group(pid_t group, int sig) {
  if (group <= 1) {
    signals_detail::refuse("process group", group, sig);
    return -1;
  }
  return ::kill(-group, sig);
}

// Whether the process still exists (kill(pid, 0)); a pid <= 0 is never alive.
inline bool process_exists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace vorn::testing
