// What judging an admitted port client again costs: the checks of a running
// process (tracer, code mappings, mount namespace) made of process pid (by
// default this one) as the judge makes them a few times a second, each
// mapping looked up every time against its looked-up mappings kept while
// they stay as they were.
//   admission_judge_bench [pid] [judges]
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client_admission.h"

int main(int argc, char** argv) {
  const pid_t pid = argc > 1 ? static_cast<pid_t>(std::atoi(argv[1])) : ::getpid();
  const int judges = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  const std::vector<std::filesystem::path> trusted = {
      "/usr/lib", "/usr/lib64", "/lib", "/lib64",
      std::filesystem::read_symlink("/proc/self/exe").parent_path()};
  auto per_judge_us = [&](bool keep) {
    std::string judged;
    std::string taint;
    // CPU time, not the clock's: the machine may be busy.
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    for (int i = 0; i < judges; ++i)
      taint = vorn::shield::running_taint(pid, trusted, keep ? &judged : nullptr);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    const double us = ((b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3) / judges;
    if (!taint.empty()) std::printf("(pid %d judged tainted: %s)\n", pid, taint.c_str());
    return us;
  };
  // Two clients (host A's and host B's masters) judged five times a second.
  constexpr double kJudgesPerSecond = 2 * 5;
  for (const bool keep : {false, true}) {
    const double us = per_judge_us(keep);
    std::printf(
        "%-44s %8.1f us of CPU a judge, %.3f %% of a core at %g judges a second\n",
        keep ? "mappings looked up only when they change:" : "every mapping looked up at every judge:", us,
        us * kJudgesPerSecond / 1e4, kJudgesPerSecond);
  }
  return 0;
}
