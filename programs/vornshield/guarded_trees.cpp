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

#include "driver/driver_core.h"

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

bool write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Removes a path and everything under it (links are not followed).
void remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      ::closedir(d);
      for (const auto& n : names) remove_tree(path + "/" + n);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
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
    if (c.path != dir && (c.path.size() <= dir.size() || c.path.compare(0, dir.size(), dir) != 0 ||
                          c.path[dir.size()] != '/'))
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
    if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/') continue;
    const auto it = copy.find(path.substr(dir.size() + 1));
    if (it != copy.end() && it->second.kind == Entry::file && it->second.kept) return it->second.bytes;
  }
  return std::nullopt;
}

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
  // What was added (made, or moved in) goes first, then what is missing or
  // differs is made again from the copy, parents before their entries.
  for (auto at = now.begin(); at != now.end(); ++at) {
    const auto& [rel, e] = *at;
    auto want = copy.find(rel);
    if (want != copy.end() && want->second.kind == e.kind) continue;
    remove_tree(join(dir, rel));
    done.push_back("removed " + join(dir, rel));
    // Its entries went with it.
    const std::string prefix = rel + "/";
    while (std::next(at) != now.end() && std::next(at)->first.compare(0, prefix.size(), prefix) == 0) ++at;
  }
  for (const auto& [rel, want] : copy) {
    const std::string path = join(dir, rel);
    struct stat st {};
    const bool there = ::lstat(path.c_str(), &st) == 0;
    auto have = now.find(rel);
    const bool same_kind = there && have != now.end() && have->second.kind == want.kind;
    bool made = false;
    if (want.kind == Entry::dir) {
      if (!same_kind) {
        // The root's parents too, when they went with it.
        if (rel.empty())
          for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
               slash = path.find('/', slash + 1))
            ::mkdir(path.substr(0, slash).c_str(), 0755);
        made = ::mkdir(path.c_str(), want.mode) == 0;
        if (!made) continue;
      }
    } else if (want.kind == Entry::link) {
      if (!same_kind || have->second.bytes != want.bytes) {
        ::unlink(path.c_str());
        made = ::symlink(want.bytes.c_str(), path.c_str()) == 0;
        if (!made) continue;
      }
    } else if (!same_kind || have->second.bytes != want.bytes) {
      if (!want.kept) {
        done.push_back("cannot put back (no copy kept) " + path);
        continue;
      }
      // Written beside it and renamed into place: a reader never sees it half made.
      const std::string next = path + ".vornshield-put-back";
      const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, want.mode);
      const bool ok = fd >= 0 && write_all(fd, want.bytes);
      if (fd >= 0) ::close(fd);
      made = ok && ::rename(next.c_str(), path.c_str()) == 0;
      if (!made) {
        ::unlink(next.c_str());
        done.push_back("cannot put back " + path + ": " + std::strerror(errno));
        continue;
      }
    }
    if (made || (same_kind && (have->second.mode != want.mode || have->second.uid != want.uid ||
                               have->second.gid != want.gid))) {
      if (want.kind != Entry::link) ::chmod(path.c_str(), want.mode);
      (void)!::lchown(path.c_str(), want.uid, want.gid);
      done.push_back((made ? "put back " : "mode and owner put back ") + path);
    }
  }
  return done;
}

namespace {
const std::u16string kMachine = u"\\REGISTRY\\MACHINE\\";

std::string fold(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

std::optional<std::string> registry_key_dir(const std::string& dir, const std::u16string& key) {
  const std::u16string lower = drv::ascii_lower(key);
  if (lower.compare(0, kMachine.size(), drv::ascii_lower(kMachine)) != 0) return std::nullopt;
  std::string at = dir + "/HKLM";
  std::size_t start = kMachine.size();
  while (start < key.size()) {
    std::size_t end = key.find(u'\\', start);
    if (end == std::u16string::npos) end = key.size();
    std::string part;
    for (std::size_t i = start; i < end; ++i) {
      if (key[i] >= 0x80 || key[i] == u'/' || key[i] == 0) return std::nullopt;
      part.push_back(static_cast<char>(key[i]));
    }
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    // Sub-keys lie under "keys", named as created.
    const std::string keys = at + "/keys";
    std::string found;
    if (DIR* d = ::opendir(keys.c_str())) {
      const std::string want = fold(part);
      while (const dirent* e = ::readdir(d))
        if (fold(e->d_name) == want) {
          found = keys + "/" + e->d_name;
          break;
        }
      ::closedir(d);
    }
    struct stat st {};
    if (found.empty() || ::lstat(found.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    at = found;
  }
  return at;
}

std::optional<std::u16string> registry_key_of(const std::string& dir, const std::string& path) {
  const std::string root = dir + "/HKLM";
  if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
    return std::nullopt;
  std::u16string key = u"\\REGISTRY\\MACHINE";
  std::size_t at = root.size();
  // "/keys/<name>" pairs; what follows the last pair is a file in that key.
  while (at < path.size()) {
    const std::size_t keys_end = path.find('/', at + 1);
    const std::string keys =
        path.substr(at + 1, keys_end == std::string::npos ? std::string::npos : keys_end - at - 1);
    if (keys != "keys" || keys_end == std::string::npos) break;
    const std::size_t name_end = path.find('/', keys_end + 1);
    const std::string name = path.substr(
        keys_end + 1, name_end == std::string::npos ? std::string::npos : name_end - keys_end - 1);
    if (name.empty()) break;
    key += u'\\';
    for (unsigned char c : name) key.push_back(static_cast<char16_t>(c));
    if (name_end == std::string::npos) break;
    at = name_end;
  }
  return key;
}

}  // namespace vorn::shield
