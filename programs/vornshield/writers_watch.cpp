#include "writers_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <utility>

#include "file_handles.h"
#include "thread_guard.h"

namespace vorn::shield {

namespace {
// How often a file an open writer holds is looked at: its writes through a
// shared mapping raise no event, and move its times only.
constexpr auto kWriterLook = std::chrono::milliseconds(100);

// The swept files (let be, or locked) are looked at a share at a time, so
// that each is looked at within a pass, whatever their number: a write
// through a mapping of one is seen within a second. A look happens this
// often (more often while a writer is open), and takes this share of them.
constexpr auto kSweepLook = std::chrono::milliseconds(125);
constexpr std::size_t kLooksPerPass = 6;
constexpr std::size_t kLeastPerLook = 64;

// A broken lease's signal (a real-time one: each is queued with its
// descriptor). Its handler passes the descriptor on through a pipe, whatever
// thread it lands on; one watch of the process takes them.
int lease_signal() {
  return SIGRTMIN + 6;
}
std::atomic<int> g_breaks{-1};    // the pipe's write end
std::atomic<bool> g_lost{false};  // a break that the pipe had no room for
// Besides a lease's descriptor the pipe carries: breaks may have gone
// untold (the kernel's queue of signals overflowed and it sent SIGIO), and
// the watch's stop.
constexpr int kLeasesLost = -1, kStopBreaks = -2;
void on_lease_signal(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  const int fd = signal == SIGIO ? kLeasesLost : info->si_fd;
  const int out = g_breaks.load();
  if (out >= 0 && ::write(out, &fd, sizeof fd) != static_cast<ssize_t>(sizeof fd)) g_lost = true;
  errno = saved;
}

// How many leases may be held: each holds a descriptor, and the permission
// group's events need theirs. The limit of open files is raised as far as
// it may be first.
std::size_t most_leases() {
  constexpr std::size_t kMost = 131072, kKeepFree = 8192;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  rlim_t want = kMost + kKeepFree;
  if (std::ifstream nr("/proc/sys/fs/nr_open"); nr) {
    unsigned long long n = 0;
    if (nr >> n) want = std::min<rlim_t>(want, n);
  }
  if (lim.rlim_max < want) {
    rlimit raised{want, want};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur > kKeepFree ? std::min<std::size_t>(kMost, lim.rlim_cur - kKeepFree) : 0;
}

// Whether a line of /proc/<pid>/maps maps the file (dev, ino) shared and
// writable: "address perms offset major:minor inode path", perms "rw?s".
bool maps_shared_writable(const char* line, unsigned dev_major, unsigned dev_minor, unsigned long ino) {
  char perms[5] = {};
  unsigned maj = 0, min = 0;
  unsigned long inode = 0;
  if (std::sscanf(line, "%*x-%*x %4s %*x %x:%x %lu", perms, &maj, &min, &inode) != 4) return false;
  return perms[0] == 'r' && perms[1] == 'w' && perms[3] == 's' && maj == dev_major && min == dev_minor &&
         inode == ino;
}

// Whether process pid maps the file shared and writable. Plain calls: the
// process may end while it is read (the read then fails, which ends it here).
bool maps_file(const char* pid, unsigned dev_major, unsigned dev_minor, unsigned long ino) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/maps", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Lines are read whole; one longer than the buffer (a long path) is cut,
  // its fields before the path intact.
  char buf[8192];
  std::size_t have = 0;
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf + have, sizeof buf - 1 - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    buf[have] = '\0';
    char* start = buf;
    for (char* end; (end = std::strchr(start, '\n')) != nullptr; start = end + 1) {
      *end = '\0';
      if (maps_shared_writable(start, dev_major, dev_minor, ino)) found = true;
    }
    if (found) break;
    have = static_cast<std::size_t>(buf + have - start);
    if (have == sizeof buf - 1) {
      // No line end in a full buffer: what is there is judged as a line.
      if (maps_shared_writable(buf, dev_major, dev_minor, ino)) found = true;
      have = 0;
    } else {
      std::memmove(buf, start, have);
    }
  }
  ::close(fd);
  return found;
}

// A process that has the file mapped shared and writable; 0: none.
int mapping_writer(const struct stat& st) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int pid = 0;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' ||
        std::strspn(e->d_name, "0123456789") != std::strlen(e->d_name))
      continue;
    if (maps_file(e->d_name, major(st.st_dev), minor(st.st_dev), st.st_ino)) {
      pid = std::atoi(e->d_name);
      break;
    }
  }
  ::closedir(proc);
  return pid;
}
}  // namespace

CWritersWatch::CWritersWatch(CKeptVerdicts& kept, Logger log, OwnCheck products_own, Tell tell)
    : kept_(kept), log_(std::move(log)), products_own_(std::move(products_own)), tell_(std::move(tell)) {}

void CWritersWatch::start() {
  kept_.on_writer([this] {
    // Woken only from its wait for anything to look at: a look already due
    // finds the new file at its beat (a wake then would be for nothing).
    vorn::Lock lock(mutex_);
    poked_ = true;
    if (idle_) cv_.notify_one();
  });
  thread_ = std::thread([this] { run_guarded("writers' watch", [this] { loop(); }); });
  // Leases where the process has none taken by another watch: else the
  // swept files are all looked at.
  if (g_breaks.load() >= 0 || ::pipe2(breaks_, O_CLOEXEC) != 0) return;
  ::fcntl(breaks_[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_sigaction = on_lease_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  int none = -1;
  if (::sigaction(lease_signal(), &sa, nullptr) != 0 || ::sigaction(SIGIO, &sa, nullptr) != 0 ||
      !g_breaks.compare_exchange_strong(none, breaks_[1])) {
    ::close(breaks_[0]);
    ::close(breaks_[1]);
    breaks_[0] = breaks_[1] = -1;
    return;
  }
  const std::size_t most = most_leases();
  breaks_thread_ = std::thread([this, most] {
    kept_.lease_breaks_to(lease_signal(), static_cast<int>(::gettid()), most);
    run_guarded("lease breaks", [this] { breaks_loop(); });
  });
}

void CWritersWatch::breaks_loop() {
  for (;;) {
    int fd = kStopBreaks;
    const ssize_t n = ::read(breaks_[0], &fd, sizeof fd);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof fd) || fd == kStopBreaks) return;
    if (g_lost.exchange(false) || fd == kLeasesLost)
      kept_.leases_lost();
    else
      kept_.lease_broken(fd);
  }
}

void CWritersWatch::stop() {
  kept_.on_writer(nullptr);
  {
    vorn::Lock lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (breaks_[1] < 0) return;
  // No lease stands once its thread is gone: an opener would wait for it.
  kept_.end_leases();
  const int stop = kStopBreaks;
  while (::write(breaks_[1], &stop, sizeof stop) != static_cast<ssize_t>(sizeof stop) && errno == EAGAIN)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (breaks_thread_.joinable()) breaks_thread_.join();
  g_breaks = -1;
  ::close(breaks_[0]);
  ::close(breaks_[1]);
  breaks_[0] = breaks_[1] = -1;
}

void CWritersWatch::loop() {
  std::optional<Inode> swept_from;
  // Looks begin at a steady beat, however long each takes: a pass is
  // kLooksPerPass beats.
  auto next_look = std::chrono::steady_clock::now();
  for (;;) {
    const auto writers = kept_.open_writers();
    const std::size_t swept = kept_.unleased();
    {
      vorn::Lock lock(mutex_);
      if (stopping_) return;
      if (writers.empty() && swept == 0) {
        idle_ = true;
        while (!poked_ && !stopping_) cv_.wait(mutex_);
        idle_ = false;
        poked_ = false;
        next_look = std::chrono::steady_clock::now();
        continue;
      }
      poked_ = false;
    }
    const auto now = std::chrono::steady_clock::now();
    next_look = std::max(next_look + (writers.empty() ? kSweepLook : kWriterLook), now);
    try {
      for (const auto& w : writers) {
        // Reached by its protected path while that path is still the file.
        struct stat st {};
        if (::lstat(w.path.c_str(), &st) != 0 || inode_of(st) != w.inode) continue;
        if (kept_.writer_seen(w.inode, identity_of(st))) tell_(w.pid, w.path);
      }
      swept_from = sweep(swept_from, std::max(kLeastPerLook, (swept + kLooksPerPass - 1) / kLooksPerPass));
    } catch (const std::exception& e) {
      log_(std::string("fanotify notification: ") + e.what());
    }
    vorn::Lock lock(mutex_);
    while (!stopping_ && cv_.wait_until(mutex_, next_look)) {
    }
  }
}

std::optional<Inode> CWritersWatch::sweep(const std::optional<Inode>& from, std::size_t most) {
  // A file whose times moved: its kept verdict goes, and one let be is held
  // again. The change is told with the process that has the file mapped
  // shared and writable; any other change raised an event, which tells it
  // (and its writer). A file whose writes are refused has its change told
  // even when nobody maps it now (a writer that unmapped it and holds its
  // descriptor), a look later, unless an event has told it by then.
  const auto slice = kept_.swept_after(from, most);
  for (const auto& f : slice) {
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0 || inode_of(st) != f.inode) {
      kept_.swept_moved(f.inode);
      continue;
    }
    const auto looked = kept_.swept_seen(f.inode, identity_of(st));
    if (looked.untold) tell_(0, f.path);
    if (!looked.changed) continue;
    const int pid = mapping_writer(st);
    if (pid > 0) {
      if (!products_own_(pid)) tell_(pid, f.path);
    } else if (!looked.let_be && !looked.told) {
      kept_.change_untold(f.inode);
    }
  }
  return slice.size() < most ? std::nullopt : std::optional<Inode>(slice.back().inode);
}

}  // namespace vorn::shield
