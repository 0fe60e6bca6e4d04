// What judging an admitted port client again costs: the checks of a running
// process (tracer, code mappings, mount namespace) made of process pid (by
// default this one) as the judge makes them a few times a second, each
// mapping looked up every time against its looked-up mappings kept while
// they stay as they were.
// Paired in every repetition with the plain floor of any such judge: a loop
// that reads the process's maps and stats each mapped file once.
//   admission_judge_bench [--cores=all|N] [pid] [judges] [repetitions]
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "client_admission.h"
#include "fakes/paired_figures.h"

int main(int argc, char** argv) {
  vorn::testing::pin_bench(argc, argv);
  const pid_t pid = argc > 1 ? static_cast<pid_t>(std::atoi(argv[1])) : ::getpid();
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
  std::vector<double> plain, every, kept, ratio;
  for (int r = 0; r < repetitions; ++r) {
    plain.push_back(plain_us());
    every.push_back(judge_us(false));
    kept.push_back(judge_us(true));
    ratio.push_back(kept.back() / plain.back());
  }
  // Two clients (host A's and host B's masters) judged five times a second.
  constexpr double kJudgesPerSecond = 2 * 5;
  std::printf("us of CPU a judge, %d judges a repetition, %d repetitions:\n", judges, repetitions);
  vorn::testing::print_spread("plain loop: maps read, each file stat-ed", plain, " us");
  vorn::testing::print_spread("every mapping looked up at every judge", every, " us");
  vorn::testing::print_spread("mappings looked up only when they change", kept, " us");
  vorn::testing::print_spread("kept / plain loop", ratio);
  std::printf("at %g judges a second the kept judge costs %.3f %% of a core (median)\n", kJudgesPerSecond,
              vorn::testing::spread(kept).median * kJudgesPerSecond / 1e4);
  return 0;
}
