#include "guarded_trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "vorn/unique_fd.h"
#include "vorn/write_all.h"

namespace vorn::shield {

namespace {

bool read_all(int fd, std::string& out, std::size_t limit) {
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
  }
}

// The writers' lock of a tree, waited for a short time only: a writer that
// keeps it must not keep the tree from being put back.
class TreeLock {
 public:
  explicit TreeLock(const std::string& file) {
    if (file.empty()) return;
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TreeLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

 private:
  int fd_ = -1;
};

std::string join(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + "/" + rel;
}

}  // namespace

CGuardedTrees::Copy CGuardedTrees::take(const GuardedRoot& root, std::size_t& budget, const std::string& from,
                                        bool whole) {
  Copy copy;
  std::vector<std::string> pending{from};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string path = join(root.dir, rel);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    Entry e;
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    if (S_ISDIR(st.st_mode)) {
      e.kind = Entry::dir;
      if (DIR* d = whole ? ::opendir(path.c_str()) : nullptr) {
        while (const dirent* de = ::readdir(d))
          if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
            pending.push_back(rel.empty() ? de->d_name : rel + "/" + de->d_name);
        ::closedir(d);
      }
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = Entry::link;
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n < 0) continue;
      e.bytes.assign(target, static_cast<std::size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
      e.kind = Entry::file;
      const auto size = static_cast<std::size_t>(st.st_size);
      e.kept = size <= max_file_ && size <= budget;
      if (e.kept) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        e.kept = fd >= 0 && read_all(fd, e.bytes, std::min(max_file_, budget));
        if (fd >= 0) ::close(fd);
        if (e.kept) budget -= e.bytes.size();
      }
      if (!e.kept) {
        e.bytes.clear();
        log_("Guarded file too large to keep a copy of (it cannot be put back): " + path);
      }
    } else {
      continue;  // devices, sockets, FIFOs: not kept
    }
    copy.emplace(rel, std::move(e));
  }
  return copy;
}

void CGuardedTrees::set_roots(const std::vector<GuardedRoot>& roots) {
  vorn::Lock lock(mutex_);
  if (roots == roots_) return;
  std::map<std::string, Copy> copies;
  std::size_t budget = max_bytes_;
  for (const auto& root : roots) {
    auto it = copies_.find(root.dir);
    if (it != copies_.end()) {
      copies.emplace(root.dir, std::move(it->second));
      continue;
    }
    TreeLock held(root.lock_file);
    copies.emplace(root.dir, take(root, budget));
  }
  roots_ = roots;
  copies_ = std::move(copies);
}

std::optional<std::string> CGuardedTrees::root_of(const std::string& path) {
  vorn::Lock lock(mutex_);
  for (const auto& root : roots_)
    if (path == root.dir || (path.size() > root.dir.size() &&
                             path.compare(0, root.dir.size(), root.dir) == 0 && path[root.dir.size()] == '/'))
      return root.dir;
  return std::nullopt;
}

std::size_t CGuardedTrees::budget_left() const {
  std::size_t budget = max_bytes_;
  for (const auto& [dir, copy] : copies_)
    for (const auto& [rel, e] : copy)
      if (e.kind == Entry::file) budget -= std::min(budget, e.bytes.size());
  return budget;
}

void CGuardedTrees::take_in(const std::string& dir, const std::vector<Taken>& changed) {
  vorn::Lock lock(mutex_);
  auto root = std::find_if(roots_.begin(), roots_.end(), [&](const GuardedRoot& r) { return r.dir == dir; });
  if (root == roots_.end()) return;
  Copy& copy = copies_[dir];
  // Drops an entry and what lies under it ("" the whole copy).
  auto erase_under = [&](const std::string& rel) {
    if (rel.empty()) return copy.clear();
    copy.erase(rel);
    const std::string prefix = rel + "/";
    auto it = copy.lower_bound(prefix);
    while (it != copy.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = copy.erase(it);
  };
  TreeLock held(root->lock_file);
  for (const Taken& c : changed) {
    if (c.path != dir &&
        (c.path.size() <= dir.size() || c.path.compare(0, dir.size(), dir) != 0 || c.path[dir.size()] != '/'))
      continue;
    const std::string rel = c.path == dir ? "" : c.path.substr(dir.size() + 1);
    // Removed by the client: whatever is there now was made since, and is
    // told by a change of its own.
    if (c.removed) {
      erase_under(rel);
      continue;
    }
    // Gone after a change of another kind: someone removed it since, which
    // its own change tells.
    struct stat st {};
    if (::lstat(c.path.c_str(), &st) != 0) continue;
    const auto had = copy.find(rel);
    std::size_t budget;
    if (had != copy.end() && had->second.kind == Entry::dir && S_ISDIR(st.st_mode)) {
      // A directory the copy knows: its own entry; what lies under it is told
      // by changes of its own.
      copy.erase(had);
      budget = budget_left();
      copy.merge(take(*root, budget, rel, false));
    } else {
      erase_under(rel);
      budget = budget_left();
      copy.merge(take(*root, budget, rel));
    }
    // Its parents, when the copy lacks them (made just before by the client).
    for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      if (!copy.count(rel.substr(0, slash))) copy.merge(take(*root, budget, rel.substr(0, slash), false));
    if (!rel.empty() && !copy.count("")) copy.merge(take(*root, budget, "", false));
  }
}

std::optional<std::string> CGuardedTrees::kept_bytes(const std::string& path) {
  vorn::Lock lock(mutex_);
  for (const auto& [dir, copy] : copies_) {
    if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/')
      continue;
    const auto it = copy.find(path.substr(dir.size() + 1));
    if (it != copy.end() && it->second.kind == Entry::file && it->second.kept) return it->second.bytes;
  }
  return std::nullopt;
}

namespace {
constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The directory rel names under root, reached one entry at a time without
// following a link: an entry swapped for a link to elsewhere is refused,
// never followed out of the tree.
UniqueFd open_dir_at(int root_fd, const std::string& rel) {
  UniqueFd at(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  while (at.get() >= 0 && start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    at.reset(::openat(at.get(), part.c_str(), kDirOpen));
  }
  return at;
}

// Removes an entry of a directory and everything under it, links not followed.
void remove_at(int dir_fd, const char* name) {
  if (::unlinkat(dir_fd, name, 0) == 0 || errno != EISDIR) return;
  UniqueFd sub(::openat(dir_fd, name, kDirOpen));
  if (sub.get() >= 0) {
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::fcntl(sub.get(), F_DUPFD_CLOEXEC, 0))) {
      while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      ::closedir(d);
    }
    for (const auto& n : names) remove_at(sub.get(), n.c_str());
  }
  ::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// The parent's part of a relative path ("" at the root) and the entry's name.
std::pair<std::string, std::string> split(const std::string& rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}
}  // namespace

std::vector<std::string> CGuardedTrees::put_back(const std::string& dir) {
  std::vector<std::string> done;
  vorn::Lock lock(mutex_);
  auto root = std::find_if(roots_.begin(), roots_.end(), [&](const GuardedRoot& r) { return r.dir == dir; });
  auto it = copies_.find(dir);
  if (root == roots_.end() || it == copies_.end()) return done;
  const Copy& copy = it->second;
  TreeLock held(root->lock_file);
  std::size_t unlimited = static_cast<std::size_t>(-1);
  const Copy now = take(*root, unlimited);
  // The root itself as the copy has it: made again with its parents when it
  // went, a link put there in its place taken away first.
  UniqueFd root_fd(::open(dir.c_str(), kDirOpen));
  bool root_made = false;
  if (root_fd.get() < 0) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
      ::unlink(dir.c_str());
      done.push_back("removed " + dir);
    }
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
      ::mkdir(dir.substr(0, slash).c_str(), 0755);
    const auto want = copy.find("");
    root_made = ::mkdir(dir.c_str(), want != copy.end() ? want->second.mode : 0755) == 0;
    root_fd = UniqueFd(::open(dir.c_str(), kDirOpen));
    if (root_fd.get() < 0) {
      done.push_back("cannot put back " + dir + ": " + std::strerror(errno));
      return done;
    }
  }
  // What was added (made, or moved in) goes first, then what is missing or
  // differs is made again from the copy, parents before their entries.
  for (auto at = now.begin(); at != now.end(); ++at) {
    const auto& [rel, e] = *at;
    if (rel.empty()) continue;
    auto want = copy.find(rel);
    if (want != copy.end() && want->second.kind == e.kind) continue;
    const auto [parent, name] = split(rel);
    UniqueFd parent_fd = open_dir_at(root_fd.get(), parent);
    if (parent_fd.get() >= 0) remove_at(parent_fd.get(), name.c_str());
    done.push_back("removed " + join(dir, rel));
    // Its entries went with it.
    const std::string prefix = rel + "/";
    while (std::next(at) != now.end() && std::next(at)->first.compare(0, prefix.size(), prefix) == 0) ++at;
  }
  if (between_passes_) between_passes_();
  for (const auto& [rel, want] : copy) {
    const std::string path = join(dir, rel);
    const auto [parent, name] = split(rel);
    UniqueFd parent_fd = rel.empty() ? UniqueFd() : open_dir_at(root_fd.get(), parent);
    if (!rel.empty() && parent_fd.get() < 0) {
      done.push_back("cannot put back " + path + ": its directory is not the tree's own");
      continue;
    }
    struct stat st {};
    const bool there = rel.empty() || ::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    auto have = now.find(rel);
    const bool same_kind = there && have != now.end() && have->second.kind == want.kind;
    bool made = rel.empty() && root_made;
    if (want.kind == Entry::dir) {
      if (!same_kind && !rel.empty()) {
        made = ::mkdirat(parent_fd.get(), name.c_str(), want.mode) == 0;
        if (!made) continue;
      }
    } else if (want.kind == Entry::link) {
      if (!same_kind || have->second.bytes != want.bytes) {
        ::unlinkat(parent_fd.get(), name.c_str(), 0);
        made = ::symlinkat(want.bytes.c_str(), parent_fd.get(), name.c_str()) == 0;
        if (!made) continue;
      }
    } else if (!same_kind || have->second.bytes != want.bytes) {
      if (!want.kept) {
        done.push_back("cannot put back (no copy kept) " + path);
        continue;
      }
      // Written beside it and renamed into place: a reader never sees it half made.
      const std::string next = name + ".vornshield-put-back";
      ::unlinkat(parent_fd.get(), next.c_str(), 0);
      UniqueFd fd(::openat(parent_fd.get(), next.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, want.mode));
      const bool ok = fd.get() >= 0 && vorn::write_all(fd.get(), want.bytes.data(), want.bytes.size());
      made = ok && ::renameat(parent_fd.get(), next.c_str(), parent_fd.get(), name.c_str()) == 0;
      if (!made) {
        const int err = errno;
        ::unlinkat(parent_fd.get(), next.c_str(), 0);
        done.push_back("cannot put back " + path + ": " + std::strerror(err));
        continue;
      }
    }
    if (made || (same_kind && (have->second.mode != want.mode || have->second.uid != want.uid ||
                               have->second.gid != want.gid))) {
      if (want.kind == Entry::link) {
        (void)!::fchownat(parent_fd.get(), name.c_str(), want.uid, want.gid, AT_SYMLINK_NOFOLLOW);
      } else {
        // The entry itself, opened without following a link.
        UniqueFd entry = rel.empty() ? UniqueFd(::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0))
                                     : UniqueFd(::openat(parent_fd.get(), name.c_str(),
                                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (entry.get() >= 0) {
          (void)!::fchown(entry.get(), want.uid, want.gid);
          ::fchmod(entry.get(), want.mode);
        }
      }
      done.push_back((made ? "put back " : "mode and owner put back ") + path);
    }
  }
  return done;
}

}  // namespace vorn::shield
