#include "mount_guard.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "driver/port_codec.h"
#include "products_own.h"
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
constexpr const char* kNotOnTopText = "another mount now lies over it";
// Questions to client 1 at once, and waiting beyond them: a client that does
// not answer holds each for the driver's reply time-out, side by side.
constexpr int kAskers = 4;
constexpr std::size_t kMaxQuestions = 256;
constexpr unsigned kStatxMntIdUnique = 0x4000;  // STATX_MNT_ID_UNIQUE, Linux 6.8 on

// How the guard knows a mount: the kernel's unique id where the table has
// them, so that a mount made again with a number just freed is a new one.
std::uint64_t key(const MountEntry& m) {
  return m.unique_id ? m.unique_id : m.id;
}

}  // namespace

CMountGuard::CMountGuard(CFilterDriver& sim, Logger log, std::function<void()> remark, Options options)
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    for (const auto& m : watch_->table()) accepted_.insert(key(m));
    for (int i = 0; i < kAskers; ++i) askers_.emplace_back([this] { ask_loop(); });
  }
  log_(std::string("Mounts over the protected directories are watched (") +
       (watch_->kernel_events() ? "the kernel's mount events" : "the mount table") + ").");
  return true;
}

void CMountGuard::stop() {
  if (watch_) watch_->stop();
  std::vector<std::thread> askers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    askers.swap(askers_);
    questions_.clear();
    cv_.notify_all();
  }
  for (auto& t : askers) t.join();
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

std::string CMountGuard::take_off(const MountEntry& mount) const {
  const std::string ns = options_.pid > 0 ? "/proc/" + std::to_string(options_.pid) + "/ns/mnt" : "";
  const int ns_fd = ns.empty() ? -1 : ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (!ns.empty() && ns_fd < 0) return std::string("its mount namespace is gone: ") + std::strerror(errno);
  // In a child: it enters the namespace (where the mount point means what it
  // means there), and takes the mount off only if it is the one on top.
  const bool unique = mount.unique_id != 0;
  const pid_t child = ::fork();
  if (child == 0) {
    if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    const int fd = ::open(mount.mount_point.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) ::_exit(errno);
    const unsigned want = unique ? kStatxMntIdUnique : STATX_MNT_ID;
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, want, &st) != 0) ::_exit(errno);
    if (!(st.stx_mask & want) || st.stx_mnt_id != (unique ? mount.unique_id : mount.id)) ::_exit(kNotOnTop);
    // Through the descriptor: the mount looked at, even if another was
    // attached over it since (that one goes with it). Detached at once even
    // while files under it are open (the web server's).
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::umount2(self, MNT_DETACH) == 0) ::_exit(0);
    if (errno != ENOENT) ::_exit(errno);
    // No /proc here: by its path, whatever is on top now.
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
      return kNotOnTopText;
    case kNoNamespace:
      return "its mount namespace cannot be entered";
    default:
      return std::strerror(code);
  }
}

void CMountGuard::on_changes(const std::vector<MountChange>& changes, const std::vector<MountEntry>& table) {
  const std::vector<std::string> dirs = protected_dirs();
  bool changed_here = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Detaches first: an id the kernel gave again belongs to the new mount.
    std::vector<const MountChange*> order;
    for (const auto& c : changes)
      if (!c.attached) order.push_back(&c);
    for (const auto& c : changes)
      if (c.attached) order.push_back(&c);
    for (const MountChange* change : order) {
      const MountChange& c = *change;
      const MountEntry& m = c.mount;
      std::vector<std::string> covered;
      for (const auto& d : dirs)
        if (path_at_or_under(d, m.mount_point) || path_at_or_under(m.mount_point, d)) covered.push_back(d);
      // The product's own processes and what they start are not asked about, as on Windows.
      if (c.pid > 0 && is_products_own(sim_.core(), c.pid)) {
        if (c.attached)
          accepted_.insert(key(m));
        else
          accepted_.erase(key(m));
        if (!covered.empty()) {
          changed_here = true;
          log_("The mount at " + m.mount_point + (c.attached ? " stands" : " went") + ": the product's own.");
        }
        continue;
      }
      if (!c.attached) {
        refused_.erase(key(m));
        asking_.erase(key(m));
        if (taken_off_.erase(key(m))) continue;
        // An intruding mount that went by itself, or one outside the protected directories.
        if (!accepted_.erase(key(m)) || covered.empty()) continue;
      } else if (covered.empty()) {
        accepted_.insert(key(m));
        continue;
      }
      // Marked anew once it is decided (answer, sweep).
      const std::string source = mounts::mount_source_text(m, table);
      log_(std::string(c.attached ? "A mount was attached" : "A mount was detached") +
           " where protected directories lie: [mount point]=" + m.mount_point + " [source]=" + source +
           " [type]=" + m.fs_type +
           " [process]=" + (c.pid > 0 ? std::to_string(c.pid) : std::string("unknown")) +
           " [protected]=" + bracketed(covered));
      if (questions_.size() >= kMaxQuestions) {
        // Asked once the questions before it are answered (reconcile finds it).
        if (unasked_++ % 1000 == 0)
          log_("Mount changes beyond " + std::to_string(kMaxQuestions) +
               " waiting for client 1 are asked later: " + std::to_string(unasked_) + " so far.");
        continue;
      }
      if (c.attached) asking_.insert(key(m));
      questions_.push_back({c.attached, c.pid, m, source});
      cv_.notify_one();
    }
    reconcile(dirs, table, false);
  }
  if (changed_here && remark_) remark_();
  // A refused mount left under another may be free now.
  bool refused_left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_left = !refused_.empty();
  }
  if (refused_left) sweep();
}

void CMountGuard::reconcile(const std::vector<std::string>& dirs, const std::vector<MountEntry>& table,
                            bool fresh) {
  // A mount over the protected directories that nothing here has judged: the
  // kernel gave the id of one taken off to a new mount identical to it, so
  // the table showed no change. It is asked about as an attach.
  // The newest first: the ones on top are asked, and can be taken off, first.
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    const MountEntry& m = *it;
    // A table read before a take-off here may still show the mount taken off.
    const bool again = fresh && taken_off_.count(key(m));
    const bool known = !again && (taken_off_.count(key(m)) || accepted_.count(key(m)) ||
                                  asking_.count(key(m)) || refused_.count(key(m)));
    if (known) continue;
    bool covers = false;
    for (const auto& d : dirs)
      covers = covers || path_at_or_under(d, m.mount_point) || path_at_or_under(m.mount_point, d);
    if (!covers) {
      accepted_.insert(key(m));
      continue;
    }
    if (questions_.size() >= kMaxQuestions) continue;
    taken_off_.erase(key(m));
    const std::string source = mounts::mount_source_text(m, table);
    log_("A mount was attached where protected directories lie: [mount point]=" + m.mount_point +
         " [source]=" + source + " [type]=" + m.fs_type +
         " [process]=unknown [protected]=" + bracketed(dirs));
    asking_.insert(key(m));
    questions_.push_back({true, 0, m, source});
    cv_.notify_one();
  }
}

void CMountGuard::ask_loop() {
  for (;;) {
    Question q;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // While mounts were taken off lately, their ids are looked at now and
      // then: one given again to a new mount raises no change of the table.
      const bool quiet = cv_.wait_for(lock, std::chrono::milliseconds(500),
                                      [&] { return stopping_ || !questions_.empty(); });
      if (stopping_) return;
      if (!quiet) {
        const bool look = !taken_off_.empty() || !refused_.empty();
        lock.unlock();
        if (look) sweep();
        continue;
      }
      q = std::move(questions_.front());
      questions_.pop_front();
    }
    EventMessage e;
    e.header.event_code = DRV_EVT_MOUNT_POINT_DELETE;
    e.header.process_id = static_cast<std::uint64_t>(std::max(q.pid, 0));
    e.header.is_directory = 1;
    e.name1 = mount_text16(q.mount.mount_point);
    e.name2 = mount_text16(q.source);
    answer(q, sim_.core().ask_user_mode(1, e).verdict);
    ++told_;
  }
}

void CMountGuard::answer(const Question& q, std::uint32_t verdict) {
  const MountEntry& m = q.mount;
  const bool refused = verdict == PORT_VERDICT_DENY;
  if (!q.attached) {
    if (refused)
      log_("The detached mount at " + m.mount_point +
           " cannot be put back here: host A refuses the pages of the directories it held and restores "
           "nothing into them until they are back.");
    if (remark_) remark_();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gone meanwhile (its detach was seen): nothing to do.
    if (!asking_.erase(key(m))) return;
    if (refused) {
      refused_.insert(key(m));
    } else {
      accepted_.insert(key(m));
    }
  }
  if (!refused) {
    log_("The mount at " + m.mount_point +
         " stands: " + (verdict == PORT_VERDICT_UNDECIDED ? "no answer from client 1." : "client 1 let it."));
    if (remark_) remark_();
  }
  sweep();
}

void CMountGuard::sweep() {
  // One sweep at a time; one asked for meanwhile is a pass more of it, not
  // another after it (each answer asks for one).
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sweeping_) {
      sweep_again_ = true;
      return;
    }
    sweeping_ = true;
  }
  for (;;) {
    sweep_pass();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sweep_again_) {
      sweeping_ = false;
      return;
    }
    sweep_again_ = false;
  }
}

void CMountGuard::sweep_pass() {
  bool took = false;
  for (bool progress = true; progress;) {
    progress = false;
    const auto table = mounts::read_mount_table(options_.pid);
    std::vector<MountEntry> standing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& m : table)
        if (refused_.count(key(m))) standing.push_back(m);
    }
    // The newest first: a mount is attached over those before it, so one
    // pass takes off a stack of refused mounts from the top down.
    std::sort(standing.begin(), standing.end(),
              [](const MountEntry& a, const MountEntry& b) { return key(a) > key(b); });
    // The mount attached over each one's root (by mountinfo id, as the table
    // names parents), and those taken off in this pass.
    std::map<std::uint32_t, const MountEntry*> by_id, over;
    for (const auto& m : table) by_id[m.id] = &m;
    for (const auto& c : table)
      if (auto p = by_id.find(c.parent);
          c.parent != c.id && p != by_id.end() && p->second->mount_point == c.mount_point)
        over[c.parent] = &c;
    std::set<std::uint32_t> gone;
    for (const auto& m : standing) {
      if (auto c = over.find(m.id); c != over.end() && !gone.count(c->second->id)) {
        // Its turn comes once the one over it is off, unless that one stands with consent.
        std::lock_guard<std::mutex> lock(mutex_);
        if (accepted_.count(key(*c->second)) && said_.insert({key(m), kNotOnTopText}).second)
          log_("The mount at " + m.mount_point + " could not be taken off (" + kNotOnTopText +
               "): host A keeps refusing the pages under it; tried again at the next mount change.");
        continue;
      }
      const std::string why = take_off(m);
      std::lock_guard<std::mutex> lock(mutex_);
      if (why.empty()) {
        gone.insert(m.id);
        refused_.erase(key(m));
        taken_off_.insert(key(m));
        progress = took = true;
        log_("The mount at " + m.mount_point + " was taken off.");
        continue;
      }
      // Another came over it since: that one's question brings the next pass.
      if (why == kNotOnTopText) continue;
      if (said_.insert({key(m), why}).second)
        log_("The mount at " + m.mount_point + " could not be taken off (" + why +
             "): host A keeps refusing the pages under it; tried again at the next mount change.");
    }
  }
  {
    const auto dirs = protected_dirs();
    const auto table = mounts::read_mount_table(options_.pid);
    std::lock_guard<std::mutex> lock(mutex_);
    // What was taken off and is gone is done with.
    for (auto it = taken_off_.begin(); it != taken_off_.end();)
      it = std::none_of(table.begin(), table.end(), [&](const MountEntry& m) { return key(m) == *it; })
               ? taken_off_.erase(it)
               : std::next(it);
    reconcile(dirs, table, true);
  }
  if (took && remark_) remark_();
}

}  // namespace vorn::shield
