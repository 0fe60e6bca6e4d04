// Tracer attaches as any user may make them: processes of one user that each
// fork a child, attach to it (PTRACE_ATTACH), wait for its stop, let it go,
// kill it and start again, for a time. Every attach and detach is an event of
// the kernel's process connector, which reaches every vornshield of the
// machine, and most name a process that has ended by the time it is read.
//   trace_flood [seconds (30)] [processes (4)] [uid (65534)]
// Prints "<attaches> attaches" once the time is up; exits 1 when a process
// could not take the user or attach at all.
#define VORN_SIGNALS_WITHOUT_GTEST
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fakes/signals.h"

namespace {

// Attaches until the deadline; the number made, or -1 when none could be.
long flood(std::chrono::steady_clock::time_point deadline) {
  long attaches = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t child = ::fork();
    if (child < 0) continue;
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
    if (::ptrace(PTRACE_ATTACH, child, nullptr, nullptr) == 0) {
      int status = 0;
      ::waitpid(child, &status, __WALL);
      ::ptrace(PTRACE_DETACH, child, nullptr, nullptr);
      ++attaches;
    } else if (attaches == 0) {
      std::fprintf(stderr, "trace_flood: PTRACE_ATTACH: %s\n", std::strerror(errno));
      vorn::testing::signal_process(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return -1;
    }
    vorn::testing::signal_process(child, SIGKILL);
    ::waitpid(child, nullptr, __WALL);
  }
  return attaches;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int processes = argc > 2 ? std::atoi(argv[2]) : 4;
  const uid_t uid = argc > 3 ? static_cast<uid_t>(std::atol(argv[3])) : 65534;
  if (seconds <= 0 || processes <= 0) {
    std::fprintf(stderr, "usage: trace_flood [seconds (30)] [processes (4)] [uid (65534)]\n");
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int counts[2];
  if (::pipe(counts) != 0) return 1;
  std::vector<pid_t> workers;
  for (int i = 0; i < processes; ++i) {
    const pid_t worker = ::fork();
    if (worker < 0) break;
    if (worker == 0) {
      ::close(counts[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        std::fprintf(stderr, "trace_flood: cannot become uid %u: %s\n", uid, std::strerror(errno));
        ::_exit(1);
      }
      // A process that changed its user is not dumpable, nor are its
      // children, and such a process cannot be attached to.
      ::prctl(PR_SET_DUMPABLE, 1);
      const long made = flood(deadline);
      (void)!::write(counts[1], &made, sizeof made);
      ::_exit(made < 0 ? 1 : 0);
    }
    workers.push_back(worker);
  }
  ::close(counts[1]);
  long total = 0;
  bool failed = static_cast<int>(workers.size()) != processes;
  for (long made; ::read(counts[0], &made, sizeof made) == static_cast<ssize_t>(sizeof made);)
    total += made > 0 ? made : 0;
  for (pid_t worker : workers) {
    int status = 0;
    ::waitpid(worker, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  std::printf("%ld attaches\n", total);
  return failed ? 1 : 0;
}
