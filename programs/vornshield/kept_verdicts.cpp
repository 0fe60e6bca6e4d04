#include "kept_verdicts.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vorn::shield {

namespace {
// A file changed this recently is not kept: the kernel's time stamps are
// coarse, and a change within the same tick would leave them as they were.
// A change after that moment gives the file a later change time.
constexpr std::int64_t kSettledNs = 2000000000LL;
// A time stamp lags the clock by up to a tick of the kernel's coarse clock.
constexpr std::int64_t kTickNs = 20000000LL;
// Files whose last write-intent open is known.
constexpr std::size_t kMostWrittenKnown = 65536;
// Writers whose close notice never came (notices lost to an overflow) are
// forgotten past this many.
constexpr std::size_t kMostWriters = 65536;
// Files whose opens the kernel lets be, at most: each costs a drop a call.
constexpr std::size_t kMostQuiet = 65536;
// Files whose reads are kept and writes refused that are swept, at most.
constexpr std::size_t kMostLocked = 65536;
}  // namespace

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

Identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

KeptAnswer CKeptVerdicts::allows(const Inode& inode, const Identity& id, std::uint64_t& generation) {
  vorn::Lock lock(mutex_);
  generation = generation_;
  const Kept* kept = kept_.find(inode);
  if (!kept || kept->id != id) return KeptAnswer::none;
  if (answers_at_once(kept, id)) return KeptAnswer::allow;
  Kept asking = *kept;
  asking.asking = true;
  kept_.put(inode, asking);
  return KeptAnswer::ask;
}

bool CKeptVerdicts::allows_at_once(const Inode& inode, const Identity& id) {
  vorn::Lock lock(mutex_);
  const Kept* kept = kept_.find(inode);
  return answers_at_once(kept, id);
}

CKeptVerdicts::AtOnce CKeptVerdicts::allows_at_once_unwritten(const Inode& inode, const Identity& id,
                                                               bool unwritten) {
  vorn::Lock lock(mutex_);
  const Kept* kept = kept_.find(inode);
  if (!answers_at_once(kept, id)) return AtOnce::no;
  if (unwritten) return AtOnce::no_writers;
  auto it = swept_.find(inode);
  if (it == swept_.end() || !it->second.leased) return AtOnce::unknown_writers;
  // Taken again where it stands, the lease is only changed to what it is,
  // after the kernel's check for writers: an open that holds write access
  // (the opener's own is taken before its event) fails it, and the lease
  // stays as it was. Under the lock: its descriptor stays open meanwhile,
  // and its break is taken only after this.
  if (::fcntl(it->second.lease_fd, F_SETLEASE, F_RDLCK) == 0) return AtOnce::no_writers;
  return errno == EAGAIN ? AtOnce::no : AtOnce::unknown_writers;
}

void CKeptVerdicts::keep(const Inode& inode, const Identity& id, std::uint64_t generation,
                         std::int64_t read_ns, bool every_open, int fd, const std::string& path) {
  // Settled before the event was read: any change since has a later time.
  const std::int64_t settled = read_ns - kSettledNs;
  const bool recent = id.ctime_ns >= settled || id.mtime_ns >= settled;
  std::function<void()> hook;
  {
    vorn::Lock lock(mutex_);
    if (generation != generation_ || writers_.count(inode)) return;
    if (recent) {
      // Changed lately: kept only as host A put it back, unchanged since.
      const Kept* kept = kept_.find(inode);
      if (!kept || !kept->restored || kept->id != id) return;
    }
    kept_.put(inode, Kept{id});
    if (path.empty()) return;
    if (!every_open) {
      sweep_locked(inode, id, path, fd);
    } else if (fd >= 0) {
      let_be(inode, id, fd, path);
    }
    if (swept_.count(inode)) hook = writer_hook_;
  }
  if (hook) hook();
}

std::vector<CKeptVerdicts::SweptFile> CKeptVerdicts::swept_after(const std::optional<Inode>& after,
                                                                 std::size_t most) {
  vorn::Lock lock(mutex_);
  std::vector<SweptFile> out;
  out.reserve(std::min(most, looked_.size()));
  for (auto it = after ? looked_.upper_bound(*after) : looked_.begin();
       it != looked_.end() && out.size() < most;) {
    const Inode inode = *it++;
    auto s = swept_.find(inode);
    if (s == swept_.end()) continue;
    out.push_back({inode, s->second.path, s->second.id, s->second.let_be});
    // Leased now, it is looked at once more: a change made before the
    // lease (its writer gone since) shows in its times.
    relet(inode, s->second);
  }
  return out;
}

std::size_t CKeptVerdicts::swept() {
  vorn::Lock lock(mutex_);
  return swept_.size();
}

std::size_t CKeptVerdicts::unleased() {
  vorn::Lock lock(mutex_);
  return looked_.size();
}

std::size_t CKeptVerdicts::leased() {
  vorn::Lock lock(mutex_);
  return leased_;
}

void CKeptVerdicts::lease_breaks_to(int signal, int tid, std::size_t most) {
  vorn::Lock lock(mutex_);
  lease_signal_ = signal;
  lease_tid_ = tid;
  most_leases_ = most;
}

void CKeptVerdicts::lease(Swept& s, const Inode& inode, int fd) {
  if (s.lease_fd >= 0 || fd < 0 || lease_tid_ == 0 || lease_fds_.size() >= most_leases_) return;
  // A descriptor of its own: the event's goes once the open is answered.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  if (::fcntl(own, F_SETSIG, lease_signal_) != 0) {
    ::close(own);
    return;
  }
  s.lease_fd = own;
  lease_fds_[own] = inode;
  relet(inode, s);
}

bool CKeptVerdicts::relet(const Inode& inode, Swept& s) {
  if (s.leased) return true;
  if (s.lease_fd < 0) return false;
  if (::fcntl(s.lease_fd, F_SETLEASE, F_RDLCK) != 0) {
    // EAGAIN: a process holds it open to write now. Anything else: no lease
    // can be had on this file (its file system has none): swept as it is.
    if (errno != EAGAIN) {
      ::close(s.lease_fd);
      lease_fds_.erase(s.lease_fd);
      s.lease_fd = -1;
    }
    return false;
  }
  // The lease's signal goes to the process as a whole until it is sent to
  // the thread that takes it (the signal's handler passes it on either way).
  f_owner_ex owner{F_OWNER_TID, lease_tid_};
  ::fcntl(s.lease_fd, F_SETOWN_EX, &owner);
  s.leased = true;
  ++leased_;
  looked_.erase(inode);
  return true;
}

void CKeptVerdicts::unlease(const Inode& inode, Swept& s) {
  if (!s.leased) return;
  ::fcntl(s.lease_fd, F_SETLEASE, F_UNLCK);
  s.leased = false;
  --leased_;
  looked_.insert(inode);
}

void CKeptVerdicts::drop_lease(const Inode& inode, Swept& s) {
  unlease(inode, s);
  looked_.erase(inode);
  if (s.lease_fd < 0) return;
  lease_fds_.erase(s.lease_fd);
  ::close(s.lease_fd);
  s.lease_fd = -1;
}

void CKeptVerdicts::lease_broken(int fd) {
  std::function<void()> hook;
  {
    vorn::Lock lock(mutex_);
    auto at = lease_fds_.find(fd);
    if (at == lease_fds_.end()) return;
    auto it = swept_.find(at->second);
    if (it == swept_.end() || !it->second.leased) return;
    unlease(it->first, it->second);
    hook = writer_hook_;
  }
  if (hook) hook();
}

void CKeptVerdicts::leases_lost() {
  std::function<void()> hook;
  {
    vorn::Lock lock(mutex_);
    for (auto& [inode, s] : swept_) {
      if (!s.leased || ::fcntl(s.lease_fd, F_GETLEASE) == F_RDLCK) continue;
      unlease(inode, s);
      hook = writer_hook_;
    }
  }
  if (hook) hook();
}

void CKeptVerdicts::end_leases() {
  vorn::Lock lock(mutex_);
  for (auto& [inode, s] : swept_) {
    drop_lease(inode, s);
    looked_.insert(inode);
  }
  lease_tid_ = 0;
}

CKeptVerdicts::Looked CKeptVerdicts::swept_seen(const Inode& inode, const Identity& now) {
  vorn::Lock lock(mutex_);
  Looked looked;
  auto it = swept_.find(inode);
  if (it == swept_.end()) return looked;
  Swept& s = it->second;
  looked.let_be = s.let_be;
  looked.told = s.told == now;
  if (s.id == now) {
    // Untold at the last look, and still as it was then.
    looked.untold = s.untold && !looked.told;
    s.untold = false;
    return looked;
  }
  looked.changed = true;
  ++generation_;
  kept_.erase(inode);
  s.id = now;
  s.untold = false;
  if (s.let_be) hold_again(inode);
  return looked;
}

void CKeptVerdicts::change_untold(const Inode& inode) {
  vorn::Lock lock(mutex_);
  if (auto it = swept_.find(inode); it != swept_.end()) it->second.untold = true;
}

void CKeptVerdicts::change_told(const Inode& inode, const Identity& id) {
  vorn::Lock lock(mutex_);
  if (auto it = swept_.find(inode); it != swept_.end()) it->second.told = id;
}

void CKeptVerdicts::sweep_locked(const Inode& inode, const Identity& id, const std::string& path, int fd) {
  auto it = swept_.find(inode);
  if (it != swept_.end()) {
    // Kept again as it is now, under the path it was judged by.
    if (!it->second.let_be) it->second.path = path;
    return;
  }
  if (swept_.size() - let_be_count_ >= kMostLocked) return;
  Swept& s = swept_[inode];
  s.path = path;
  s.id = id;
  looked_.insert(inode);
  lease(s, inode, fd);
}

void CKeptVerdicts::let_be(const Inode& inode, const Identity& id, int fd, const std::string& path) {
  if (group_fd_ < 0 || let_be_count_ >= kMostQuiet) return;
  // Where leases are taken, a file is let be only with one of its own: past
  // them it would be looked at all the time, while a file whose opens are
  // held costs nothing at rest.
  if (lease_tid_ != 0 && lease_fds_.size() >= most_leases_) return;
  // Its mark ignores opens until the file changes (the kernel then clears
  // the ignore mask, a modify being no open it was told to ignore).
  if (fanotify_mark(group_fd_, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, fd, nullptr) != 0) return;
  // A write that came after the file was looked at and before the mask was
  // set cleared nothing: it shows in the file's times or size now, and the
  // file is held again. One after it clears the mask itself.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || identity_of(st) != id) {
    fanotify_mark(group_fd_, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, fd, nullptr);
    kept_.erase(inode);
    return;
  }
  Swept& s = swept_[inode];
  if (!s.let_be) ++let_be_count_;
  drop_lease(inode, s);
  s = Swept{};
  s.path = path;
  s.id = id;
  s.let_be = true;
  looked_.insert(inode);
  lease(s, inode, fd);
}

void CKeptVerdicts::asked_again(const Inode& inode, const Identity& id, bool allowed, bool keepable) {
  vorn::Lock lock(mutex_);
  const Kept* kept = kept_.find(inode);
  if (!kept || !kept->restored || kept->id != id) return;
  if (!allowed) {
    kept_.erase(inode);
  } else if (keepable) {
    kept_.put(inode, Kept{id, true});
  } else {
    kept_.put(inode, Kept{id});
  }
}

void CKeptVerdicts::swept_moved(const Inode& inode) {
  vorn::Lock lock(mutex_);
  hold_again(inode);
  if (auto it = swept_.find(inode); it != swept_.end()) {
    drop_lease(inode, it->second);
    swept_.erase(it);
  }
}

void CKeptVerdicts::hold_again(const Inode& inode) {
  // A locked file stays swept: its writes are still refused.
  auto it = swept_.find(inode);
  if (it == swept_.end() || !it->second.let_be) return;
  // Reached by its protected path, and only while that path is still the
  // file: one moved away is no longer protected there.
  struct stat st {};
  if (::lstat(it->second.path.c_str(), &st) == 0 && inode_of(st) == inode)
    fanotify_mark(group_fd_, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK | FAN_MARK_DONT_FOLLOW, FAN_OPEN_PERM,
                  AT_FDCWD, it->second.path.c_str());
  drop_lease(inode, it->second);
  swept_.erase(it);
  --let_be_count_;
}

void CKeptVerdicts::hold_all_again() {
  // Host A dropped every verdict (its rules changed): what it keeps again is swept again.
  for (auto it = swept_.begin(); it != swept_.end();) {
    const Inode inode = (it++)->first;
    hold_again(inode);
  }
  for (auto& [inode, s] : swept_) drop_lease(inode, s);
  swept_.clear();
}

std::size_t CKeptVerdicts::quiet() {
  vorn::Lock lock(mutex_);
  return let_be_count_;
}

void CKeptVerdicts::drop_inode(const Inode& inode) {
  const std::int64_t now = realtime_ns();
  vorn::Lock lock(mutex_);
  ++generation_;
  kept_.erase(inode);
  hold_again(inode);
  if (written_.size() >= kMostWrittenKnown) {
    written_.clear();
    written_floor_ns_ = now;
  }
  written_[inode] = now;
}

void CKeptVerdicts::drop_one(const std::optional<Inode>& inode) {
  vorn::Lock lock(mutex_);
  ++generation_;
  if (inode) {
    kept_.erase(*inode);
    hold_again(*inode);
  }
}

void CKeptVerdicts::drop_all() {
  vorn::Lock lock(mutex_);
  ++generation_;
  kept_.clear();
  hold_all_again();
}

std::uint64_t CKeptVerdicts::generation() {
  vorn::Lock lock(mutex_);
  return generation_;
}

void CKeptVerdicts::keep_restored(const Inode& inode, const Identity& id, std::uint64_t generation) {
  // Kept although changed less than the settling time ago: the file was just
  // made whole by host A (its change time then), and no write-intent open or
  // write of it has been seen since, nor is one let through and still open;
  // every later one drops it.
  const std::int64_t placed = id.ctime_ns - kTickNs;
  vorn::Lock lock(mutex_);
  if (generation != generation_ || writers_.count(inode) || placed <= written_floor_ns_) return;
  if (auto it = written_.find(inode); it != written_.end() && it->second >= placed) return;
  kept_.put(inode, Kept{id, true});
}

std::size_t CKeptVerdicts::count() {
  vorn::Lock lock(mutex_);
  return kept_.size();
}

void CKeptVerdicts::writer_opened(const Inode& inode, const std::string& key, const std::string& path,
                                  int pid, const Identity& id) {
  std::function<void()> hook;
  {
    vorn::Lock lock(mutex_);
    if (writer_keys_.size() >= kMostWriters) {
      writer_keys_.clear();
      writers_.clear();
      watched_.clear();
    }
    writer_keys_[key] = inode;
    ++writers_[inode];
    kept_.erase(inode);
    hold_again(inode);
    if (!path.empty() && !watched_.count(inode)) watched_[inode] = Writer{inode, path, pid, id};
    hook = writer_hook_;
  }
  if (hook) hook();
}

void CKeptVerdicts::writer_closed(const std::string& key) {
  vorn::Lock lock(mutex_);
  auto it = writer_keys_.find(key);
  if (it == writer_keys_.end()) return;
  // The kernel merges notices of closes of one file that wait together: one
  // close stands for all of them.
  writers_.erase(it->second);
  watched_.erase(it->second);
  writer_keys_.erase(it);
}

std::vector<CKeptVerdicts::Writer> CKeptVerdicts::open_writers() {
  vorn::Lock lock(mutex_);
  std::vector<Writer> out;
  out.reserve(watched_.size());
  for (const auto& [inode, writer] : watched_) out.push_back(writer);
  return out;
}

bool CKeptVerdicts::writer_seen(const Inode& inode, const Identity& id) {
  vorn::Lock lock(mutex_);
  auto it = watched_.find(inode);
  if (it == watched_.end() || it->second.seen == id) return false;
  it->second.seen = id;
  return true;
}

void CKeptVerdicts::on_writer(std::function<void()> hook) {
  vorn::Lock lock(mutex_);
  writer_hook_ = std::move(hook);
}

bool CKeptVerdicts::writer_open(const Inode& inode) {
  vorn::Lock lock(mutex_);
  return writers_.count(inode) > 0;
}

std::size_t CKeptVerdicts::writers() {
  vorn::Lock lock(mutex_);
  return writer_keys_.size();
}

}  // namespace vorn::shield
