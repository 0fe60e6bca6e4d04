// What a told process exit costs: keeps what the daemon keeps of the
// processes of a tree made by process_flood (4,000 processes in chains 60
// deep by default, as nobody) and prints the cost of a told exit, and how
// long the fanotify reader's look-ups of a process's facts take meanwhile,
// against the same look-ups with no exits told. Needs root.
//   process_exits_bench [processes] [depth]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "process_facts.h"

using namespace vorn::bench;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "process_exits_bench";

// The processes of session sid (a process_flood's), from /proc.
std::vector<int> session_members(int sid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    int ppid = 0, pgrp = 0, session = 0;
    char state = 0;
    if (close && std::sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) == 4 &&
        session == sid)
      out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (!is_root(kProgram)) return 2;
  const int processes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4000;
  const int depth = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  constexpr int kExits = 20000;
  const fs::path flood =
      fs::read_symlink("/proc/self/exe").parent_path() / ".." / ".." / "tests" / "system" / "process_flood";
  const fs::path out = fs::temp_directory_path() / ("vorn-exits-bench-" + std::to_string(::getpid()));
  const int pid = vorn::testing::spawn_program(
      flood, {"forks", "/etc/hostname", std::to_string(processes), std::to_string(depth)}, {}, out);
  struct Ender {
    int pid;
    fs::path out;
    ~Ender() {
      vorn::testing::signal_group(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      fs::remove(out);
    }
  } ender{pid, out};
  if (!vorn::testing::wait_for_text(out, "ready", std::chrono::seconds(300))) {
    std::fprintf(stderr, "%s: process_flood did not stand: %s\n", kProgram,
                 vorn::testing::read_file(out).c_str());
    return 2;
  }
  const std::vector<int> members = session_members(pid);
  vorn::shield::CProcessFacts facts;
  facts.keep(true);
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t links = 0;
  for (int p : members) links += facts.ancestry(p).size();
  const double prime_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu processes of the tree, %zu links of their chains kept in %.2f s; load average %.1f\n",
              members.size(), links, prime_s, vorn::testing::load_average());

  // The reader's look-ups of its own facts (as at every held open), quiet
  // and while exits are told as fast as they can be, in alternating rounds.
  Series quiet_lookup, busy_lookup, busy_max, quiet_max, exit_us;
  const int self = ::getpid();
  for (int round = 0; round < kRounds; ++round) {
    for (const bool busy : {false, true}) {
      std::atomic<bool> done{false};
      std::thread exits;
      if (busy)
        exits = std::thread([&] {
          // Pids beyond the kernel's range: no kept chain names them.
          const auto e0 = std::chrono::steady_clock::now();
          for (int i = 0; i < kExits; ++i) facts.ended(5000000 + i, 5000000 + i, 1);
          exit_us.add(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - e0).count() /
              kExits);
          done = true;
        });
      std::vector<double> lookups;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (busy ? !done.load() : std::chrono::steady_clock::now() < until) {
        const auto l0 = std::chrono::steady_clock::now();
        std::uint32_t uid = 0;
        facts.process_of(self, &uid);
        facts.ancestry(self);
        lookups.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - l0).count());
      }
      if (exits.joinable()) exits.join();
      std::sort(lookups.begin(), lookups.end());
      if (lookups.empty()) continue;
      (busy ? busy_lookup : quiet_lookup).add(lookups[lookups.size() / 2]);
      (busy ? busy_max : quiet_max).add(lookups.back());
    }
  }
  std::printf("%d rounds, %d exits told a round; load average %.1f\n", kRounds, kExits,
              vorn::testing::load_average());
  print_figure("a told exit", exit_us, "us");
  print_figure("the reader's look-up of its facts, median, no exits", quiet_lookup, "us");
  print_figure("the same, median, while exits are told", busy_lookup, "us");
  print_figure("the reader's look-up, slowest, no exits", quiet_max, "us");
  print_figure("the same, slowest, while exits are told", busy_max, "us");
  return 0;
}
