#include "fanotify_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proc_events.h"
#include "vorn/text.h"
#include "winsys/base.h"

namespace vorn::shield {

using namespace vorn::drv;

namespace {
constexpr int kWorkers = 4;
constexpr std::uint32_t kGenericRead = 0x120089, kGenericWrite = 0x120116;

int tgid_of(int tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Tgid:", 0) == 0) return std::atoi(line.c_str() + 5);
  return tid;
}

// The open flags of the system call the thread is blocked in; -1 when unknown.
long open_flags_of(int tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  std::string a0, a1, a2;
  if (!(in >> nr >> a0 >> a1 >> a2)) return -1;
  auto hex = [](const std::string& s) { return std::strtol(s.c_str(), nullptr, 16); };
  switch (nr) {
    case 2:  // open(path, flags)
      return hex(a1);
    case 257:  // openat(dir, path, flags)
      return hex(a2);
    case 85:  // creat
      return O_WRONLY | O_CREAT | O_TRUNC;
    default:
      return -1;
  }
}
}  // namespace

CFanotifyBackend::CFanotifyBackend(CFilterSim& sim, Logger log) : sim_(sim), log_(std::move(log)) {}

bool CFanotifyBackend::start() {
  int fd =
      fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID, O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    log_(std::string("fanotify unavailable (") + std::strerror(errno) +
         "): observation only, no live refusal.");
    return false;
  }
  // Writes through descriptors opened earlier would need pre-content events,
  // which this backend does not use.
  log_(
      "Writes on descriptors opened before a rule applies are not covered live; the engine's checks restore "
      "them.");
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    log_(std::string("fanotify backend: ") + std::strerror(errno));
    return false;
  }
  fd_ = fd;
  log_("fanotify backend enforcing: write-type opens under rule list 1 are decided live.");
  threads_.emplace_back([this] { remark_loop(); });
  for (int i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { event_loop(); });
  return true;
}

void CFanotifyBackend::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Closing the group lets every held open through.
  for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void CFanotifyBackend::remark(const RuleChainPtr& rules) {
  fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  int n = 0;
  const std::uint64_t mask = FAN_OPEN_PERM | FAN_EVENT_ON_CHILD;
  if (rules) {
    for (const Rule& r : *rules) {
      const std::string root = vorn::to_utf8(winsys::from_u16(r.name));
      std::error_code ec;
      if (!std::filesystem::is_directory(root, ec)) continue;
      if (fanotify_mark(fd_, FAN_MARK_ADD, mask, AT_FDCWD, root.c_str()) == 0) ++n;
      for (auto it = std::filesystem::recursive_directory_iterator(
               root, std::filesystem::directory_options::skip_permission_denied, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec) &&
            fanotify_mark(fd_, FAN_MARK_ADD, mask, AT_FDCWD, it->path().c_str()) == 0)
          ++n;
      }
    }
  }
  marked_ = n;
}

void CFanotifyBackend::remark_loop() {
  RuleChainPtr seen;
  bool first = true;
  int rounds = 0;
  for (;;) {
    pollfd p{wake_[0], POLLIN, 0};
    if (::poll(&p, 1, first ? 0 : 50) > 0 || stopping_) return;
    first = false;
    RuleChainPtr now = sim_.core().active_rules(u"", 1);
    // New rules are marked at once; new subdirectories within a second.
    if (now != seen || ++rounds >= 20) {
      remark(now);
      seen = now;
      rounds = 0;
    }
  }
}

bool CFanotifyBackend::exempt(int pid) const {
  if (pid == ::getpid()) return true;
  // The product's processes and what they launch (restores, syncs, backups).
  for (int p = pid, depth = 0; p > 1 && depth < 16; p = process_parent(p), ++depth)
    if (sim_.core().is_client_process(static_cast<std::uint64_t>(p))) return true;
  return false;
}

std::uint32_t CFanotifyBackend::decide(int tid, int fd) {
  const int pid = tgid_of(tid);
  if (exempt(pid)) return FAN_ALLOW;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  const auto path = std::filesystem::read_symlink(link, ec);
  if (ec) return FAN_ALLOW;
  struct stat st {};
  ::fstat(fd, &st);
  const long flags = open_flags_of(tid);
  const bool write = flags >= 0 && ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC));
  OpenRequest r;
  r.pid = static_cast<std::uint64_t>(pid);
  r.name = winsys::to_u16(vorn::from_utf8(path.string()));
  r.desired_access = write ? kGenericWrite : kGenericRead;
  r.disposition = (flags >= 0 && (flags & O_TRUNC)) ? FILE_OVERWRITE_IF : FILE_OPEN;
  r.directory = S_ISDIR(st.st_mode);
  OpenResult res = sim_.create(r);
  if (res.handle) sim_.forget(res.handle);
  return nt_success(res.status) && res.status != STATUS_REPARSE ? FAN_ALLOW : FAN_DENY;
}

void CFanotifyBackend::event_loop() {
  alignas(fanotify_event_metadata) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || stopping_) return;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;  // another worker took it
    for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
         md = FAN_EVENT_NEXT(md, n)) {
      if (md->vers != FANOTIFY_METADATA_VERSION) continue;
      if (md->fd == FAN_NOFD) continue;
      std::uint32_t answer = FAN_ALLOW;
      if (md->mask & FAN_OPEN_PERM) {
        try {
          answer = decide(md->pid, md->fd);
        } catch (...) {
          answer = FAN_ALLOW;  // a broken decision never blocks the machine
        }
        fanotify_response resp{md->fd, answer};
        (void)!::write(fd_, &resp, sizeof resp);
        ++decided_;
      }
      ::close(md->fd);
    }
  }
}

}  // namespace vorn::shield
