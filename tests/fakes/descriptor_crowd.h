#pragma once
// Processes that each hold many descriptors (of /dev/null) until the object
// goes: what makes any search through every process's descriptors slow.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace vorn::testing {

class DescriptorCrowd {
 public:
  // ready() once every process holds its descriptors (below the hard limit of
  // open files, which only CAP_SYS_RESOURCE raises).
  DescriptorCrowd(int processes, int descriptors) {
    int done[2], ends[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return;
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ::close(done[0]);
      ::close(done[1]);
      return;
    }
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Only its own descriptors count against its limit: the two pipe ends
        // it keeps, then the copies.
        const int keep_low = done[1] < ends[0] ? done[1] : ends[0], keep_high = done[1] ^ ends[0] ^ keep_low;
        if (keep_low > 3) ::close_range(3, keep_low - 1, 0);
        if (keep_high > keep_low + 1) ::close_range(keep_low + 1, keep_high - 1, 0);
        ::close_range(keep_high + 1, ~0u, 0);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Room for those inherited too.
        const rlim_t wanted = static_cast<rlim_t>(descriptors) + 256;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) limit.rlim_max = wanted;
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
          ::getrlimit(RLIMIT_NOFILE, &limit);  // the hard limit stays: up to it
          limit.rlim_cur = limit.rlim_max;
          ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        int held = 0;
        while (null >= 0 && held < descriptors && ::dup(null) >= 0) ++held;
        const char ok = held == descriptors ? 1 : 0;
        (void)!::write(done[1], &ok, 1);
        ::close(done[1]);  // one that dies before it writes ends the wait
        char byte;
        (void)!::read(ends[0], &byte, 1);  // until the object goes
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
    ::close(done[1]);
    ::close(ends[0]);
    ends_ = ends[1];
    int held = 0;
    char ok;
    while (held < processes && ::read(done[0], &ok, 1) == 1 && ok) ++held;
    ::close(done[0]);
    ready_ = held == processes;
  }
  ~DescriptorCrowd() {
    if (ends_ >= 0) ::close(ends_);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  DescriptorCrowd(const DescriptorCrowd&) = delete;
  DescriptorCrowd& operator=(const DescriptorCrowd&) = delete;
  bool ready() const { return ready_; }

 private:
  std::vector<pid_t> pids_;
  int ends_ = -1;
  bool ready_ = false;
};

}  // namespace vorn::testing
