#include "mount_guard.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "driver/port_codec.h"
#include "proc_events.h"
#include "vorn/text.h"
#include "winsys/base.h"

namespace vorn::shield {

using namespace vorn::drv;
using mounts::MountChange;
using mounts::MountEntry;
using mounts::path_at_or_under;

namespace {

std::u16string mount_text16(const std::string& s) {
  return vorn::to_utf16(vorn::from_utf8(s));
}

std::string bracketed(const std::vector<std::string>& dirs) {
  std::string out;
  for (const auto& d : dirs) out += " [" + d + "]";
  return out;
}

// Exit codes of the take-off child beyond errno values.
constexpr int kNotOnTop = 250, kNoNamespace = 251;

}  // namespace

CMountGuard::CMountGuard(CFilterSim& sim, Logger log, std::function<void()> remark, Options options)
    : sim_(sim), log_(std::move(log)), remark_(std::move(remark)), options_(options) {}

CMountGuard::~CMountGuard() {
  stop();
}

bool CMountGuard::start() {
  watch_ = std::make_unique<mounts::CMountWatch>(
      [this](const auto& changes, const auto& table) { on_changes(changes, table); }, log_,
      mounts::CMountWatch::Options{options_.pid, options_.kernel_events});
  // Before the watch's thread runs: what stands now stands with consent.
  if (!watch_->start()) {
    watch_.reset();
    return false;
  }
  for (const auto& m : watch_->table()) accepted_.insert(m.id);
  log_(std::string("Mounts over the protected directories are watched (") +
       (watch_->kernel_events() ? "the kernel's mount events" : "the mount table") + ").");
  return true;
}

void CMountGuard::stop() {
  if (watch_) watch_->stop();
  watch_.reset();
}

std::vector<std::string> CMountGuard::protected_dirs() const {
  std::vector<std::string> out;
  for (int list : {1, 2}) {
    auto rules = sim_.core().active_rules(u"", list);
    if (!rules) continue;
    for (const Rule& r : *rules) {
      if (!r.directory) continue;
      std::string dir = vorn::to_utf8(winsys::from_u16(r.name));
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      if (dir.empty() || dir[0] != '/') continue;
      // The mount table names real paths: a rule through a symbolic link counts by both names.
      std::error_code ec;
      const std::string real = std::filesystem::weakly_canonical(dir, ec).string();
      for (const std::string& d : {dir, ec ? dir : real})
        if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    }
  }
  return out;
}

bool CMountGuard::by_client(int pid) const {
  for (int p = pid, depth = 0; p > 1 && depth < 16; p = process_parent(p), ++depth)
    if (sim_.core().is_client_process(static_cast<std::uint64_t>(p))) return true;
  return false;
}

std::string CMountGuard::take_off(const MountEntry& mount) const {
  const std::string ns = options_.pid > 0 ? "/proc/" + std::to_string(options_.pid) + "/ns/mnt" : "";
  const int ns_fd = ns.empty() ? -1 : ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (!ns.empty() && ns_fd < 0) return std::string("its mount namespace is gone: ") + std::strerror(errno);
  // In a child: it enters the namespace (where the mount point means what it
  // means there), and takes the mount off only if it is the one on top.
  const pid_t child = ::fork();
  if (child == 0) {
    if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    struct statx st {};
    if (::statx(AT_FDCWD, mount.mount_point.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID,
                &st) != 0)
      ::_exit(errno);
    if (st.stx_mnt_id != mount.id) ::_exit(kNotOnTop);
    // Detached at once even while files under it are open (the web server's).
    ::_exit(::umount2(mount.mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0 ? 0 : errno);
  }
  if (ns_fd >= 0) ::close(ns_fd);
  if (child < 0) return std::string("fork failed: ") + std::strerror(errno);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "the unmounting process ended abnormally";
  switch (const int code = WEXITSTATUS(status)) {
    case 0:
      return "";
    case kNotOnTop:
      return "another mount now lies over it";
    case kNoNamespace:
      return "its mount namespace cannot be entered";
    default:
      return std::strerror(code);
  }
}

void CMountGuard::on_changes(const std::vector<MountChange>& changes, const std::vector<MountEntry>& table) {
  const std::vector<std::string> dirs = protected_dirs();
  bool changed_here = false;
  // Detaches first; then attaches, the newest first, so that the mount on
  // top is taken off before the one it covers.
  std::vector<const MountChange*> order;
  for (const auto& c : changes)
    if (!c.attached) order.push_back(&c);
  for (auto it = changes.rbegin(); it != changes.rend(); ++it)
    if (it->attached) order.push_back(&*it);
  for (const MountChange* c : order) {
    const MountEntry& m = c->mount;
    std::vector<std::string> covered;
    for (const auto& d : dirs)
      if (path_at_or_under(d, m.mount_point) || path_at_or_under(m.mount_point, d)) covered.push_back(d);
    // The product's own processes and what they start are not asked about, as on Windows.
    if (c->pid > 0 && by_client(c->pid)) {
      if (c->attached) accepted_.insert(m.id);
      else accepted_.erase(m.id);
      if (!covered.empty()) {
        changed_here = true;
        log_("The mount at " + m.mount_point + (c->attached ? " stands" : " went") + ": the product's own.");
      }
      continue;
    }
    if (!c->attached) {
      if (taken_off_.erase(m.id)) continue;
      // An intruding mount that went by itself, or one outside the protected directories.
      if (!accepted_.erase(m.id) || covered.empty()) continue;
    } else if (covered.empty()) {
      accepted_.insert(m.id);
      continue;
    }
    changed_here = true;
    const std::string source = mounts::mount_source_text(m, table);
    const std::string what = std::string(c->attached ? "A mount was attached" : "A mount was detached") +
                             " where protected directories lie: [mount point]=" + m.mount_point +
                             " [source]=" + source + " [type]=" + m.fs_type +
                             " [process]=" + (c->pid > 0 ? std::to_string(c->pid) : std::string("unknown")) +
                             " [protected]=" + bracketed(covered);
    log_(what);
    EventMessage e;
    e.header.event_code = DRV_EVT_MOUNT_POINT_DELETE;
    e.header.process_id = static_cast<std::uint64_t>(std::max(c->pid, 0));
    e.header.is_directory = 1;
    e.name1 = mount_text16(m.mount_point);
    e.name2 = mount_text16(source);
    const std::uint32_t verdict = sim_.core().ask_user_mode(1, e).verdict;
    ++told_;
    const bool refused = verdict == PORT_VERDICT_DENY;
    if (!c->attached) {
      if (refused)
        log_("The detached mount at " + m.mount_point +
             " cannot be put back here: host A refuses the pages of the directories it held and restores "
             "nothing into them until they are back.");
      continue;
    }
    if (!refused) {
      accepted_.insert(m.id);
      log_("The mount at " + m.mount_point + " stands: " +
           (verdict == PORT_VERDICT_UNDECIDED ? "no answer from client 1." : "client 1 let it."));
      continue;
    }
    const std::string why = take_off(m);
    if (why.empty()) {
      taken_off_.insert(m.id);
      log_("The mount at " + m.mount_point + " was taken off.");
    } else {
      log_("The mount at " + m.mount_point + " could not be taken off (" + why +
           "): host A keeps refusing the pages under it.");
    }
  }
  if (changed_here && remark_) remark_();
}

}  // namespace vorn::shield
