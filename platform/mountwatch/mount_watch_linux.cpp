#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "mountwatch/mount_watch.h"

namespace vorn::mounts {

namespace {

// Debian 12's headers predate the kernel's mount events.
constexpr unsigned kReportMnt = 0x00004000;       // FAN_REPORT_MNT
constexpr unsigned kMarkMntns = 0x00000110;       // FAN_MARK_MNTNS
constexpr std::uint64_t kMntAttach = 0x01000000;  // FAN_MNT_ATTACH
constexpr std::uint64_t kMntDetach = 0x02000000;  // FAN_MNT_DETACH
constexpr std::uint8_t kInfoMnt = 7;              // FAN_EVENT_INFO_TYPE_MNT: the mount's unique id
constexpr std::size_t kAtInfoMntId = 8;           // its offset in struct fanotify_event_info_mnt

// listmount and statmount (Linux 6.8 on; a namespace by its id from 6.11);
// Debian 12's headers predate them. Their numbers are the ones every
// architecture of the shared call table gives them.
#ifdef SYS_statmount
constexpr long kSysStatmount = SYS_statmount, kSysListmount = SYS_listmount;
#else
constexpr long kSysStatmount = 457, kSysListmount = 458;
#endif
constexpr unsigned long kGetMntnsId = 0x8008b705;  // NS_GET_MNTNS_ID
constexpr std::uint64_t kListRoot = ~0ull;         // LSMT_ROOT: every mount of the namespace
struct MountIdRequest {
  std::uint32_t size = sizeof(MountIdRequest);
  std::uint32_t spare = 0;
  std::uint64_t mnt_id = 0;
  std::uint64_t param = 0;
  std::uint64_t mnt_ns_id = 0;
};
// What statmount is asked for, and where its answer has it.
constexpr std::uint64_t kSbBasic = 0x1, kMntBasic = 0x2, kMntRoot = 0x8, kMntPoint = 0x10, kFsType = 0x20,
                        kSbSource = 0x200;
constexpr std::size_t kAtMask = 8, kAtDevMajor = 16, kAtDevMinor = 20, kAtFsType = 36, kAtUniqueId = 40,
                      kAtIdOld = 56, kAtParentIdOld = 60, kAtRoot = 104, kAtPoint = 108, kAtSource = 124,
                      kAtStrings = 512;

std::string read_all(int fd) {
  std::string out;
  char buf[16384];
  if (::lseek(fd, 0, SEEK_SET) < 0) return out;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

template <class T>
T field(const std::vector<char>& buf, std::size_t at) {
  T v{};
  std::memcpy(&v, buf.data() + at, sizeof v);
  return v;
}

// One mount as statmount tells it; false when it is gone or cannot be had.
bool stat_mount(std::uint64_t unique_id, std::uint64_t ns_id, std::vector<char>& buf, MountEntry& out) {
  MountIdRequest req;
  req.mnt_id = unique_id;
  req.param = kSbBasic | kMntBasic | kMntRoot | kMntPoint | kFsType | kSbSource;
  req.mnt_ns_id = ns_id;
  while (::syscall(kSysStatmount, &req, buf.data(), buf.size(), 0) != 0) {
    if (errno != EOVERFLOW || buf.size() >= (1u << 24)) return false;
    buf.resize(buf.size() * 4);
  }
  const auto mask = field<std::uint64_t>(buf, kAtMask);
  if (!(mask & kMntBasic) || !(mask & kMntPoint) || !(mask & kMntRoot)) return false;
  const std::size_t limit = buf.size() - kAtStrings;
  auto text = [&](std::size_t at, std::uint64_t bit) -> std::string {
    const auto off = field<std::uint32_t>(buf, at);
    if (!(mask & bit) || off >= limit) return {};
    return std::string(buf.data() + kAtStrings + off, ::strnlen(buf.data() + kAtStrings + off, limit - off));
  };
  out.unique_id = field<std::uint64_t>(buf, kAtUniqueId);
  out.id = field<std::uint32_t>(buf, kAtIdOld);
  out.parent = field<std::uint32_t>(buf, kAtParentIdOld);
  out.device = std::to_string(field<std::uint32_t>(buf, kAtDevMajor)) + ":" +
               std::to_string(field<std::uint32_t>(buf, kAtDevMinor));
  out.root = text(kAtRoot, kMntRoot);
  out.mount_point = text(kAtPoint, kMntPoint);
  out.fs_type = text(kAtFsType, kFsType);
  out.source = text(kAtSource, kSbSource);
  if (out.source.empty()) out.source = out.fs_type;
  // A mount the kernel cannot name a path for from here is not one a path leads to.
  return out.root.starts_with('/') && out.mount_point.starts_with('/');
}

}  // namespace

// The id listmount and statmount know the namespace of pid by (0: this
// process's); nullopt when it cannot be had.
std::optional<std::uint64_t> mount_namespace_id(int pid) {
  if (pid <= 0) return 0;
  const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return std::nullopt;
  std::uint64_t id = 0;
  const int rc = ::ioctl(ns, kGetMntnsId, &id);
  ::close(ns);
  if (rc != 0) return std::nullopt;
  return id;
}

std::optional<std::vector<MountEntry>> read_kernel_mount_table(int pid) {
  const auto namespace_id = mount_namespace_id(pid);
  if (!namespace_id) return std::nullopt;
  const std::uint64_t ns_id = *namespace_id;
  std::vector<std::uint64_t> ids;
  MountIdRequest req;
  req.mnt_id = kListRoot;
  req.mnt_ns_id = ns_id;
  std::vector<std::uint64_t> batch(4096);
  for (;;) {
    const long n = ::syscall(kSysListmount, &req, batch.data(), batch.size(), 0);
    if (n < 0) return std::nullopt;
    ids.insert(ids.end(), batch.begin(), batch.begin() + n);
    if (static_cast<std::size_t>(n) < batch.size()) break;
    req.param = batch[static_cast<std::size_t>(n) - 1];  // on after the last one
  }
  std::vector<MountEntry> out;
  out.reserve(ids.size());
  std::vector<char> buf(16384);
  for (const std::uint64_t id : ids) {
    MountEntry m;
    // One gone meanwhile is left out, as a later reading would.
    if (stat_mount(id, ns_id, buf, m)) out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountEntry> read_mount_table(int pid) {
  if (auto table = read_kernel_mount_table(pid)) return std::move(*table);
  return parse_mountinfo(read_mountinfo(pid));
}

std::optional<std::uint32_t> mount_id_of(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &st) != 0)
    return std::nullopt;
  if (!(st.stx_mask & STATX_MNT_ID)) return std::nullopt;
  return static_cast<std::uint32_t>(st.stx_mnt_id);
}

std::string read_mountinfo(int pid) {
  const std::string file = pid > 0 ? "/proc/" + std::to_string(pid) + "/mountinfo" : "/proc/self/mountinfo";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = read_all(fd);
  ::close(fd);
  return text;
}

CMountWatch::CMountWatch(Changes on_changes, Logger log, Options options)
    : on_changes_(std::move(on_changes)), log_(std::move(log)), options_(options) {}

CMountWatch::~CMountWatch() {
  stop();
}

std::string CMountWatch::proc_file(const char* name) const {
  return (options_.pid > 0 ? "/proc/" + std::to_string(options_.pid) : std::string("/proc/self")) + "/" +
         name;
}

int CMountWatch::open_kernel_events(std::string& why) const {
  const int fan = ::fanotify_init(FAN_CLASS_NOTIF | kReportMnt | FAN_CLOEXEC | FAN_NONBLOCK, 0);
  const int ns = fan >= 0 ? ::open(proc_file("ns/mnt").c_str(), O_RDONLY | O_CLOEXEC) : -1;
  int fd = -1;
  if (fan >= 0 && ns >= 0 &&
      ::fanotify_mark(fan, FAN_MARK_ADD | kMarkMntns, kMntAttach | kMntDetach, ns, nullptr) == 0) {
    fd = fan;
  } else {
    why = std::strerror(errno);
    if (fan >= 0) ::close(fan);
  }
  if (ns >= 0) ::close(ns);
  return fd;
}

bool CMountWatch::open_source(std::string& why) {
  if (kernel_events_) {
    fd_ = open_kernel_events(why);
  } else {
    fd_ = ::open(proc_file("mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) why = std::strerror(errno);
  }
  return fd_ >= 0;
}

bool CMountWatch::start() {
  stop();
  std::string why;
  if (options_.kernel_events) {
    fd_ = open_kernel_events(why);
    kernel_events_ = fd_ >= 0;
  } else {
    why = "not asked for";
  }
  if (fd_ < 0) {
    fd_ = ::open(proc_file("mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      log_("Mounts are not watched: neither the kernel's mount events (" + why + ") nor " +
           proc_file("mountinfo") + " (" + std::strerror(errno) + ") can be had.");
      return false;
    }
    log_("The kernel's mount events are not available (" + why + "): " + proc_file("mountinfo") +
         " is watched for changes instead.");
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    log_(std::string("Mounts are not watched: ") + std::strerror(errno));
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  {
    auto table = read_table();
    vorn::Lock lock(mutex_);
    table_ = std::move(table);
  }
  ns_id_ = mount_namespace_id(options_.pid);
  thread_ = std::thread([this] { run(); });
  return true;
}

void CMountWatch::stop() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int* fd : {&fd_, &stop_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  kernel_events_ = false;
}

std::vector<MountEntry> CMountWatch::table() const {
  vorn::Lock lock(mutex_);
  return table_;
}

bool CMountWatch::pause(std::chrono::milliseconds time) {
  pollfd stop{stop_fd_, POLLIN, 0};
  const int n = ::poll(&stop, 1, static_cast<int>(time.count()));
  return !(n > 0 && (stop.revents & POLLIN));
}

void CMountWatch::run() {
  // A source that fails is opened again after a pause that grows while it
  // keeps failing; a failure within a minute of the last reopening is the
  // same lapse and says nothing more.
  constexpr std::chrono::milliseconds kFirstPause{100}, kLongestPause{30000};
  const auto source = [&] {
    return kernel_events_ ? std::string("the kernel's mount events") : proc_file("mountinfo");
  };
  std::chrono::milliseconds pause_time = kFirstPause;
  bool lapsed = false, told_back = false;
  std::chrono::steady_clock::time_point reopened{};
  for (;;) {
    pollfd fds[2] = {{fd_, static_cast<short>(kernel_events_ ? POLLIN : POLLPRI), 0}, {stop_fd_, POLLIN, 0}};
    const int n = options_.poll ? options_.poll(fds, 2, -1) : ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (fds[1].revents & POLLIN)) return;
    // The mountinfo polls as an error after each change; the kernel's events never.
    const short broken = kernel_events_ ? (POLLERR | POLLHUP | POLLNVAL) : POLLNVAL;
    if (n < 0 || (fds[0].revents & broken)) {
      const std::string cause = n < 0                         ? std::strerror(errno)
                                : (fds[0].revents & POLLNVAL) ? "closed"
                                                              : "error";
      const auto now = std::chrono::steady_clock::now();
      if (!lapsed || now - reopened >= std::chrono::minutes(1)) {
        log_("The watch of mounts failed (" + source() + ": " + cause +
             "): mounts are not told until it is opened again.");
        lapsed = true;
        told_back = false;
        pause_time = kFirstPause;
      }
      ::close(fd_);
      fd_ = -1;
      std::string why;
      do {
        if (!pause(pause_time)) return;
        pause_time = std::min(pause_time * 2, kLongestPause);
      } while (!open_source(why));
      reopened = std::chrono::steady_clock::now();
      if (!told_back) log_("Mounts are watched again through " + source() + ".");
      told_back = true;
      refresh(0, 0);  // what changed while it was not watched
      continue;
    }
    if (kernel_events_) {
      if (!(fds[0].revents & POLLIN)) continue;
      // Each event names its mount and process: only those mounts are read.
      // Without a mount's id (or when the queue overflowed) the table is
      // read whole, and each kind's process named when it came once.
      std::vector<MountEvent> events;
      bool whole = false;
      int attaches = 0, detaches = 0, attach_pid = 0, detach_pid = 0;
      alignas(fanotify_event_metadata) char buf[8192];
      for (;;) {
        const ssize_t got = ::read(fd_, buf, sizeof buf);
        if (got <= 0) break;
        const char* p = buf;
        std::size_t left = static_cast<std::size_t>(got);
        while (left >= sizeof(fanotify_event_metadata)) {
          fanotify_event_metadata m;
          std::memcpy(&m, p, sizeof m);
          if (m.event_len < sizeof m || m.event_len > left) break;
          std::uint64_t id = 0;
          for (std::size_t at = m.metadata_len; at + sizeof(fanotify_event_info_header) <= m.event_len;) {
            fanotify_event_info_header h;
            std::memcpy(&h, p + at, sizeof h);
            if (h.len < sizeof h || at + h.len > m.event_len) break;
            if (h.info_type == kInfoMnt && h.len >= kAtInfoMntId + sizeof id)
              std::memcpy(&id, p + at + kAtInfoMntId, sizeof id);
            at += h.len;
          }
          if (m.mask & kMntAttach) {
            ++attaches;
            attach_pid = m.pid;
          }
          if (m.mask & kMntDetach) {
            ++detaches;
            detach_pid = m.pid;
          }
          if ((m.mask & (kMntAttach | kMntDetach)) && id)
            events.push_back({(m.mask & kMntAttach) != 0, id, m.pid});
          else
            whole = true;
          if (m.fd >= 0) ::close(m.fd);
          p += m.event_len;
          left -= m.event_len;
        }
      }
      if (whole || !apply(events)) refresh(attaches == 1 ? attach_pid : 0, detaches == 1 ? detach_pid : 0);
    } else {
      if (fds[0].revents & (POLLPRI | POLLERR)) refresh(0, 0);
    }
  }
}

std::vector<MountEntry> CMountWatch::read_table() {
  // Reading the watched mountinfo to its end is also what arms it again.
  const std::string text = kernel_events_ ? std::string() : read_all(fd_);
  if (auto table = read_kernel_mount_table(options_.pid)) return std::move(*table);
  return parse_mountinfo(kernel_events_ ? read_mountinfo(options_.pid) : text);
}

bool CMountWatch::apply(const std::vector<MountEvent>& events) {
  if (events.empty() || !ns_id_) return false;
  // Each mount the events name is read as it is now: one attached and gone
  // again never stood for a reader of the table, and one the kernel moved
  // (a mount under it taken off) stands where it is now.
  std::vector<std::uint64_t> ids;
  std::map<std::uint64_t, int> attach_pid, detach_pid;
  for (const MountEvent& e : events) {
    if (!attach_pid.count(e.id) && !detach_pid.count(e.id)) ids.push_back(e.id);
    (e.attached ? attach_pid : detach_pid)[e.id] = e.pid;
  }
  // Read before the lock: one statmount per mount named.
  std::map<std::uint64_t, MountEntry> standing;
  std::vector<char> buf(16384);
  for (const std::uint64_t id : ids) {
    MountEntry m;
    if (stat_mount(id, *ns_id_, buf, m)) standing.emplace(id, std::move(m));
  }
  auto pid_of = [](const std::map<std::uint64_t, int>& pids, std::uint64_t id) {
    const auto p = pids.find(id);
    return p == pids.end() ? 0 : p->second;
  };
  std::vector<MountChange> changes;
  std::vector<MountEntry> now;
  {
    vorn::Lock lock(mutex_);
    // A table without unique ids cannot be followed by them.
    if (std::any_of(table_.begin(), table_.end(), [](const MountEntry& m) { return m.unique_id == 0; }))
      return false;
    for (const std::uint64_t id : ids) {
      const auto at =
          std::find_if(table_.begin(), table_.end(), [&](const MountEntry& m) { return m.unique_id == id; });
      const auto is = standing.find(id);
      const bool was = at != table_.end(), stands = is != standing.end();
      if (was && stands && *at == is->second) continue;
      if (was) {
        changes.push_back({false, *at, pid_of(detach_pid, id)});
        table_.erase(at);
      }
      if (stands) {
        table_.push_back(is->second);
        changes.push_back({true, is->second, pid_of(attach_pid, id)});
      }
    }
    if (!changes.empty()) now = table_;
  }
  if (!changes.empty() && on_changes_) on_changes_(changes, now);
  return true;
}

void CMountWatch::refresh(int attach_pid, int detach_pid) {
  std::vector<MountEntry> now = read_table();
  if (now.empty()) return;
  std::vector<MountChange> changes;
  {
    vorn::Lock lock(mutex_);
    changes = diff_mounts(table_, now);
    table_ = now;
  }
  if (changes.empty()) return;
  int attached = 0, detached = 0;
  for (const auto& c : changes) (c.attached ? attached : detached)++;
  for (auto& c : changes) {
    if (c.attached && attached == 1) c.pid = attach_pid;
    if (!c.attached && detached == 1) c.pid = detach_pid;
  }
  if (on_changes_) on_changes_(changes, now);
}

}  // namespace vorn::mounts
