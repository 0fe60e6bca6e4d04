#pragma once
// For benchmark programs: plain tools started without a shell and waited for
// at once, and min/median/max of figures paired within one repetition.
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/signals.h"

extern char** environ;

namespace vorn::testing {

// Starts program with args in cwd, its output sent to /dev/null; the pid, or -1.
inline int spawn_quiet(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd = {}) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the program to end; its exit code, or -1 when it did not exit normally.
inline int wait_quiet(int pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of "--name=N" on the command line, or dflt.
inline int int_option(int argc, char** argv, const std::string& name, int dflt) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) return std::stoi(a.substr(prefix.size()));
  }
  return dflt;
}

// The machine's load average over the last minute (-1 when unknown).
inline double load_average() {
  double avg[1] = {-1};
  return getloadavg(avg, 1) == 1 ? avg[0] : -1;
}

// Processes that only spin, as many as asked, keeping the machine loaded
// until destroyed: a bench's own load beside whatever else the machine runs.
// Each is a session of its own, as a user's program is: the scheduler shares
// the processors between sessions first, and the product's daemons run in
// sessions of their own (so a plain daemon a bench pairs them with is
// started through setsid too).
class BusyLoad {
 public:
  explicit BusyLoad(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t parent = ::getpid();
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Never outlives the bench (the thread that made it), also when that is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::setsid();
        for (;;) asm volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoad() {
    for (pid_t pid : pids_) vorn::testing::signal_process(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  int processes() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

// Takes "--name=VALUE" (or "--name" alone: VALUE empty) off the command line;
// false when it is not there.
inline bool take_option(int& argc, char** argv, const std::string& name, std::string* value = nullptr) {
  const std::string flag = "--" + name, prefix = flag + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a != flag && a.rfind(prefix, 0) != 0) continue;
    if (value) *value = a == flag ? "" : a.substr(prefix.size());
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    argv[--argc] = nullptr;
    return true;
  }
  return false;
}

// A bench measures what a user's loaded server sees: by default it and all it
// starts (the product's daemons, the plain tools) run on two cores, the last
// two this process may use (a test's burners are pinned to the first ones).
// --cores=all leaves the cores as they are, --cores=N takes N, --cores=a,b,...
// those. Called first in main (before any thread starts); prints the cores and
// the load average.
inline void pin_bench(int& argc, char** argv, int default_cores = 2) {
  std::string want;
  if (!take_option(argc, argv, "cores", &want)) want = std::to_string(default_cores);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> usable;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) usable.push_back(c);
  std::vector<int> chosen;
  if (want == "all") {
    chosen = usable;
  } else if (want.find(',') != std::string::npos) {
    for (std::size_t at = 0; at < want.size();) {
      const std::size_t end = std::min(want.find(',', at), want.size());
      const int c = std::atoi(want.substr(at, end - at).c_str());
      if (std::find(usable.begin(), usable.end(), c) != usable.end()) chosen.push_back(c);
      at = end + 1;
    }
  } else {
    const std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1, std::atoi(want.c_str()))), 1,
                                                  usable.size());
    chosen.assign(usable.end() - static_cast<long>(n), usable.end());
  }
  if (chosen.empty()) chosen = usable;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : chosen) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) chosen = usable;
  std::string list;
  for (int c : chosen) list += (list.empty() ? "" : ",") + std::to_string(c);
  double avg[3] = {-1, -1, -1};
  getloadavg(avg, 3);
  std::printf("pinned to %zu of %zu cores (%s; --cores=all|N|a,b,... to change), load average %.2f %.2f %.2f\n",
              chosen.size(), usable.size(), list.c_str(), avg[0], avg[1], avg[2]);
  std::fflush(stdout);
}

// Why the kernel's process connector tells this network namespace nothing
// (it answers the initial one alone), or "" when it does.
inline std::string process_events_refused() {
  const int s = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (s < 0) return std::string("no process connector: ") + std::strerror(errno);
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_groups = CN_IDX_PROC;
  alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(std::uint32_t))] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  auto* m = static_cast<cn_msg*>(NLMSG_DATA(h));
  h->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(std::uint32_t));
  h->nlmsg_type = NLMSG_DONE;
  m->id.idx = CN_IDX_PROC;
  m->id.val = CN_VAL_PROC;
  m->len = sizeof(std::uint32_t);
  const std::uint32_t listen = PROC_CN_MCAST_LISTEN, ignore = PROC_CN_MCAST_IGNORE;
  std::memcpy(m->data, &listen, sizeof listen);
  std::string why;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::send(s, h, h->nlmsg_len, 0) < 0) {
    why = std::strerror(errno);
  } else {
    std::memcpy(m->data, &ignore, sizeof ignore);
    ::send(s, h, h->nlmsg_len, 0);
  }
  ::close(s);
  return why;
}

// A bench that starts vornshield measures it with the process events it
// gets where it is installed; where they cannot be had (a private network
// namespace) it refuses unless --without-process-events says to go on.
inline bool with_process_events(int& argc, char** argv, const char* program) {
  const bool without = take_option(argc, argv, "without-process-events");
  const std::string why = process_events_refused();
  if (why.empty()) {
    std::printf("process events: told (the kernel's process connector answers here)\n");
    return true;
  }
  if (without) {
    std::printf("process events: NOT told (%s); figures of a daemon without their load\n", why.c_str());
    return true;
  }
  std::fprintf(stderr,
               "%s: the process connector refuses here (%s: a private network namespace?), so vornshield "
               "would run without process events; run it in the initial network namespace, or pass "
               "--without-process-events\n",
               program, why.c_str());
  return false;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.max = values.back();
  const std::size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

inline void print_spread(const std::string& name, const std::vector<double>& values, const char* unit = "") {
  Spread s = spread(values);
  std::printf("%-44s min %8.3f%s  median %8.3f%s  max %8.3f%s  (n=%zu)\n", name.c_str(), s.min, unit,
              s.median, unit, s.max, unit, values.size());
}

}  // namespace vorn::testing
