// Process floods by nobody (uid 65534), for the benches: each runs in a
// session of its own (its pid is its process group's), as a stranger's
// processes would, until the bench ends its group.
//   process_flood forks <page> [processes (4000)] [depth (60)]
//     chains `depth` deep, `processes` in all, each of which opens the page
//     once (through a descriptor the flood opened before it became nobody:
//     the page's own permissions decide, not its directories'). Once all
//     stand it prints "ready <n>"; on SIGUSR1 the last of each chain forks a
//     child that exits at once and reaps it, over and over (the others stay:
//     each has a chain of parents a watcher may have read).
//   process_flood ptrace [tracers (4)]
//     prints "ready 0"; on SIGUSR1 each tracer forks a child, attaches to it,
//     waits for it to stop, lets it go, kills it, reaps it, and again.
// The bench stops and resumes the flood with SIGSTOP and SIGCONT to the
// group. Needs root.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define VORN_SIGNALS_WITHOUT_GTEST
#include "fakes/signals.h"

namespace {

constexpr uid_t kNobody = 65534;

[[noreturn]] void fail(const std::string& what) {
  std::printf("failed %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stdout);
  std::exit(1);
}

void become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) fail("setuid");
}

// Waits for SIGUSR1 (blocked since the start).
void await_go() {
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  int sig = 0;
  while (sigwait(&go, &sig) != 0 || sig != SIGUSR1) {
  }
}

// Forks and reaps children that exit at once, for ever.
[[noreturn]] void fork_and_exit() {
  for (;;) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
}

// A member of a chain at `level`: opens the page, says so, makes the next
// member, waits for the go (the end of the pipe); the last one floods.
[[noreturn]] void member(int level, int depth, int left_in_chain, const char* page, int ready_fd, int go_fd) {
  const int fd = ::open(page, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  const char one = fd >= 0 ? 1 : 0;
  (void)!::write(ready_fd, &one, 1);
  const bool last = level >= depth || left_in_chain <= 1;
  if (!last) {
    const pid_t next = ::fork();
    if (next == 0) member(level + 1, depth, left_in_chain - 1, page, ready_fd, go_fd);
  }
  char c;
  while (::read(go_fd, &c, 1) < 0 && errno == EINTR) {
  }
  if (last) fork_and_exit();
  for (;;) ::pause();
}

int forks(const std::string& page_path, int processes, int depth) {
  const int page = ::open(page_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (page < 0) fail("open " + page_path);
  const std::string page_again = "/proc/self/fd/" + std::to_string(page);
  if (::fcntl(page, F_SETFD, 0) != 0) fail("fcntl");
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) fail("pipe");
  become_nobody();
  for (int made = 0; made < processes; made += depth) {
    const pid_t head = ::fork();
    if (head < 0) fail("fork");
    if (head == 0) {
      ::close(go[1]);
      ::close(ready[0]);
      member(1, depth, std::min(depth, processes - made), page_again.c_str(), ready[1], go[0]);
    }
  }
  ::close(ready[1]);
  ::close(go[0]);
  int stood = 0, opened = 0;
  char c;
  while (stood < processes && ::read(ready[0], &c, 1) == 1) {
    ++stood;
    opened += c;
  }
  std::printf("ready %d (%d opened the page)\n", stood, opened);
  std::fflush(stdout);
  await_go();
  ::close(go[1]);
  for (;;) ::pause();
}

[[noreturn]] void trace_for_ever() {
  for (;;) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    if (child < 0) continue;
    if (::ptrace(PTRACE_ATTACH, child, nullptr, nullptr) == 0) {
      ::waitpid(child, nullptr, __WALL);
      ::ptrace(PTRACE_DETACH, child, nullptr, nullptr);
    }
    vorn::testing::signal_process(child, SIGKILL);
    ::waitpid(child, nullptr, __WALL);
  }
}

int tracers(int count) {
  become_nobody();
  std::printf("ready 0\n");
  std::fflush(stdout);
  await_go();
  for (int i = 1; i < count; ++i)
    if (::fork() == 0) trace_for_ever();
  trace_for_ever();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string how = argc > 1 ? argv[1] : "";
  if (how != "forks" && how != "ptrace") {
    std::fprintf(stderr,
                 "usage: process_flood forks <page> [processes (4000)] [depth (60)]\n"
                 "       process_flood ptrace [tracers (4)]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::printf("failed: needs root\n");
    return 1;
  }
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigprocmask(SIG_BLOCK, &go, nullptr);
  if (::setsid() < 0) fail("setsid");
  if (how == "ptrace") return tracers(argc > 2 ? std::max(1, std::atoi(argv[2])) : 4);
  if (argc < 3) {
    std::fprintf(stderr, "process_flood forks: which page?\n");
    return 2;
  }
  return forks(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 4000,
               argc > 4 ? std::max(1, std::atoi(argv[4])) : 60);
}
