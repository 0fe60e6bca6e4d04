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
#include <future>
#include <map>
#include <set>

#include "driver/port_codec.h"
#include "products_own.h"
#include "thread_guard.h"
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

constexpr const char* kNotOnTopText = "another mount now lies over it";
// Foreign mounts taken off over one at most, before it is left to the sweep.
constexpr int kMostPeeled = 64;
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

// Runs jobs on a thread of its own that entered the guarded mount namespace
// (with a file-system view of its own, which setns asks for), so that a
// mount point means what it means there, without a process per mount.
class CNamespaceThread {
 public:
  explicit CNamespaceThread(int pid) : pid_(pid) {
    if (pid_ > 0) thread_ = std::thread([this] { run_guarded("mount namespace thread", [this] { run(); }); });
  }
  ~CNamespaceThread() {
    {
      vorn::Lock lock(mutex_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  // The job's answer, or why it could not run there.
  std::string run(const std::function<std::string()>& job) {
    if (pid_ <= 0) return job();
    std::packaged_task<std::string()> task([&] { return entered_.empty() ? job() : entered_; });
    auto answer = task.get_future();
    {
      vorn::Lock lock(mutex_);
      if (stopping_) return "the guard stops";
      jobs_.push_back(std::move(task));
      cv_.notify_one();
    }
    return answer.get();
  }

 private:
  void run() {
    const std::string ns = "/proc/" + std::to_string(pid_) + "/ns/mnt";
    const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      entered_ = std::string("its mount namespace is gone: ") + std::strerror(errno);
    else if (::unshare(CLONE_FS) != 0 || ::setns(fd, CLONE_NEWNS) != 0)
      entered_ = std::string("its mount namespace cannot be entered: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    for (;;) {
      std::packaged_task<std::string()> job;
      {
        vorn::Lock lock(mutex_);
        cv_.wait(mutex_, [&]() VORN_NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !jobs_.empty(); });
        // A caller waits for each job queued: they run even while stopping.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const int pid_;
  std::string entered_;  // why the namespace could not be entered (set before any job runs)
  // Guards the jobs handed to the thread and the stop.
  vorn::Mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::packaged_task<std::string()>> jobs_ VORN_GUARDED_BY(mutex_);
  bool stopping_ VORN_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

CMountGuard::CMountGuard(CFilterDriver& driver, Logger log, std::function<void()> remark, Options options)
    : driver_(driver), log_(std::move(log)), remark_(std::move(remark)), options_(options) {}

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
  in_namespace_ = std::make_unique<CNamespaceThread>(options_.pid);
  {
    vorn::Lock lock(mutex_);
    stopping_ = false;
    const auto table = watch_->table();
    unique_ids_ = !table.empty() && table.front().unique_id != 0;
    for (const auto& m : table) {
      accepted_.insert(key(m));
      newest_told_ = std::max(newest_told_, key(m));
    }
    for (int i = 0; i < kAskers; ++i)
      askers_.emplace_back([this] { run_guarded("mount asker", [this] { ask_loop(); }); });
  }
  log_(std::string("Mounts over the protected directories are watched (") +
       (watch_->kernel_events() ? "the kernel's mount events" : "the mount table") + ").");
  return true;
}

void CMountGuard::stop() {
  if (watch_) watch_->stop();
  std::vector<std::thread> askers;
  {
    vorn::Lock lock(mutex_);
    stopping_ = true;
    askers.swap(askers_);
    questions_.clear();
    cv_.notify_all();
  }
  for (auto& t : askers) t.join();
  watch_.reset();
  in_namespace_.reset();
}

std::vector<std::string> CMountGuard::protected_dirs() const {
  std::vector<std::string> out;
  for (int list : {1, 2}) {
    auto rules = driver_.core().active_rules(u"", list);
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

std::string CMountGuard::take_off(const MountEntry& mount, const std::function<bool(std::uint64_t)>* peel,
                                  std::vector<std::uint64_t>& detached) {
  const bool unique = mount.unique_id != 0;
  const unsigned want = unique ? kStatxMntIdUnique : STATX_MNT_ID;
  const std::uint64_t target = unique ? mount.unique_id : mount.id;
  // In the namespace, where the mount point means what it means there; only
  // the mount that its mount point shows can be named to the kernel.
  return in_namespace_->run([&]() -> std::string {
    // Once the mount is off, a foreign one that came over it meanwhile may
    // have moved down into its place (the kernel keeps an overmount): it
    // goes too.
    bool gone = false;
    for (int peeled = 0; peeled <= kMostPeeled; ++peeled) {
      const int fd = ::open(mount.mount_point.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return gone ? "" : std::strerror(errno);
      struct statx st {};
      if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, want, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return gone ? "" : std::strerror(e);
      }
      const std::uint64_t top = st.stx_mnt_id;
      const bool root_here =
          (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
      if (!(st.stx_mask & want) || ((gone || top != target) && (!peel || !root_here || !(*peel)(top)))) {
        ::close(fd);
        return gone ? "" : kNotOnTopText;
      }
      // Through the descriptor: the mount looked at, even if another was
      // attached over it since. Detached at once even while files under it
      // are open (the web server's).
      char self[64];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      int rc = ::umount2(self, MNT_DETACH);
      // No /proc here: by its path, whatever is on top now.
      if (rc != 0 && errno == ENOENT) rc = ::umount2(mount.mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
      const int e = errno;
      ::close(fd);
      if (rc != 0) return gone ? "" : std::strerror(e);
      detached.push_back(top);
      if (top == target) {
        gone = true;
        if (!peel) return "";
      }
    }
    return gone ? "" : kNotOnTopText;
  });
}

bool CMountGuard::at_once_locked() const {
  return driver_.core().client_present(1) && !driver_.core().switches().client1_lets_mounts;
}

void CMountGuard::on_changes(const std::vector<MountChange>& changes, const std::vector<MountEntry>& table) {
  const std::vector<std::string> dirs = protected_dirs();
  bool changed_here = false;
  std::vector<Question> take_now;
  {
    vorn::Lock lock(mutex_);
    for (const auto& m : table) newest_told_ = std::max(newest_told_, key(m));
    const bool at_once = at_once_locked();
    // Detaches first: an id the kernel gave again belongs to the new mount.
    std::vector<const MountChange*> order;
    for (const auto& c : changes)
      if (!c.attached) order.push_back(&c);
    for (const auto& c : changes)
      if (c.attached) order.push_back(&c);
    for (const MountChange* change : order) {
      const MountChange& c = *change;
      const MountEntry& m = c.mount;
      // Taken off over another before its own attach was read: gone, nothing to judge.
      if (c.attached && m.unique_id && taken_off_.count(key(m))) continue;
      // Taken off here (by this process): no news.
      if (!c.attached && taken_off_.erase(key(m))) {
        refused_.erase(key(m));
        asking_.erase(key(m));
        continue;
      }
      std::vector<std::string> covered;
      for (const auto& d : dirs)
        if (path_at_or_under(d, m.mount_point) || path_at_or_under(m.mount_point, d)) covered.push_back(d);
      // The product's own processes and what they start are not asked about, as on Windows.
      if (c.pid > 0 && is_products_own(driver_.core(), c.pid)) {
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
        taking_.erase(key(m));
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
      if (c.attached && at_once) {
        taking_.insert(key(m));
        take_now.push_back({true, c.pid, m, source, true});
        continue;
      }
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
    reconcile(dirs, table, false, at_once ? &take_now : nullptr);
  }
  if (changed_here && remark_) remark_();
  if (!take_now.empty()) take_off_at_once(std::move(take_now));
  // A refused mount left under another may be free now.
  bool refused_left;
  {
    vorn::Lock lock(mutex_);
    refused_left = !refused_.empty();
  }
  if (refused_left) sweep();
}

void CMountGuard::reconcile(const std::vector<std::string>& dirs, const std::vector<MountEntry>& table,
                            bool fresh, std::vector<Question>* take_now) {
  // A mount over the protected directories that nothing here has judged: the
  // kernel gave the id of one taken off to a new mount identical to it, so
  // the table showed no change. It is asked about as an attach.
  // The newest first: the ones on top are asked, and can be taken off, first.
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    const MountEntry& m = *it;
    // A table read before a take-off here may still show the mount taken off.
    const bool again = fresh && taken_off_.count(key(m));
    const bool known = !again && (taken_off_.count(key(m)) || accepted_.count(key(m)) ||
                                  asking_.count(key(m)) || refused_.count(key(m)) || taking_.count(key(m)));
    if (known) continue;
    bool covers = false;
    for (const auto& d : dirs)
      covers = covers || path_at_or_under(d, m.mount_point) || path_at_or_under(m.mount_point, d);
    if (!covers) {
      accepted_.insert(key(m));
      continue;
    }
    if (!take_now && questions_.size() >= kMaxQuestions) continue;
    taken_off_.erase(key(m));
    const std::string source = mounts::mount_source_text(m, table);
    log_("A mount was attached where protected directories lie: [mount point]=" + m.mount_point +
         " [source]=" + source + " [type]=" + m.fs_type +
         " [process]=unknown [protected]=" + bracketed(dirs));
    if (take_now) {
      taking_.insert(key(m));
      take_now->push_back({true, 0, m, source, true});
      continue;
    }
    asking_.insert(key(m));
    questions_.push_back({true, 0, m, source});
    cv_.notify_one();
  }
}

void CMountGuard::ask_loop() {
  for (;;) {
    Question q;
    bool quiet = false, forget = false, look = false;
    {
      vorn::Lock lock(mutex_);
      // While mounts were taken off lately, their ids are looked at now and
      // then: one given again to a new mount raises no change of the table.
      quiet = !cv_.wait_for(mutex_, std::chrono::milliseconds(500), [&]() VORN_NO_THREAD_SAFETY_ANALYSIS {
        return stopping_ || !questions_.empty();
      });
      if (stopping_) return;
      if (quiet) {
        // With unique ids none is given again: what was taken off is only
        // forgotten once gone (one taken off before it was seen never is told gone).
        forget = unique_ids_ && !taken_off_.empty() && watch_;
        if (!forget) look = (!unique_ids_ && !taken_off_.empty()) || !refused_.empty();
      } else {
        q = std::move(questions_.front());
        questions_.pop_front();
      }
    }
    if (quiet) {
      if (forget) {
        // The table is read without the lock.
        std::set<std::uint64_t> standing;
        for (const auto& m : watch_->table()) standing.insert(key(m));
        vorn::Lock lock(mutex_);
        for (auto it = taken_off_.begin(); it != taken_off_.end();)
          it = standing.count(*it) ? std::next(it) : taken_off_.erase(it);
        look = (!unique_ids_ && !taken_off_.empty()) || !refused_.empty();
      }
      if (look) sweep();
      continue;
    }
    EventMessage e;
    e.header.event_code = DRV_EVT_MOUNT_POINT_DELETE;
    e.header.process_id = static_cast<std::uint64_t>(std::max(q.pid, 0));
    e.header.is_directory = 1;
    e.name1 = mount_text16(q.mount.mount_point);
    e.name2 = mount_text16(q.source);
    answer(q, driver_.core().ask_user_mode(1, e).verdict);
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
    vorn::Lock lock(mutex_);
    if (q.at_once) {
      // Still standing under another, to be taken off by the sweep: let, it stays.
      if (refused || verdict == PORT_VERDICT_UNDECIDED) return;
      if (!refused_.erase(key(m))) {
        log_("The mount at " + m.mount_point + " was taken off before client 1 let it.");
        return;
      }
      accepted_.insert(key(m));
    } else {
      // Gone meanwhile (its detach was seen): nothing to do.
      if (!asking_.erase(key(m))) return;
      if (refused) {
        refused_.insert(key(m));
      } else {
        accepted_.insert(key(m));
      }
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
    vorn::Lock lock(mutex_);
    if (sweeping_) {
      sweep_again_ = true;
      return;
    }
    sweeping_ = true;
  }
  for (;;) {
    sweep_pass();
    vorn::Lock lock(mutex_);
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
      vorn::Lock lock(mutex_);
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
        vorn::Lock lock(mutex_);
        if (accepted_.count(key(*c->second)) && said_.insert({key(m), kNotOnTopText}).second)
          log_("The mount at " + m.mount_point + " could not be taken off (" + kNotOnTopText +
               "): host A keeps refusing the pages under it; tried again at the next mount change.");
        continue;
      }
      std::vector<std::uint64_t> detached;
      const std::string why = take_off(m, nullptr, detached);
      vorn::Lock lock(mutex_);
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
  std::vector<Question> take_now;
  {
    const auto dirs = protected_dirs();
    const auto table = mounts::read_mount_table(options_.pid);
    vorn::Lock lock(mutex_);
    // What was taken off, or refused, and is gone is done with.
    std::set<std::uint64_t> standing;
    for (const auto& m : table) standing.insert(key(m));
    for (auto* done : {&taken_off_, &refused_})
      for (auto it = done->begin(); it != done->end();)
        it = standing.count(*it) ? std::next(it) : done->erase(it);
    // A mount newer than any the watch has told (unique ids grow) is the
    // watch's to tell, with the process that made it: asked about once, then.
    std::vector<MountEntry> seen;
    for (const auto& m : table)
      if (!unique_ids_ || key(m) <= newest_told_) seen.push_back(m);
    reconcile(dirs, seen, true, at_once_locked() ? &take_now : nullptr);
  }
  if (took && remark_) remark_();
  if (!take_now.empty()) take_off_at_once(std::move(take_now));
}

void CMountGuard::take_off_at_once(std::vector<Question> mounts) {
  // The newest first: it lies over those before it.
  std::sort(mounts.begin(), mounts.end(),
            [](const Question& a, const Question& b) { return key(a.mount) > key(b.mount); });
  // A mount over it goes too unless it stands with consent (the product's
  // own among them), as known when it is looked at.
  const std::function<bool(std::uint64_t)> foreign = [this](std::uint64_t top) {
    vorn::Lock lock(mutex_);
    return !accepted_.count(top);
  };
  bool took = false, left = false;
  for (Question& q : mounts) {
    std::vector<std::uint64_t> detached;
    const std::string why = take_off(q.mount, &foreign, detached);
    const bool gone = why.empty();
    vorn::Lock lock(mutex_);
    taking_.erase(key(q.mount));
    for (const std::uint64_t k : detached) {
      taken_off_.insert(k);
      refused_.erase(k);
      asking_.erase(k);
      taking_.erase(k);
    }
    took = took || !detached.empty();
    if (gone) {
      log_("The mount at " + q.mount.mount_point + " was taken off.");
    } else {
      // Under a mount that stands with consent, or not to be taken off: the sweep tries again and says why.
      refused_.insert(key(q.mount));
      left = true;
    }
    if (questions_.size() >= kMaxQuestions) {
      if (untold_++ % 1000 == 0)
        log_("Mounts taken off beyond " + std::to_string(kMaxQuestions) +
             " questions waiting for client 1 are not asked about: " + std::to_string(untold_) + " so far.");
      continue;
    }
    questions_.push_back(std::move(q));
    cv_.notify_one();
  }
  if (took && remark_) remark_();
  if (left) sweep();
}

}  // namespace vorn::shield
