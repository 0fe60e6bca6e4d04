#include "kept_verdicts.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <time.h>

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
  if (!kept->restored || kept->asking || group_fd_ < 0) return KeptAnswer::allow;
  Kept asking = *kept;
  asking.asking = true;
  kept_.put(inode, asking);
  return KeptAnswer::ask;
}

bool CKeptVerdicts::allows_at_once(const Inode& inode, const Identity& id) {
  vorn::Lock lock(mutex_);
  const Kept* kept = kept_.find(inode);
  return kept && kept->id == id && (!kept->restored || kept->asking || group_fd_ < 0);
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
      sweep_locked(inode, id, path);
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
  out.reserve(std::min(most, swept_.size()));
  for (auto it = after ? swept_.upper_bound(*after) : swept_.begin(); it != swept_.end() && out.size() < most;
       ++it)
    out.push_back({it->first, it->second.path, it->second.id, it->second.let_be});
  return out;
}

std::size_t CKeptVerdicts::swept() {
  vorn::Lock lock(mutex_);
  return swept_.size();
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

void CKeptVerdicts::sweep_locked(const Inode& inode, const Identity& id, const std::string& path) {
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
}

void CKeptVerdicts::let_be(const Inode& inode, const Identity& id, int fd, const std::string& path) {
  if (group_fd_ < 0 || let_be_count_ >= kMostQuiet) return;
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
  s = Swept{};
  s.path = path;
  s.id = id;
  s.let_be = true;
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
  swept_.erase(inode);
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
  swept_.erase(it);
  --let_be_count_;
}

void CKeptVerdicts::hold_all_again() {
  // Host A dropped every verdict (its rules changed): what it keeps again is swept again.
  for (auto it = swept_.begin(); it != swept_.end();) {
    const Inode inode = (it++)->first;
    hold_again(inode);
  }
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
