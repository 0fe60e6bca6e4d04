#include "fanotify_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <system_error>

#include "dir_walk.h"
#include "proc_events.h"
#include "vorn/text.h"
#include "winsys/base.h"

// Pre-content events came with Linux 6.14; older headers lack them.
#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif

namespace vorn::shield {

using namespace vorn::drv;

const std::array<FailureRow, 8> kFailureTable = {{
    {"full queue (more held operations than decision threads can take)", "--on-full-queue",
     &FailureActions::full_queue, nullptr},
    {"stuck verdict (no decision within the reply time-out)", "--on-stuck-verdict",
     &FailureActions::stuck_verdict, nullptr},
    {"lost link (no client 1 connected)", "--on-lost-link", &FailureActions::lost_link, nullptr},
    {"decision error (a name that cannot be read, an exception)", "--on-decision-error",
     &FailureActions::decision_error, nullptr},
    {"crashed or stopped daemon", nullptr, nullptr,
     "open: the kernel lets every held and later operation through"},
    {"fanotify refused at start", nullptr, nullptr, "open: logged once, the daemon observes only"},
    {"event without a descriptor (the daemon's descriptors exhausted)", nullptr, nullptr,
     "open: the kernel does not hold it"},
    {"write intent that cannot be read", nullptr, nullptr, "decided as a read"},
}};

std::optional<FailAction> parse_fail_action(std::string_view text) {
  if (text == "open") return FailAction::open;
  if (text == "closed") return FailAction::closed;
  if (text == "no-client") return FailAction::no_client_verdict;
  return std::nullopt;
}

const char* fail_action_name(FailAction a) {
  switch (a) {
    case FailAction::open:
      return "open";
    case FailAction::closed:
      return "closed";
    default:
      return "no-client";
  }
}

bool apply_failure_option(FailureActions& actions, std::string_view argument) {
  const auto eq = argument.find('=');
  if (eq == std::string_view::npos) return false;
  const auto value = parse_fail_action(argument.substr(eq + 1));
  if (!value) return false;
  for (const FailureRow& row : kFailureTable) {
    if (row.option && argument.substr(0, eq) == row.option) {
      actions.*row.setting = *value;
      return true;
    }
  }
  return false;
}

namespace {
constexpr std::uint32_t kGenericRead = 0x120089, kGenericWrite = 0x120116;

// A file changed this recently is not kept: the kernel's time stamps are
// coarse, and a change within the same tick would leave them as they were.
// A change after that moment gives the file a later change time.
constexpr std::int64_t kSettledNs = 2000000000LL;
// A time stamp lags the clock by up to a tick of the kernel's coarse clock.
constexpr std::int64_t kTickNs = 20000000LL;
// Files whose last write-intent open is known (see written_).
constexpr std::size_t kMostWrittenKnown = 65536;

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The web server's request may wait for host A as long as the setting says,
// all of it: the web module's question takes two fifths of that at most, the
// page's open as much, and the last fifth is left for the rest of the work.
std::chrono::milliseconds web_read_hold(const Switches& sw) {
  return std::chrono::milliseconds(sw.web_read_timeout_ms * 2 / 5);
}
constexpr std::uint64_t kPermMask = FAN_OPEN_PERM | FAN_PRE_ACCESS;

// The system call a thread is blocked in and its arguments.
struct Call {
  long nr = -1;
  unsigned long a[6] = {};
};

bool parse_call(const char* text, Call& c) {
  return std::sscanf(text, "%ld %lx %lx %lx %lx %lx %lx", &c.nr, &c.a[0], &c.a[1], &c.a[2], &c.a[3], &c.a[4],
                     &c.a[5]) == 7;
}

// A thread's process and its effective user, from its status file (a
// process that changed its user is not dumpable: its /proc files belong to
// root, so their owner does not tell the user).
struct ThreadFacts {
  int pid;
  std::uint32_t uid;
};

ThreadFacts facts_of(int tid) {
  ThreadFacts f{tid, 0xFFFFFFFF};
  char path[48], text[1024];
  std::snprintf(path, sizeof path, "/proc/%d/status", tid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return f;
  text[n] = '\0';
  if (const char* t = std::strstr(text, "\nTgid:")) f.pid = std::atoi(t + 6);
  unsigned real = 0, effective = 0;
  if (const char* u = std::strstr(text, "\nUid:"); u && std::sscanf(u + 5, "%u %u", &real, &effective) == 2)
    f.uid = effective;
  return f;
}

// The open flags of an open call; -1 when the call is not an open or its
// flags cannot be read.
long open_flags(int tid, const Call& c) {
  switch (c.nr) {
    case 2:  // open(path, flags)
      return static_cast<long>(c.a[1]);
    case 257:  // openat(dir, path, flags)
      return static_cast<long>(c.a[2]);
    case 85:  // creat
      return O_WRONLY | O_CREAT | O_TRUNC;
    case 437: {  // openat2(dir, path, how): the flags are the first field of how
      std::uint64_t flags = 0;
      iovec local{&flags, sizeof flags}, remote{reinterpret_cast<void*>(c.a[2]), sizeof flags};
      if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != sizeof flags) return -1;
      return static_cast<long>(flags);
    }
    default:
      return -1;
  }
}

bool same_file(int fd, int pid, unsigned long other_fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd/%lu", pid, other_fd);
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Does a pre-content event come from a call that changes the file (fd: the
// event's descriptor of that file)?
bool writing_call(const Call& c, int fd, int pid) {
  switch (c.nr) {
    case 1:    // write
    case 18:   // pwrite64
    case 20:   // writev
    case 296:  // pwritev
    case 328:  // pwritev2
    case 76:   // truncate
    case 77:   // ftruncate
    case 285:  // fallocate
      return true;
    case 40:  // sendfile(out, in, ...)
      return same_file(fd, pid, c.a[0]);
    case 275:  // splice(in, off, out, ...)
    case 326:  // copy_file_range(in, off, out, ...)
      return same_file(fd, pid, c.a[2]);
    default:
      return false;
  }
}

std::string handle_key(const unsigned char* fsid, const file_handle* h) {
  std::string key(reinterpret_cast<const char*>(fsid), 8);
  key.append(reinterpret_cast<const char*>(&h->handle_type), sizeof h->handle_type);
  key.append(reinterpret_cast<const char*>(h->f_handle), h->handle_bytes);
  return key;
}

// The key a notification names a directory by, made from its path.
std::optional<std::string> dir_key(const std::string& path) {
  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) != 0) return std::nullopt;
  alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* h = reinterpret_cast<file_handle*>(buf);
  h->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(AT_FDCWD, path.c_str(), h, &mount_id, 0) != 0) return std::nullopt;
  unsigned char fsid[8];
  std::memcpy(fsid, &sfs.f_fsid, 8);
  return handle_key(fsid, h);
}

// The rules' directories, the roots first, with every subdirectory unless
// only the roots are asked for.
std::vector<std::string> directories_of(const RuleChainPtr& rules, bool with_subdirectories = true) {
  std::vector<std::string> out;
  if (!rules) return out;
  for (const Rule& r : *rules) {
    std::string root = vorn::to_utf8(winsys::from_u16(r.name));
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) continue;
    out.push_back(root);
    if (!with_subdirectories) continue;
    std::vector<std::string> under = directories_under(root);
    out.insert(out.end(), std::make_move_iterator(under.begin()), std::make_move_iterator(under.end()));
  }
  return out;
}
}  // namespace

struct CFanotifyBackend::Held {
  int fd = -1;
  int tid = 0;
  int pid = 0;
  std::uint64_t mask = 0;
  bool write = false;
  bool truncate = false;
  std::chrono::steady_clock::time_point since;
  // A read-only open by the web server's account.
  bool web_read = false;
  // Answered already (host A is silent): decided only to learn whether host
  // A answers again.
  bool probe = false;
  // The file's path as the event came (read at once: the product may move
  // the file meanwhile, into its evidence directory say); empty: unreadable.
  std::string path;
  // A read-only open of a regular file: host A's allow may be kept for it,
  // as the file was when its event came, unless a drop came since.
  bool keep_candidate = false;
  Inode inode;
  Identity identity;
  std::uint64_t kept_generation = 0;
  // The file's protected path holds another file now.
  bool replaced = false;
  // The wall clock when the event was read (time stamps are of that clock).
  std::int64_t read_ns = 0;
  std::atomic<bool> answered{false};
};

CFanotifyBackend::CFanotifyBackend(CFilterSim& sim, Logger log, FanotifyOptions options)
    : sim_(sim),
      log_(std::move(log)),
      options_(std::move(options)),
      own_pid_(::getpid()),
      guarded_(log_),
      kept_(options_.kept_verdicts) {}

bool CFanotifyBackend::kernel_has_pre_content() {
  int g = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (g < 0) return false;
  // The mask is checked before the path is looked up: a kernel that knows
  // pre-content events fails on the missing path, one that does not on the mask.
  int rc = fanotify_mark(g, FAN_MARK_ADD, FAN_PRE_ACCESS, AT_FDCWD, "/proc/self/fd/-1");
  const int err = errno;
  ::close(g);
  return rc != 0 && err == ENOENT;
}

bool CFanotifyBackend::start() {
  utsname u{};
  ::uname(&u);
  // Events name files by their real paths.
  if (!options_.registry_dir.empty()) {
    std::error_code ec;
    const auto real = std::filesystem::weakly_canonical(options_.registry_dir, ec);
    if (!ec) options_.registry_dir = real.string();
  }
  pre_content_ = options_.pre_content.value_or(kernel_has_pre_content());
  const unsigned flags = FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID | FAN_UNLIMITED_QUEUE;
  int fd = -1;
  if (pre_content_) fd = fanotify_init(FAN_CLASS_PRE_CONTENT | flags, O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    pre_content_ = false;
    fd = fanotify_init(FAN_CLASS_CONTENT | flags, O_RDONLY | O_LARGEFILE);
  }
  if (fd < 0) {
    log_(std::string("fanotify unavailable (") + std::strerror(errno) +
         "): observation only, no live refusal.");
    return false;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    log_(std::string("fanotify backend: ") + std::strerror(errno));
    return false;
  }
  fd_ = fd;
  log_("fanotify backend enforcing: write-type opens under rule list 1 are decided live.");
  if (pre_content_) {
    log_("fanotify pre-content events on (kernel " + std::string(u.release) +
         "): writes and truncates on open descriptors under rule list 1 are decided live.");
  } else {
    log_("fanotify pre-content events not available (kernel " + std::string(u.release) +
         "): writes and truncates through descriptors already open under rule list 1 are not covered live; "
         "the engine's checks restore them.");
  }
  // Each file's own handle too: a change through a name outside the marked
  // directories (a hard link) is named by the file's mark alone.
  const unsigned notify_flags =
      FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME | FAN_REPORT_TID;
  notify_fd_ = fanotify_init(notify_flags | FAN_REPORT_FID, O_RDONLY | O_LARGEFILE);
  notify_fids_ = notify_fd_ >= 0;
  if (notify_fd_ < 0) notify_fd_ = fanotify_init(notify_flags, O_RDONLY | O_LARGEFILE);
  if (notify_fd_ < 0)
    log_(std::string("fanotify notification group unavailable (") + std::strerror(errno) +
         "): renames, deletions and attribute changes are left to the engine's checks.");
  std::string table = "Failure actions:";
  for (const FailureRow& row : kFailureTable)
    if (row.setting)
      table += std::string(" ") + row.option + "=" + fail_action_name(options_.failure.*row.setting);
  log_(table + " (no-client: the driver's no-client verdict).");

  sim_.core().set_rules_hook([this] { poke_remark(false); });
  sim_.core().set_kept_hook([this](const std::u16string* name) { drop_kept(name); });
  sim_.core().set_restored_hook([this](const std::u16string& name) { keep_restored(name); });
  walkers_.emplace_back([this] { remark_loop(); });
  walkers_.emplace_back([this] { keeper_loop(); });
  threads_.emplace_back([this] { watchdog_loop(); });
  const int workers =
      options_.workers > 0 ? options_.workers : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  // One more than may decide at once: one of them always reads.
  serving_ = workers + 1;
  for (int i = 0; i < serving_; ++i) threads_.emplace_back([this] { serve_loop(); });
  if (notify_fd_ >= 0) {
    reports_ = std::make_unique<COrderedReports>(options_.report_workers, 1024);
    threads_.emplace_back([this] { observe_loop(); });
  }
  return true;
}

void CFanotifyBackend::stop() {
  // The threads that read the protected trees themselves (the walk, the
  // guarded trees' copies) end first: their reads are held like any other,
  // and answered by the reading threads.
  if (!walkers_stopping_.exchange(true)) {
    { std::lock_guard<std::mutex> lock(remark_mutex_); }
    remark_cv_.notify_all();
    { std::lock_guard<std::mutex> lock(keeper_mutex_); }
    keeper_cv_.notify_all();
    for (auto& t : walkers_)
      if (t.joinable()) t.join();
  }
  if (stopping_.exchange(true)) return;
  sim_.core().set_rules_hook(nullptr);
  sim_.core().set_kept_hook(nullptr);
  sim_.core().set_restored_hook(nullptr);
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  // Taken and let go, so that no waiter is between its check and its wait.
  { std::lock_guard<std::mutex> lock(queue_mutex_); }
  queue_cv_.notify_all();
  watchdog_cv_.notify_all();
  // The reader may wait for room among the reports.
  if (reports_) reports_->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // What is still held is let through when the group closes.
  for (auto& h : queue_) ::close(h->fd);
  queue_.clear();
  syscall_fds_.clear();
  for (auto& [fsid, mfd] : mount_fds_) ::close(mfd);
  mount_fds_.clear();
  for (int* fd : {&fd_, &notify_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void CFanotifyBackend::remark(const RuleChainPtr& list1, const RuleChainPtr& list2,
                              const RuleChainPtr& list3) {
  // Before Linux 5.17 a rename comes as two events, seen as a delete and a
  // create.
  static const std::uint64_t kChanges =
      FAN_DELETE | FAN_CREATE | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_ONDIR | FAN_EVENT_ON_CHILD;
  const std::uint64_t notify_mask = kChanges | (split_renames_ ? FAN_MOVE : FAN_RENAME);
  // Rule list 3 and the product's registry keys are held as list 1 is:
  // their changes are refused to all but the clients.
  std::vector<std::string> held = directories_of(list1), held3 = directories_of(list3);
  held.insert(held.end(), held3.begin(), held3.end());
  std::vector<GuardedRoot> guarded;
  for (const std::string& root : directories_of(list3, false)) guarded.push_back({root, ""});
  // The rule lists' directories are counted (marked()), the registry's not.
  const std::size_t rule_dirs = held.size();
  for (const std::string& root : registry_roots()) {
    guarded.push_back({root, options_.registry_dir + "/.lock"});
    held.push_back(root);
    std::vector<std::string> under = directories_under(root);
    held.insert(held.end(), under.begin(), under.end());
  }
  guarded_.set_roots(guarded);
  std::vector<std::string> watched = held, more = directories_of(list2);
  watched.insert(watched.end(), more.begin(), more.end());

  // Marks are added over the old ones (a flush would leave a moment with
  // none), and those of directories gone from the rules removed.
  std::set<std::string> held_now, watched_now;
  const std::uint64_t base = FAN_OPEN_PERM | FAN_EVENT_ON_CHILD;
  int n = 0;
  for (std::size_t at = 0; at < held.size(); ++at) {
    const std::string& d = held[at];
    int rc = -1;
    if (pre_content_) {
      rc = fanotify_mark(fd_, FAN_MARK_ADD, base | FAN_PRE_ACCESS, AT_FDCWD, d.c_str());
      if (rc != 0 && errno == EINVAL) {
        // The file system does not take pre-content events (no HSM support).
        std::lock_guard<std::mutex> lock(dirs_mutex_);
        if (std::find(hsm_refused_logged_.begin(), hsm_refused_logged_.end(), d) ==
                hsm_refused_logged_.end() &&
            hsm_refused_logged_.size() < 16) {
          hsm_refused_logged_.push_back(d);
          log_("The file system of " + d +
               " refuses pre-content events: writes on descriptors already open there are not covered live.");
        }
      }
    }
    if (rc != 0) rc = fanotify_mark(fd_, FAN_MARK_ADD, base, AT_FDCWD, d.c_str());
    if (rc == 0) {
      if (at < rule_dirs) ++n;
      held_now.insert(d);
    }
  }
  for (const std::string& d : held_before_)
    if (!held_now.count(d)) fanotify_mark(fd_, FAN_MARK_REMOVE, base | FAN_PRE_ACCESS, AT_FDCWD, d.c_str());
  // Whoever waits for protection to be in place (a start script, say) reads
  // the rule directories marked now, once each time they change.
  std::set<std::string> roots;
  for (const std::string& root : directories_of(list1, false))
    if (held_now.count(root)) roots.insert(root);
  std::string roots_text;
  for (const std::string& root : roots) roots_text += " [" + root + "]";
  if (roots_text != marked_roots_text_) {
    marked_roots_text_ = roots_text;
    log_("Rule directories marked:" + (roots_text.empty() ? std::string(" none") : roots_text));
  }
  held_before_ = std::move(held_now);

  if (notify_fd_ >= 0) {
    std::map<std::string, std::string> keys;
    std::set<std::string> held_keys;
    for (const std::string& d : watched) {
      int rc = fanotify_mark(notify_fd_, FAN_MARK_ADD, notify_mask, AT_FDCWD, d.c_str());
      if (rc != 0 && errno == EINVAL && !split_renames_) {
        split_renames_ = true;
        log_("The kernel has no whole-rename events: a rename is reported as a delete and a create.");
        rc = fanotify_mark(notify_fd_, FAN_MARK_ADD, kChanges | FAN_MOVE, AT_FDCWD, d.c_str());
      }
      if (rc != 0) continue;
      watched_now.insert(d);
      if (auto k = dir_key(d)) {
        keys[*k] = d;
        if (held_before_.count(d)) held_keys.insert(*k);
      }
    }
    // A guarded tree's own removal or move comes by its root's mark.
    for (const GuardedRoot& root : guarded)
      fanotify_mark(notify_fd_, FAN_MARK_ADD, FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR, AT_FDCWD,
                    root.dir.c_str());
    for (const std::string& d : watched_before_)
      if (!watched_now.count(d))
        fanotify_mark(notify_fd_, FAN_MARK_REMOVE,
                      kChanges | FAN_MOVE | FAN_RENAME | FAN_DELETE_SELF | FAN_MOVE_SELF, AT_FDCWD,
                      d.c_str());
    watched_before_ = std::move(watched_now);
    std::lock_guard<std::mutex> lock(dirs_mutex_);
    retire_dirs(keys);
    dirs_ = std::move(keys);
    held_keys_ = std::move(held_keys);
  }
  marked_ = n;
  mark_files(std::vector<std::string>(held_before_.begin(), held_before_.end()));
}

namespace {
// What a protected file's own marks ask of each group.
std::uint64_t file_perm_mask(bool pre_content) {
  return FAN_OPEN_PERM | (pre_content ? FAN_PRE_ACCESS : 0);
}
constexpr std::uint64_t kFileNotifyMask = FAN_CLOSE_WRITE | FAN_MODIFY | FAN_ATTRIB;

std::optional<std::string> fsid_of(int fd) {
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(&sfs.f_fsid), 8);
}
}  // namespace

void CFanotifyBackend::unmark_file(int dir_fd, const char* name) {
  const unsigned flags = FAN_MARK_REMOVE | (name ? FAN_MARK_DONT_FOLLOW : 0);
  if (fanotify_mark(fd_, flags, file_perm_mask(pre_content_), dir_fd, name) != 0 && errno == EINVAL)
    fanotify_mark(fd_, flags, FAN_OPEN_PERM, dir_fd, name);
  if (notify_fd_ >= 0 && notify_fids_) fanotify_mark(notify_fd_, flags, kFileNotifyMask, dir_fd, name);
}

void CFanotifyBackend::mark_file(int dir_fd, const char* name, const std::string& path,
                                 const struct stat& st) {
  const std::uint64_t mask = file_perm_mask(pre_content_);
  int rc = fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, mask, dir_fd, name);
  // A file system without pre-content events: its files' opens are held all the same.
  if (rc != 0 && errno == EINVAL && (mask & FAN_PRE_ACCESS))
    rc = fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, FAN_OPEN_PERM, dir_fd, name);
  if (rc != 0) return;
  if (notify_fd_ >= 0 && notify_fids_)
    fanotify_mark(notify_fd_, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, kFileNotifyMask, dir_fd, name);
  const Inode inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  files_.note(inode, path);
  vorn::Lock lock(stale_mutex_);
  stale_.erase(inode);
}

void CFanotifyBackend::mark_files(const std::vector<std::string>& held) {
  // A large site is marked file by file at the first pass: its progress is
  // logged while it lasts; later passes mark only what is new.
  const auto began = std::chrono::steady_clock::now();
  auto said = began;
  std::size_t added = 0;
  files_.begin_walk();
  for (const std::string& dir : held) {
    if (walkers_stopping_) return;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) continue;
    if (auto fsid = fsid_of(dfd)) {
      std::lock_guard<std::mutex> lock(dirs_mutex_);
      if (!mount_fds_.count(*fsid)) {
        const int mfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (mfd >= 0) mount_fds_[*fsid] = mfd;
      }
    }
    struct stat dst {};
    DIR* d = ::fstat(dfd, &dst) == 0 ? ::fdopendir(dfd) : nullptr;
    if (!d) {
      ::close(dfd);
      continue;
    }
    while (const dirent* e = ::readdir(d)) {
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      const std::string path = dir + "/" + e->d_name;
      if (e->d_type == DT_REG && files_.known(Inode{dst.st_dev, e->d_ino}, path)) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (files_.known(Inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                       path))
        continue;
      mark_file(dfd, e->d_name, path, st);
      ++added;
      const auto now = std::chrono::steady_clock::now();
      if (now - said >= std::chrono::seconds(5)) {
        said = now;
        log_("Marking protected files: " + std::to_string(added) + " so far.");
      }
    }
    ::closedir(d);
  }
  // Files no longer under a held directory (the rules changed, the file was
  // moved out or replaced): marks of those still found under that path go.
  for (const auto& [inode, path] : files_.end_walk()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != inode.first ||
        static_cast<std::uint64_t>(st.st_ino) != inode.second) {
      constexpr std::size_t kMostStale = 65536;
      vorn::Lock lock(stale_mutex_);
      if (stale_.size() >= kMostStale) stale_.clear();
      stale_.insert(inode);
      continue;
    }
    unmark_file(AT_FDCWD, path.c_str());
  }
  const auto took = std::chrono::steady_clock::now() - began;
  if (took >= std::chrono::seconds(1))
    log_("Protected files marked: " + std::to_string(added) + " in " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms (" +
         std::to_string(files_.size()) + " in all).");
}

bool CFanotifyBackend::marked_as(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return files_.path_of(
             Inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}) == path;
}

void CFanotifyBackend::mark_new_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  mark_file(AT_FDCWD, path.c_str(), path, st);
}

std::optional<Inode> CFanotifyBackend::inode_of_handle(const unsigned char* fsid, const file_handle* handle) {
  int mfd = -1;
  {
    std::lock_guard<std::mutex> lock(dirs_mutex_);
    auto it = mount_fds_.find(std::string(reinterpret_cast<const char*>(fsid), 8));
    if (it == mount_fds_.end()) return std::nullopt;
    mfd = it->second;
  }
  if (handle->handle_bytes > MAX_HANDLE_SZ) return std::nullopt;
  alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  std::memcpy(buf, handle, sizeof(file_handle) + handle->handle_bytes);
  const int fd = ::open_by_handle_at(mfd, reinterpret_cast<file_handle*>(buf), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return Inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string CFanotifyBackend::judged_name(int fd, const Inode& inode, const std::string& event_path,
                                          bool& replaced) {
  const auto marked = files_.path_of(inode);
  if (!marked) {
    vorn::Lock lock(stale_mutex_);
    if (stale_.erase(inode)) {
      // Its marks outlived what a walk found: taken off, and not protected.
      replaced = true;
      unmark_file(fd, nullptr);
    }
    return event_path;
  }
  if (*marked == event_path) return event_path;
  if (!event_path.empty() && under_held_rules(winsys::to_u16(vorn::from_utf8(event_path)))) return event_path;
  struct stat st {};
  const bool there = ::stat(marked->c_str(), &st) == 0;
  if (there && static_cast<std::uint64_t>(st.st_dev) == inode.first &&
      static_cast<std::uint64_t>(st.st_ino) == inode.second)
    return *marked;
  // No longer the file protected under that path: another stands there now
  // (put back since), or none (moved away). Its own marks go.
  replaced = there;
  files_.forget(inode);
  unmark_file(fd, nullptr);
  return event_path;
}

void CFanotifyBackend::retire_dirs(const std::map<std::string, std::string>& now) {
  // A directory removed (an rm -rf, say) and its handle dropped by the pass
  // while the removals of its files still wait in the queue: those would come
  // without a name and be told to nobody.
  constexpr auto kKeep = std::chrono::seconds(60);
  constexpr std::size_t kMost = 65536;
  const auto at = std::chrono::steady_clock::now();
  for (auto it = gone_dirs_.begin(); it != gone_dirs_.end();)
    it = now.count(it->first) || at - it->second.second > kKeep ? gone_dirs_.erase(it) : std::next(it);
  for (const auto& [key, path] : dirs_) {
    if (now.count(key)) continue;
    if (gone_dirs_.size() >= kMost) {
      auto oldest = std::min_element(gone_dirs_.begin(), gone_dirs_.end(), [](const auto& a, const auto& b) {
        return a.second.second < b.second.second;
      });
      gone_dirs_.erase(oldest);
    }
    gone_dirs_[key] = {path, at};
  }
}

void CFanotifyBackend::remark_loop() {
  RuleChainPtr seen1, seen2, seen3;
  bool first = true;
  auto last_walk = std::chrono::steady_clock::now();
  // A walk made on a directory's event is made once more a second later:
  // a directory created inside the new one before its mark came has no event.
  // (time_point::max(): none due.)
  auto again = std::chrono::steady_clock::time_point::max();
  // New rules are marked at once, new subdirectories from their events;
  // without a notification group, and as a safety net, the tree is walked.
  const auto rewalk = notify_fd_ >= 0 ? options_.rewalk_interval : std::chrono::milliseconds(1000);
  for (;;) {
    if (!first) {
      // Asleep until told of new rules or directories, or until the next timed walk.
      auto until = last_walk + rewalk;
      if (again < until) until = again;
      std::unique_lock<std::mutex> lock(remark_mutex_);
      remark_cv_.wait_until(lock, until, [&] { return walkers_stopping_.load() || remark_poked_; });
      remark_poked_ = false;
    }
    if (walkers_stopping_) return;
    first = false;
    RuleChainPtr now1 = sim_.core().active_rules(u"", 1), now2 = sim_.core().active_rules(u"", 2),
                 now3 = sim_.core().active_rules(u"", 3);
    const auto now = std::chrono::steady_clock::now();
    const bool wanted = remark_wanted_.exchange(false);
    if (wanted) again = now + std::chrono::seconds(1);
    const bool repeat = now >= again;
    if (repeat) again = std::chrono::steady_clock::time_point::max();
    if (now1 != seen1 || now2 != seen2 || now3 != seen3 || wanted || repeat || now - last_walk >= rewalk) {
      last_walk = now;
      try {
        remark(now1, now2, now3);
      } catch (const std::exception& e) {
        log_(std::string("fanotify marks: ") + e.what());
      }
      seen1 = now1;
      seen2 = now2;
      seen3 = now3;
    }
  }
}

std::shared_ptr<CFanotifyBackend::SyscallFd> CFanotifyBackend::syscall_fd(int tid) {
  std::lock_guard<std::mutex> lock(syscall_mutex_);
  auto it = syscall_fds_.find(tid);
  if (it != syscall_fds_.end()) return it->second;
  if (syscall_fds_.size() >= 256) syscall_fds_.clear();
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/syscall", tid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto kept = std::make_shared<SyscallFd>(fd);
  syscall_fds_[tid] = kept;
  return kept;
}

// A thread that died or whose id was reused fails the read on the kept
// descriptor: open again once. Readers of one batch read in parallel; a
// descriptor dropped meanwhile stays open until its last reader is done.
std::optional<std::string> CFanotifyBackend::read_syscall(int tid) {
  if (options_.syscall_text) return options_.syscall_text(tid);
  char text[256];
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto sfd = syscall_fd(tid);
    if (!sfd) return std::nullopt;
    ssize_t got = ::pread(sfd->fd, text, sizeof text - 1, 0);
    if (got > 0) return std::string(text, static_cast<std::size_t>(got));
    std::lock_guard<std::mutex> lock(syscall_mutex_);
    auto it = syscall_fds_.find(tid);
    if (it != syscall_fds_.end() && it->second == sfd) syscall_fds_.erase(it);
  }
  return std::nullopt;
}

bool CFanotifyBackend::read_batch(std::vector<HeldPtr>& asks, bool& lead_given) {
  alignas(fanotify_event_metadata) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents || stopping_) return false;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) continue;
    // Several events at once (several openers): the next thread reads on
    // while this one settles these, so the calls of one batch and the next
    // are read side by side. One event alone keeps the lead (no wake-up).
    if (!lead_given) {
      auto* first = reinterpret_cast<fanotify_event_metadata*>(buf);
      if (FAN_EVENT_OK(first, n) && n > static_cast<ssize_t>(first->event_len)) {
        {
          std::lock_guard<std::mutex> lock(queue_mutex_);
          leading_ = false;
        }
        queue_cv_.notify_one();
        lead_given = true;
      }
    }
    // Settles an event once the call its thread waits in is known.
    auto settle = [&](fanotify_event_metadata* md, std::chrono::steady_clock::time_point since,
                      std::uint32_t uid, int pid, const Call& call) {
      bool write = false, truncate = false;
      if (md->mask & FAN_OPEN_PERM) {
        const long flags = open_flags(md->pid, call);
        write = flags >= 0 && ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC));
        truncate = flags >= 0 && (flags & O_TRUNC);
      } else {
        write = writing_call(call, md->fd, md->pid);
      }
      // Reads of content, and read-only opens the driver would not decide
      // (post-create switch 1), are answered here without a decision thread.
      const bool ask =
          write || ((md->mask & FAN_OPEN_PERM) && sim_.core().switches().post_create_switch == 0);
      // A read-only open of a file whose verdict host A let be kept, and
      // that is unchanged since, is answered here; a write-intent open or a
      // write drops the file's kept verdict before anything else.
      const bool read_open = ask && !write && (md->mask & FAN_OPEN_PERM);
      struct stat st {};
      const bool looked = ask && ::fstat(md->fd, &st) == 0;
      const bool regular = options_.kept_verdicts && (write || read_open) && looked && S_ISREG(st.st_mode);
      const Inode inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
      const Identity identity{static_cast<std::uint64_t>(st.st_size),
                              st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                              st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
      if (regular && write) drop_kept_inode(inode);
      std::uint64_t kept_generation = 0;
      if (regular && read_open && kept_allows(inode, identity, kept_generation)) {
        ++kept_hits_;
        allow_now(md->fd);
        return;
      }
      if (!ask) {
        if ((md->mask & FAN_PRE_ACCESS) && !write) {
          // The web server reads nothing a writer has open: what it would
          // send may be half written (the file is checked once closed).
          const Switches sw = sim_.core().switches();
          if (sw.web_uid != kNoWebAccount && uid == sw.web_uid && writer_open(md->fd)) {
            answer_now(md->fd, FAN_DENY);
            return;
          }
        }
        allow_now(md->fd);
        return;
      }
      auto h = std::make_shared<Held>();
      h->fd = md->fd;
      h->tid = md->pid;
      h->pid = pid;
      h->mask = md->mask;
      h->write = write;
      h->truncate = truncate;
      h->since = since;
      h->keep_candidate = regular && read_open;
      h->inode = inode;
      h->identity = identity;
      h->kept_generation = kept_generation;
      if (h->keep_candidate) h->read_ns = realtime_ns();
      {
        const Switches sw = sim_.core().switches();
        // The web server's reads wait a short time only (see failure_actions.md).
        h->web_read =
            !write && (md->mask & FAN_OPEN_PERM) && sw.web_uid != kNoWebAccount && uid == sw.web_uid;
      }
      if (h->web_read && web_silence_) {
        answer(*h, action(options_.failure.stuck_verdict));
        note_web_unanswered(1, static_cast<std::uint32_t>(web_read_hold(sim_.core().switches()).count()));
        if (probe_out_.exchange(true)) {
          ::close(h->fd);
          return;
        }
        h->probe = true;
      }
      {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", md->fd);
        std::error_code ec;
        h->path = std::filesystem::read_symlink(link, ec).string();
        if (ec) h->path.clear();
        // Judged by the file, not by the name it was reached through.
        if (looked && S_ISREG(st.st_mode)) h->path = judged_name(md->fd, inode, h->path, h->replaced);
      }
      asks.push_back(std::move(h));
    };
    struct Waiting {
      fanotify_event_metadata* md;
      std::chrono::steady_clock::time_point since;
      std::uint32_t uid;
      int pid;
    };
    std::vector<Waiting> waiting;
    for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
         md = FAN_EVENT_NEXT(md, n)) {
      if (md->vers != FANOTIFY_METADATA_VERSION || md->fd == FAN_NOFD) continue;
      if (!(md->mask & kPermMask)) {
        ::close(md->fd);
        continue;
      }
      const auto since = std::chrono::steady_clock::now();
      // The product's own processes, and what they launch (the web-shell
      // scanner reads every script a rescan meets; restores, syncs), are let
      // through here too: a decision that makes the product open a protected
      // file must not wait for a decision thread of its own. Their calls are
      // not read either. A process's parents are read once while the process
      // connector tells of every exit.
      std::uint32_t uid = 0xFFFFFFFF;
      const int pid = process_of(md->pid, &uid);
      if (exempt(pid)) {
        allow_now(md->fd);
        continue;
      }
      waiting.push_back({md, since, uid, pid});
    }
    // The call each thread waits in. The thread queues its event before it
    // goes to sleep for our answer: until then the kernel shows it as
    // "running", and a call taken for unknown would let a write pass as a
    // read. It sleeps soon (it cannot go on without the answer): ask again,
    // after the other events of the batch, which it must not hold up (a
    // thread preempted on a busy machine may stay "running" for a while).
    for (int attempt = 0; !waiting.empty(); ++attempt) {
      std::vector<Waiting> again;
      for (const Waiting& w : waiting) {
        Call call;
        const auto text = read_syscall(w.md->pid);
        if (text && !parse_call(text->c_str(), call)) {
          call.nr = -1;
          if (std::chrono::steady_clock::now() < w.since + options_.call_read_limit && !stopping_) {
            again.push_back(w);
            continue;
          }
        }
        settle(w.md, w.since, w.uid, w.pid, call);
      }
      if (again.empty()) break;
      // A yield first (a timed sleep costs far more than the wait), then
      // sleeps between reads.
      if (attempt < 32) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      waiting.swap(again);
    }
    return true;
  }
}

// Every decision thread reads in turn: the one leading waits for the next
// events, lets the product's own and what needs no decision through at once,
// hands the lead on and decides the first held operation itself, so an open
// reaches its decision without a hand-off. One thread always stays out of the
// decisions to read (the product's own opens must never wait for one): what
// comes while every other thread decides waits in the queue, up to its limit.
void CFanotifyBackend::serve_loop() {
  std::vector<HeldPtr> asks;
  for (;;) {
    HeldPtr mine;
    bool lead = false;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      const auto can_decide = [&] { return !queue_.empty() && deciding_ + 1 < serving_; };
      queue_cv_.wait(lock, [&] { return stopping_ || can_decide() || !leading_; });
      if (stopping_) return;
      if (can_decide()) {
        mine = queue_.front();
        queue_.pop_front();
        ++deciding_;
        in_flight_.push_back(mine);
      } else {
        leading_ = true;
        lead = true;
      }
    }
    if (lead) {
      // The lead is kept while what comes needs no decision.
      bool go_on, lead_given = false;
      do {
        asks.clear();
        go_on = read_batch(asks, lead_given);
      } while (go_on && asks.empty() && !lead_given);
      std::vector<HeldPtr> refused;
      bool wake_watchdog = false;
      int wakes = 0;
      const Switches sw = sim_.core().switches();
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!lead_given) leading_ = false;
        for (auto& h : asks) {
          // Taken at once, it counts as queued and taken: the limit holds alike.
          if (queue_.size() >= options_.queue_limit) {
            refused.push_back(h);
          } else if (!mine && deciding_ + 1 < serving_) {
            mine = h;
            ++deciding_;
            in_flight_.push_back(h);
          } else {
            queue_.push_back(h);
          }
        }
        // The next reader, and a thread for each operation left waiting
        // that one may take now.
        if (mine) wakes = 1 + std::min(static_cast<int>(queue_.size()), serving_ - 1 - deciding_);
        // A web read may be due long before what the watchdog waits for.
        for (const auto& h : asks)
          if (!h->answered && deadline_of(*h, sw) < watchdog_due_) {
            watchdog_due_ = deadline_of(*h, sw);
            watchdog_poked_ = wake_watchdog = true;
          }
      }
      for (int i = 0; i < wakes; ++i) queue_cv_.notify_one();
      for (auto& h : refused) {
        answer(*h, action(options_.failure.full_queue));
        ::close(h->fd);
      }
      if (wake_watchdog) watchdog_cv_.notify_one();
      if (!go_on) return;
    }
    if (!mine) continue;
    std::uint32_t response;
    bool keepable = false;
    try {
      response = mine->answered && !mine->probe ? FAN_ALLOW : decide(*mine, &keepable);
    } catch (...) {
      response = action(options_.failure.decision_error);
    }
    // Kept before the answer: the opener's next open may follow at once.
    if (keepable && response == FAN_ALLOW && mine->keep_candidate)
      keep_verdict(mine->inode, mine->identity, mine->kept_generation, mine->read_ns);
    if (mine->probe) probe_out_ = false;
    answer(*mine, response);
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      in_flight_.erase(std::find(in_flight_.begin(), in_flight_.end(), mine));
      --deciding_;
    }
    ::close(mine->fd);
  }
}

void CFanotifyBackend::poke_remark(bool directories) {
  if (directories) remark_wanted_ = true;
  {
    std::lock_guard<std::mutex> lock(remark_mutex_);
    remark_poked_ = true;
  }
  remark_cv_.notify_one();
}

std::chrono::steady_clock::time_point CFanotifyBackend::deadline_of(const Held& h, const Switches& sw) const {
  const auto limit = std::chrono::milliseconds(sw.reply_timeout_ms) + options_.stuck_grace;
  return h.since + (h.web_read ? std::min<std::chrono::milliseconds>(web_read_hold(sw), limit) : limit);
}

void CFanotifyBackend::note_web_unanswered(std::uint64_t count, std::uint32_t timeout_ms) {
  // One line a minute at most, with how many came since.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(web_line_mutex_);
  web_line_since_ += count;
  if (web_line_last_ && now - *web_line_last_ < std::chrono::minutes(1)) return;
  log_("Reads by the web server's account with no verdict within " + std::to_string(timeout_ms) +
       " ms: answered with the stuck-verdict action (" + fail_action_name(options_.failure.stuck_verdict) + ") (" +
       std::to_string(web_line_since_) + (web_line_last_ ? " since the last line)." : " so far)."));
  web_line_last_ = now;
  web_line_since_ = 0;
}

void CFanotifyBackend::watchdog_loop() {
  // One line a minute at most, with how many came since.
  std::optional<std::chrono::steady_clock::time_point> stuck_last;
  std::uint64_t stuck_since = 0;
  for (;;) {
    const Switches sw = sim_.core().switches();
    std::vector<HeldPtr> late;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      if (stopping_) return;
      const auto now = std::chrono::steady_clock::now();
      auto due = std::chrono::steady_clock::time_point::max();
      auto look = [&](const HeldPtr& h) {
        if (h->answered) return;
        const auto at = deadline_of(*h, sw);
        if (now >= at)
          late.push_back(h);
        else
          due = std::min(due, at);
      };
      for (const auto& h : in_flight_) look(h);
      for (const auto& h : queue_) look(h);
      if (late.empty()) {
        // Asleep until the first one would be late, or the reader brings one
        // due sooner.
        watchdog_due_ = due;
        watchdog_poked_ = false;
        if (due == std::chrono::steady_clock::time_point::max()) {
          watchdog_cv_.wait(lock, [&] { return stopping_.load() || watchdog_poked_; });
        } else {
          watchdog_cv_.wait_until(lock, due + std::chrono::milliseconds(1),
                                  [&] { return stopping_.load() || watchdog_poked_; });
        }
        continue;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t web = 0, other = 0;
    for (const auto& h : late) {
      const bool mine = !h->answered;
      answer(*h, action(options_.failure.stuck_verdict));
      if (mine) ++(h->web_read ? web : other);
    }
    if (web) {
      web_silence_ = true;
      note_web_unanswered(web, static_cast<std::uint32_t>(web_read_hold(sw).count()));
    }
    if (other) {
      stuck_since += other;
      if (!stuck_last || now - *stuck_last >= std::chrono::minutes(1)) {
        log_(std::string("Decisions stuck past the reply time-out: answered with the stuck-verdict action (") +
             fail_action_name(options_.failure.stuck_verdict) + ") (" + std::to_string(stuck_since) +
             (stuck_last ? " since the last line)." : " so far)."));
        stuck_last = now;
        stuck_since = 0;
      }
    }
  }
}

std::uint32_t CFanotifyBackend::action(FailAction a) const {
  switch (a) {
    case FailAction::open:
      return FAN_ALLOW;
    case FailAction::closed:
      return FAN_DENY;
    default:
      return sim_.core().switches().no_client_deny ? FAN_DENY : FAN_ALLOW;
  }
}

void CFanotifyBackend::allow_now(int fd) { answer_now(fd, FAN_ALLOW); }

void CFanotifyBackend::answer_now(int fd, std::uint32_t response) {
  // Counted first: the caller, let go, may read the count at once.
  ++decided_;
  fanotify_response r{fd, response};
  (void)!::write(fd_, &r, sizeof r);
  ::close(fd);
}

void CFanotifyBackend::answer(Held& h, std::uint32_t response) {
  if (h.answered.exchange(true)) return;
  // Counted before the opener can write.
  if (response == FAN_ALLOW && h.write && (h.mask & FAN_OPEN_PERM)) writer_opened(h.fd);
  ++decided_;
  fanotify_response r{h.fd, response};
  (void)!::write(fd_, &r, sizeof r);
}

namespace {
std::optional<std::pair<std::uint64_t, std::uint64_t>> inode_of(int fd, const char* path = nullptr) {
  struct stat st {};
  if ((path ? ::stat(path, &st) : ::fstat(fd, &st)) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}
}  // namespace

void CFanotifyBackend::writer_opened(int fd) {
  const auto inode = inode_of(fd);
  if (!inode) return;
  vorn::Lock lock(writers_mutex_);
  ++writers_[*inode];
  kept_.erase(*inode);
}

bool CFanotifyBackend::writer_open(int fd) {
  const auto inode = inode_of(fd);
  return inode && writer_open(*inode);
}

bool CFanotifyBackend::writer_open(const Inode& inode) {
  vorn::Lock lock(writers_mutex_);
  return writers_.count(inode) > 0;
}

void CFanotifyBackend::writer_closed(const std::string& path) {
  const auto inode = inode_of(-1, path.c_str());
  if (!inode) return;
  vorn::Lock lock(writers_mutex_);
  // The kernel merges notices of closes of one file that wait together:
  // one close stands for all of them.
  writers_.erase(*inode);
}

bool CFanotifyBackend::kept_allows(const Inode& inode, const Identity& id, std::uint64_t& generation) {
  vorn::Lock lock(writers_mutex_);
  generation = kept_generation_;
  const Identity* kept = kept_.find(inode);
  return kept && *kept == id;
}

void CFanotifyBackend::keep_verdict(const Inode& inode, const Identity& id, std::uint64_t generation,
                                    std::int64_t read_ns) {
  // Settled before the event was read: any change since has a later time.
  const std::int64_t settled = read_ns - kSettledNs;
  if (id.ctime_ns >= settled || id.mtime_ns >= settled) return;
  vorn::Lock lock(writers_mutex_);
  if (generation != kept_generation_ || writers_.count(inode)) return;
  kept_.put(inode, id);
}

void CFanotifyBackend::drop_kept_inode(const Inode& inode) {
  const std::int64_t now = realtime_ns();
  vorn::Lock lock(writers_mutex_);
  ++kept_generation_;
  kept_.erase(inode);
  if (written_.size() >= kMostWrittenKnown) {
    written_.clear();
    written_floor_ns_ = now;
  }
  written_[inode] = now;
}

void CFanotifyBackend::drop_kept(const std::u16string* name) {
  std::optional<Inode> inode;
  if (name) {
    struct stat st {};
    const std::string path = vorn::to_utf8(winsys::from_u16(*name));
    if (::stat(path.c_str(), &st) == 0)
      inode = Inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  vorn::Lock lock(writers_mutex_);
  // What was asked before this drop is not kept when its answer comes.
  ++kept_generation_;
  if (!name) {
    kept_.clear();
  } else if (inode) {
    kept_.erase(*inode);
  }
}

void CFanotifyBackend::keep_restored(const std::u16string& name) {
  if (!options_.kept_verdicts) return;
  std::uint64_t generation;
  {
    vorn::Lock lock(writers_mutex_);
    generation = kept_generation_;
  }
  struct stat st {};
  const std::string path = vorn::to_utf8(winsys::from_u16(name));
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const Inode inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  const Identity identity{static_cast<std::uint64_t>(st.st_size),
                          st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
  // Kept although changed less than the settling time ago: the file was
  // just made whole by host A (its change time then), and no write-intent
  // open or write of it has been seen since, nor is one let through and
  // still open; every later one drops it.
  const std::int64_t placed = identity.ctime_ns - kTickNs;
  vorn::Lock lock(writers_mutex_);
  if (generation != kept_generation_ || writers_.count(inode) || placed <= written_floor_ns_) return;
  if (auto it = written_.find(inode); it != written_.end() && it->second >= placed) return;
  kept_.put(inode, identity);
}

std::size_t CFanotifyBackend::kept_count() {
  vorn::Lock lock(writers_mutex_);
  return kept_.size();
}

void CFanotifyBackend::keep_process_facts(bool keep) {
  vorn::Lock lock(facts_mutex_);
  keep_facts_ = keep;
  ++facts_generation_;
  process_of_thread_.clear();
  ancestry_.clear();
}

void CFanotifyBackend::process_ended(int tid, int tgid) {
  vorn::Lock lock(facts_mutex_);
  ++facts_generation_;
  if (tid < 0) {
    process_of_thread_.clear();
    ancestry_.clear();
    return;
  }
  process_of_thread_.erase(tid);
  if (tid != tgid) return;
  // Its children now have other parents.
  for (auto it = ancestry_.begin(); it != ancestry_.end();)
    it = std::find(it->second.begin(), it->second.end(), tgid) != it->second.end() ? ancestry_.erase(it)
                                                                                  : std::next(it);
}

namespace {
// Kept facts are dropped all at once past this many processes or threads.
constexpr std::size_t kFactsLimit = 4096;
}  // namespace

int CFanotifyBackend::process_of(int tid, std::uint32_t* uid) {
  std::uint64_t generation;
  {
    vorn::Lock lock(facts_mutex_);
    auto it = process_of_thread_.find(tid);
    if (keep_facts_ && it != process_of_thread_.end()) {
      if (uid) *uid = it->second.second;
      return it->second.first;
    }
    generation = facts_generation_;
  }
  const ThreadFacts f = facts_of(tid);
  if (uid) *uid = f.uid;
  vorn::Lock lock(facts_mutex_);
  if (keep_facts_ && generation == facts_generation_) {
    if (process_of_thread_.size() >= kFactsLimit) process_of_thread_.clear();
    process_of_thread_[tid] = {f.pid, f.uid};
  }
  return f.pid;
}

std::vector<int> CFanotifyBackend::ancestry(int pid) {
  std::uint64_t generation;
  {
    vorn::Lock lock(facts_mutex_);
    auto it = ancestry_.find(pid);
    if (keep_facts_ && it != ancestry_.end()) return it->second;
    generation = facts_generation_;
  }
  std::vector<int> chain;
  for (int p = pid, depth = 0; p > 1 && depth < 16; p = process_parent(p), ++depth) chain.push_back(p);
  vorn::Lock lock(facts_mutex_);
  if (keep_facts_ && generation == facts_generation_) {
    if (ancestry_.size() >= kFactsLimit) ancestry_.clear();
    ancestry_[pid] = chain;
  }
  return chain;
}

bool CFanotifyBackend::exempt(int pid) {
  if (pid == own_pid_) return true;
  // The product's processes and what they launch (restores, syncs, backups).
  for (int p : ancestry(pid))
    if (sim_.core().is_client_process(static_cast<std::uint64_t>(p))) return true;
  return false;
}

std::vector<std::string> CFanotifyBackend::registry_roots() {
  std::vector<std::string> roots;
  if (!options_.registry_dir.empty()) {
    for (const Rule& name : sim_.guards().protected_registry_names()) {
      // A key and what lies under it; a value's name alone (the pending
      // renames) has no file of its own in the stand-in.
      if (name.name.empty() || name.name.back() != u'\\') continue;
      if (auto dir = registry_key_dir(options_.registry_dir, name.name.substr(0, name.name.size() - 1)))
        roots.push_back(*dir);
    }
  }
  std::lock_guard<std::mutex> lock(registry_mutex_);
  registry_roots_now_ = roots;
  return roots;
}

void CFanotifyBackend::guarded_change(const std::string& root, std::vector<CGuardedTrees::Taken> changed, int pid) {
  if (changed.empty()) return;
  const std::string& path = changed.front().path;
  KeeperTask task;
  task.root = root;
  task.pid = pid;
  const bool registry = !options_.registry_dir.empty() &&
                        root.compare(0, options_.registry_dir.size(), options_.registry_dir) == 0;
  if (pid != own_pid_ && !exempt(pid)) {
    // A stranger's change while the guard is on: put back.
    const bool on = sim_.core().any_client_present() && (!registry || sim_.core().switches().registry_guard);
    task.put_back = on;
    if (on && registry) task.registry_key = registry_key_of(options_.registry_dir, path).value_or(u"");
  }
  if (!task.put_back) task.taken = std::move(changed);
  {
    std::lock_guard<std::mutex> lock(keeper_mutex_);
    // A burst of changes of one tree is one task.
    if (!keeper_queue_.empty() && keeper_queue_.back().root == root &&
        keeper_queue_.back().put_back == task.put_back && task.registry_key.empty()) {
      auto& taken = keeper_queue_.back().taken;
      taken.insert(taken.end(), task.taken.begin(), task.taken.end());
      return;
    }
    keeper_queue_.push_back(std::move(task));
  }
  keeper_cv_.notify_one();
}

void CFanotifyBackend::keeper_loop() {
  for (;;) {
    KeeperTask task;
    {
      std::unique_lock<std::mutex> lock(keeper_mutex_);
      keeper_cv_.wait(lock, [&] { return walkers_stopping_.load() || !keeper_queue_.empty(); });
      if (walkers_stopping_) return;
      task = std::move(keeper_queue_.front());
      keeper_queue_.pop_front();
    }
    try {
      if (!task.registry_key.empty()) {
        // Told to client 1 (else client 2) as a refused registry change is.
        RegistryOp op;
        op.notify_class = RegNtPreSetValueKey;
        op.key_object_name = task.registry_key;
        sim_.guards().registry(static_cast<std::uint64_t>(task.pid), op);
      }
      if (!task.put_back) {
        guarded_.take_in(task.root, task.taken);
        continue;
      }
      const auto done = guarded_.put_back(task.root);
      if (!done.empty()) {
        std::string text =
            "Changed by process " + std::to_string(task.pid) + ", put back under " + task.root + ":";
        for (const auto& line : done) text += " " + line + ";";
        log_(text);
      }
    } catch (const std::exception& e) {
      log_(std::string("guarded tree ") + task.root + ": " + e.what());
    }
  }
}

bool CFanotifyBackend::under_held_rules(const std::u16string& name) const {
  const RuleChainPtr rules1 = sim_.core().active_rules(u"", 1), rules3 = sim_.core().active_rules(u"", 3);
  // Nothing protected (the rules were taken away meanwhile): the driver decides.
  if ((!rules1 || rules1->empty()) && (!rules3 || rules3->empty())) return true;
  const bool match_case = sim_.core().switches().match_case != 0;
  const std::u16string lower = ascii_lower(name);
  auto under = [&](const RuleChainPtr& rules) {
    return rules && std::any_of(rules->begin(), rules->end(), [&](const Rule& rule) {
             return rule_matches(rule, name, lower, false, match_case);
           });
  };
  return under(rules1) || under(rules3);
}

std::uint32_t CFanotifyBackend::decide(const Held& h, bool* keepable) {
  // The product's own processes were let through as their events arrived.
  const int pid = h.pid;
  if (options_.failure.lost_link != FailAction::no_client_verdict && !sim_.core().client_present(1))
    return action(options_.failure.lost_link);
  if (h.path.empty()) throw std::runtime_error("the file's name cannot be read");
  const std::filesystem::path path = h.path;
  struct stat st {};
  ::fstat(h.fd, &st);
  OpenRequest r;
  r.pid = static_cast<std::uint64_t>(pid);
  r.name = winsys::to_u16(vorn::from_utf8(path.string()));
  // A write under a protected registry key: the registry guard decides
  // (clients pass; while one is present, others are refused and client 1
  // is told of the key).
  if (h.write && !options_.registry_dir.empty()) {
    bool registry = false;
    {
      std::lock_guard<std::mutex> lock(registry_mutex_);
      for (const std::string& root : registry_roots_now_)
        registry = registry || h.path == root || h.path.compare(0, root.size() + 1, root + "/") == 0;
    }
    if (registry) {
      if (const auto key = registry_key_of(options_.registry_dir, h.path)) {
        RegistryOp op;
        op.notify_class = RegNtPreSetValueKey;
        op.key_object_name = *key;
        return sim_.guards().registry(r.pid, op) == STATUS_ACCESS_DENIED ? FAN_DENY : FAN_ALLOW;
      }
    }
  }
  // The event came from a marked directory, but the file may have left the
  // protected tree since: told of a new file by its create notice, which can
  // overtake the open's event, the product moves it into its evidence
  // directory. Under no rule now, the driver would let it through unasked;
  // a write-type open of a file that was protected when opened is refused.
  // A file that was protected when opened and another stands at its path
  // now (put back since): no longer protected.
  if (h.write && !under_held_rules(r.name)) return h.replaced ? FAN_ALLOW : FAN_DENY;
  r.desired_access = h.write ? kGenericWrite : kGenericRead;
  r.disposition = h.truncate ? FILE_OVERWRITE_IF : FILE_OPEN;
  r.directory = S_ISDIR(st.st_mode);
  const auto asked = std::chrono::steady_clock::now();
  OpenResult res = sim_.create(r);
  if (res.handle) sim_.forget(res.handle);
  if (std::chrono::steady_clock::now() - asked < web_read_hold(sim_.core().switches())) web_silence_ = false;
  // The driver gave its no-client verdict after the reply time-out; a
  // setting of its own may answer otherwise.
  if (options_.failure.stuck_verdict != FailAction::no_client_verdict &&
      std::chrono::steady_clock::now() - asked >=
          std::chrono::milliseconds(sim_.core().switches().reply_timeout_ms))
    return action(options_.failure.stuck_verdict);
  const bool allowed = nt_success(res.status) && res.status != STATUS_REPARSE;
  if (keepable) *keepable = allowed && res.keepable;
  return allowed ? FAN_ALLOW : FAN_DENY;
}

void CFanotifyBackend::observe_loop() {
  alignas(fanotify_event_metadata) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{notify_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || stopping_) return;
    ssize_t n = ::read(notify_fd_, buf, sizeof buf);
    if (n <= 0) continue;
    try {
      on_observed(buf, static_cast<std::size_t>(n));
    } catch (const std::exception& e) {
      log_(std::string("fanotify notification: ") + e.what());
    }
  }
}

void CFanotifyBackend::on_observed(const char* buf, std::size_t len) {
  ssize_t n = static_cast<ssize_t>(len);
  for (auto* md = reinterpret_cast<const fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
       md = FAN_EVENT_NEXT(md, n)) {
    if (md->vers != FANOTIFY_METADATA_VERSION) continue;
    if (md->fd >= 0) ::close(md->fd);
    if (md->mask & FAN_Q_OVERFLOW) {
      poke_remark(true);
      log_("fanotify notifications lost (queue overflow): the engine's checks find those changes.");
      continue;
    }
    // The names the event carries: one, or the old and the new for a rename.
    std::optional<std::string> name, old_name, new_name;
    // The file's own handle (a change through a name outside the marked
    // directories comes by the file's mark alone), and whether a name lies
    // in a held directory (a file made there is marked).
    const fanotify_event_info_fid* own = nullptr;
    bool held_name = false, held_new_name = false;
    const char* p = reinterpret_cast<const char*>(md) + md->metadata_len;
    const char* end = reinterpret_cast<const char*>(md) + md->event_len;
    while (p + sizeof(fanotify_event_info_header) <= end) {
      const auto* hdr = reinterpret_cast<const fanotify_event_info_header*>(p);
      if (hdr->len < sizeof *hdr || p + hdr->len > end) break;
      const std::uint8_t type = hdr->info_type;
      if (type == FAN_EVENT_INFO_TYPE_FID &&
          hdr->len >= sizeof(fanotify_event_info_fid) + sizeof(file_handle))
        own = reinterpret_cast<const fanotify_event_info_fid*>(p);
      if ((type == FAN_EVENT_INFO_TYPE_DFID_NAME || type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
           type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) &&
          hdr->len >= sizeof(fanotify_event_info_fid) + sizeof(file_handle)) {
        const auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(p);
        const auto* fh = reinterpret_cast<const file_handle*>(fid->handle);
        const char* file = reinterpret_cast<const char*>(fh->f_handle) + fh->handle_bytes;
        if (file < end && file < p + hdr->len) {
          const std::size_t room = static_cast<std::size_t>(p + hdr->len - file);
          const std::string entry(file, strnlen(file, room));
          std::optional<std::string> full;
          {
            std::lock_guard<std::mutex> lock(dirs_mutex_);
            const std::string key = handle_key(reinterpret_cast<const unsigned char*>(&fid->fsid), fh);
            const std::string* dir_path = nullptr;
            if (auto it = dirs_.find(key); it != dirs_.end()) {
              dir_path = &it->second;
              if (held_keys_.count(key))
                (type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME ? held_new_name : held_name) = true;
            } else if (auto gone = gone_dirs_.find(key); gone != gone_dirs_.end()) {
              dir_path = &gone->second.first;
            }
            if (dir_path) full = entry.empty() || entry == "." ? *dir_path : *dir_path + "/" + entry;
          }
          if (type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
            old_name = full;
          } else if (type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
            new_name = full;
          } else {
            name = full;
          }
        }
      }
      p += hdr->len;
    }
    const bool dir = md->mask & FAN_ONDIR;
    if (!dir && !name && own && (md->mask & kFileNotifyMask)) {
      // Through a name outside the marked directories: the file's protected path.
      const auto* fh = reinterpret_cast<const file_handle*>(own->handle);
      if (reinterpret_cast<const char*>(fh->f_handle) + fh->handle_bytes <= end)
        if (auto inode = inode_of_handle(reinterpret_cast<const unsigned char*>(&own->fsid), fh))
          name = files_.path_of(*inode);
    }
    // A file made or moved into a held directory gets its own marks.
    if (!dir && name && held_name && (md->mask & (FAN_CREATE | FAN_MOVED_TO))) mark_new_file(*name);
    if (!dir && new_name && held_new_name && (md->mask & FAN_RENAME)) mark_new_file(*new_name);
    try {
      report_observed(md->mask, md->pid, name, old_name, new_name);
    } catch (const std::exception& e) {
      log_(std::string("fanotify notification: ") + e.what());
    }
  }
}

void CFanotifyBackend::report_observed(std::uint64_t mask, int tid, const std::optional<std::string>& name,
                                       const std::optional<std::string>& old_name,
                                       const std::optional<std::string>& new_name) {
  const bool dir = mask & FAN_ONDIR;
  if (dir && (mask & (FAN_CREATE | FAN_MOVED_TO | FAN_RENAME))) poke_remark(true);
  if (!dir && name && (mask & FAN_CLOSE_WRITE)) writer_closed(*name);
  const int pid = process_of(tid);
  {
    // The paths a change under a guarded tree named, by tree, and whether it
    // removed them (a removal and a making of one name may come as one event).
    std::map<std::string, std::vector<CGuardedTrees::Taken>> guarded;
    const bool removes = (mask & (FAN_DELETE | FAN_MOVED_FROM | FAN_DELETE_SELF | FAN_MOVE_SELF)) &&
                         !(mask & (FAN_CREATE | FAN_MOVED_TO | FAN_CLOSE_WRITE));
    for (const auto* changed : {&name, &old_name, &new_name})
      if (*changed)
        if (auto root = guarded_.root_of(**changed))
          guarded[*root].push_back({**changed, changed == &old_name || (changed == &name && removes)});
    for (auto& [root, changed] : guarded) guarded_change(root, std::move(changed), pid);
  }
  if (exempt(pid)) return;
  auto wide = [](const std::string& s) { return winsys::to_u16(vorn::from_utf8(s)); };
  using After = CFilterSim::After;
  auto report = [&](After what, const std::string& a, const std::string& b = {}) {
    auto tell = [this, pid, what, dir, a = wide(a), b = b.empty() ? std::u16string() : wide(b)] {
      // Counted first: whoever hears of the report may read the count at once.
      ++observed_;
      try {
        sim_.report_after(static_cast<std::uint64_t>(pid), what, a, dir, b);
      } catch (const std::exception& e) {
        log_(std::string("fanotify notification: ") + e.what());
      }
    };
    if (!reports_) return tell();
    reports_->post(std::move(tell), dir || what != After::remove);
  };
  if (mask & FAN_RENAME) {
    // Moved in from, or out to, a directory that is not watched: a create or a delete.
    if (old_name && new_name) {
      report(After::rename, *old_name, *new_name);
    } else if (new_name) {
      report(After::create, *new_name);
    } else if (old_name) {
      report(After::remove, *old_name);
    }
  }
  if (!name) return;
  if (mask & (FAN_DELETE | FAN_MOVED_FROM)) report(After::remove, *name);
  if (mask & (FAN_CREATE | FAN_MOVED_TO)) report(After::create, *name);
  if (mask & FAN_ATTRIB) {
    // A file's own mark also sees its link count change when it is removed:
    // that is told by the removal, which is not held behind it.
    struct stat st {};
    if (dir || ::lstat(name->c_str(), &st) == 0 || errno != ENOENT) report(After::attributes, *name);
  }
  if (mask & FAN_CLOSE_WRITE) {
    report(After::modified, *name);
  } else if (!dir && (mask & FAN_MODIFY)) {
    // Changed with no writer let through and open: a truncate by path, or a
    // write on a descriptor opened before the file was marked. Told at once,
    // as a close of a written file is; a writer's changes wait for its close.
    struct stat st {};
    if (::stat(name->c_str(), &st) != 0 ||
        !writer_open(Inode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}))
      report(After::modified, *name);
  }
}

}  // namespace vorn::shield
