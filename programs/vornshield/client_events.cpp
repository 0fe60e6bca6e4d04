#include "client_events.h"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorn::shield {

namespace {

// The threads of process pid as /proc has them now; empty once it ended.
std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> tids;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return tids;
  while (const dirent* e = ::readdir(d)) {
    const long tid = std::strtol(e->d_name, nullptr, 10);
    if (tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(d);
  return tids;
}

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}
// The ring: its header page and one page of records. A full ring loses
// nothing: records lost mean the process is looked at anew.
std::size_t ring_bytes() {
  return 2 * page_size();
}

// A thread's side-band records, each one waking whoever waits: executable
// mappings (mprotect's too), execs (as changes of the command's name),
// namespaces changed, threads started.
int open_events(pid_t tid) {
  perf_event_attr a{};
  a.type = PERF_TYPE_SOFTWARE;
  a.size = sizeof a;
  a.config = PERF_COUNT_SW_DUMMY;
  a.mmap = 1;
  a.comm = 1;
  a.comm_exec = 1;
  a.task = 1;
  a.namespaces = 1;
  a.watermark = 1;
  a.wakeup_watermark = 1;
  a.exclude_kernel = 1;
  a.exclude_hv = 1;
  return static_cast<int>(::syscall(SYS_perf_event_open, &a, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// Whether the records that came since the last look tell of anything that
// may change what the process runs; they are taken off the ring. A thread's
// end and a thread's new name (not an exec's) change nothing of it; any
// other record, a record cut short or records lost mean a look.
bool tells_change(void* ring) {
  auto* meta = static_cast<perf_event_mmap_page*>(ring);
  const std::uint64_t head = __atomic_load_n(&meta->data_head, __ATOMIC_ACQUIRE);
  const std::uint64_t tail = meta->data_tail;
  const std::uint64_t size = ring_bytes() - page_size();
  const auto* data = static_cast<const unsigned char*>(ring) + page_size();
  bool change = head - tail > size;
  for (std::uint64_t at = tail; !change && at < head;) {
    perf_event_header h{};
    auto* to = reinterpret_cast<unsigned char*>(&h);
    for (std::size_t i = 0; i < sizeof h; ++i) to[i] = data[(at + i) % size];
    if (h.size < sizeof h || h.size > head - at) {
      change = true;
      break;
    }
    const bool renamed = h.type == PERF_RECORD_COMM && !(h.misc & PERF_RECORD_MISC_COMM_EXEC);
    if (h.type != PERF_RECORD_EXIT && !renamed) change = true;
    at += h.size;
  }
  __atomic_store_n(&meta->data_tail, head, __ATOMIC_RELEASE);
  return change;
}

}  // namespace

CClientEvents::~CClientEvents() {
  while (!threads_.empty()) close_thread(threads_.begin()->first);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool CClientEvents::open(std::string& why) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (epoll_fd_ < 0 || wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

bool CClientEvents::watch(pid_t pid, std::string& why) {
  if (epoll_fd_ < 0) {
    why = "no waiting";
    return false;
  }
  auto& watched = processes_[pid];
  // A thread started by one not watched yet shows in the next listing;
  // once all are watched, a new one is told by its creator's records.
  for (bool added = true; added;) {
    added = false;
    for (const pid_t tid : threads_of(pid)) {
      if (watched.count(tid)) continue;
      const int fd = open_events(tid);
      if (fd < 0 && errno == ESRCH) continue;  // ended meanwhile
      void* ring = fd < 0 ? MAP_FAILED : ::mmap(nullptr, ring_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      const std::uint64_t key = next_key_++;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = key;
      if (ring == MAP_FAILED || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        why = std::string(fd < 0 ? "perf_event_open: " : ring == MAP_FAILED ? "its ring: " : "epoll: ") +
              std::strerror(errno);
        if (ring != MAP_FAILED) ::munmap(ring, ring_bytes());
        if (fd >= 0) ::close(fd);
        return false;
      }
      threads_[key] = {pid, tid, fd, ring};
      watched[tid] = key;
      added = true;
    }
  }
  if (watched.empty()) {
    why = "it has ended";
    return false;
  }
  return true;
}

void CClientEvents::close_thread(std::uint64_t key) {
  auto it = threads_.find(key);
  if (it == threads_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  ::munmap(it->second.ring, ring_bytes());
  ::close(it->second.fd);
  auto process = processes_.find(it->second.pid);
  if (process != processes_.end()) {
    auto tid = process->second.find(it->second.tid);
    if (tid != process->second.end() && tid->second == key) process->second.erase(tid);
  }
  threads_.erase(it);
}

void CClientEvents::forget(pid_t pid) {
  auto process = processes_.find(pid);
  if (process == processes_.end()) return;
  std::vector<std::uint64_t> keys;
  for (const auto& [tid, key] : process->second) keys.push_back(key);
  for (const auto key : keys) close_thread(key);
  processes_.erase(pid);
}

void CClientEvents::wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

std::set<pid_t> CClientEvents::wait(int timeout_ms) {
  std::set<pid_t> told;
  if (epoll_fd_ < 0) {
    if (timeout_ms > 0) ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return told;
  }
  epoll_event events[32];
  const int n = ::epoll_wait(epoll_fd_, events, 32, timeout_ms);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t key = events[i].data.u64;
    if (key == 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      continue;
    }
    auto it = threads_.find(key);
    if (it == threads_.end()) continue;
    if (tells_change(it->second.ring)) told.insert(it->second.pid);
    // Its thread has ended: its events with it.
    if (events[i].events & (EPOLLHUP | EPOLLERR)) close_thread(key);
  }
  return told;
}

}  // namespace vorn::shield
