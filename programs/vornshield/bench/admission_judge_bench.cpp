// What judging an admitted port client again costs: the checks of a running
// process (tracer, code mappings, mount namespace) made of process pid (by
// default this one) as a judge on a timer makes them five times a second,
// each mapping looked up every time against its looked-up mappings kept
// while they stay as they were; and the port's judge at rest, which judges
// a client again only when the kernel tells of a change: the CPU the
// admission takes over --rest=S seconds (default 5) with two clients (this
// program forked, asleep) connected.
// Paired in every repetition with the plain floor of any such judge: a loop
// that reads the process's maps and stats each mapped file once.
//   admission_judge_bench [--cores=all|N] [--rest=S] [pid] [judges] [repetitions]
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "client_admission.h"
#include "fakes/paired_figures.h"
#include "fakes/signals.h"

namespace {

// A connection nobody uses: the clients at rest are never dropped.
class IdlePort : public vorn::drv::CClientPort {
 public:
  vorn::drv::NTSTATUS send_message(const vorn::drv::Bytes&, vorn::drv::Bytes*, std::size_t,
                        std::chrono::milliseconds) override {
    return 0;
  }
  void close() override { std::printf("(a client at rest was dropped)\n"); }
};

// CPU time of the whole process and of the calling thread, in us.
double clock_us(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// The admission's share of a core over seconds of rest, in %: what the
// process spends beside this thread, which only sleeps meanwhile.
double admission_at_rest(const std::vector<pid_t>& clients, int seconds) {
  vorn::shield::CClientAdmission admission;
  admission.admit_only({std::filesystem::read_symlink("/proc/self/exe")},
                       [](const std::string& line) { std::printf("(admission: %s)\n", line.c_str()); });
  auto port = std::make_shared<IdlePort>();
  admission.start([&] {
    std::vector<vorn::shield::CClientAdmission::Client> list;
    for (const pid_t pid : clients) list.push_back({pid, port});
    return list;
  });
  admission.admitted();
  // Its first look at the clients is not rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double process = clock_us(CLOCK_PROCESS_CPUTIME_ID), self = clock_us(CLOCK_THREAD_CPUTIME_ID);
  const auto wall = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = clock_us(CLOCK_PROCESS_CPUTIME_ID) - process - (clock_us(CLOCK_THREAD_CPUTIME_ID) - self);
  const double elapsed_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall).count();
  admission.stop();
  return std::max(0.0, 100.0 * used / elapsed_us);
}

}  // namespace

int main(int argc, char** argv) {
  vorn::testing::pin_bench(argc, argv);
  std::string rest_option;
  const int rest_seconds =
      vorn::testing::take_option(argc, argv, "rest", &rest_option) ? std::max(1, std::atoi(rest_option.c_str())) : 5;
  const pid_t pid = argc > 1 && std::atoi(argv[1]) > 0 ? static_cast<pid_t>(std::atoi(argv[1])) : ::getpid();
  const int judges = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  const std::vector<std::filesystem::path> trusted = {
      "/usr/lib", "/usr/lib64", "/lib", "/lib64",
      std::filesystem::read_symlink("/proc/self/exe").parent_path()};
  // CPU time, not the clock's: the machine may be busy.
  const auto cpu_us = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
  };
  const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
  const auto plain_us = [&] {
    const double a = cpu_us();
    std::string text;
    for (int i = 0; i < judges; ++i) {
      text.clear();
      const int fd = ::open(maps.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      std::string last;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::size_t slash = text.find('/', at);
        if (slash < end && text.compare(slash, end - slash, last) != 0) {
          last = text.substr(slash, end - slash);
          struct stat st{};
          (void)::stat(last.c_str(), &st);
        }
        at = end + 1;
      }
    }
    return (cpu_us() - a) / judges;
  };
  const auto judge_us = [&](bool keep) {
    std::string judged;
    std::string taint;
    const double a = cpu_us();
    for (int i = 0; i < judges; ++i)
      taint = vorn::shield::running_taint(pid, trusted, keep ? &judged : nullptr);
    if (!taint.empty()) std::printf("(pid %d judged tainted: %s)\n", pid, taint.c_str());
    return (cpu_us() - a) / judges;
  };
  // Two clients at rest (host A's and host B's masters): this program, asleep.
  std::vector<pid_t> clients;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    if (child > 0) clients.push_back(child);
  }
  // Two clients (host A's and host B's masters) judged five times a second.
  constexpr double kJudgesPerSecond = 2 * 5;
  std::vector<double> plain, every, kept, ratio, timer_rest, rest;
  for (int r = 0; r < repetitions; ++r) {
    plain.push_back(plain_us());
    every.push_back(judge_us(false));
    kept.push_back(judge_us(true));
    ratio.push_back(kept.back() / plain.back());
    timer_rest.push_back(kept.back() * kJudgesPerSecond / 1e4);
    rest.push_back(admission_at_rest(clients, rest_seconds));
  }
  for (const pid_t child : clients) {
    vorn::testing::signal_process(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  std::printf("us of CPU a judge, %d judges a repetition, %d repetitions:\n", judges, repetitions);
  vorn::testing::print_spread("plain loop: maps read, each file stat-ed", plain, " us");
  vorn::testing::print_spread("every mapping looked up at every judge", every, " us");
  vorn::testing::print_spread("mappings looked up only when they change", kept, " us");
  vorn::testing::print_spread("kept / plain loop", ratio);
  std::printf("two clients at rest, %% of a core:\n");
  vorn::testing::print_spread("kept judge on a timer, 5 times a second", timer_rest, " %");
  vorn::testing::print_spread("the port's admission, judging on events", rest, " %");
  return 0;
}
