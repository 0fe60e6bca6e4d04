#pragma once
// The protected files that carry a mark of their own, by device and inode,
// with the protected path each was marked under. A write through any other
// name of such a file (a hard link made outside the site) is judged as a
// write of that path. Each walk of the tree notes what it finds; what a
// whole walk no longer found is forgotten.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_handles.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

class CMarkedFiles {
 public:
  // Whether the inode is known under that path already (its marks stand).
  bool known(const Inode& inode, const std::string& path) {
    vorn::Lock lock(mutex_);
    auto it = files_.find(inode);
    if (it == files_.end() || it->second.path != path) return false;
    it->second.pass = pass_;
    return true;
  }
  void note(const Inode& inode, std::string path) {
    vorn::Lock lock(mutex_);
    files_[inode] = Entry{std::move(path), pass_};
  }
  void forget(const Inode& inode) {
    vorn::Lock lock(mutex_);
    files_.erase(inode);
  }
  std::optional<std::string> path_of(const Inode& inode) {
    vorn::Lock lock(mutex_);
    auto it = files_.find(inode);
    if (it == files_.end()) return std::nullopt;
    return it->second.path;
  }
  // A walk of the whole tree begins; ending it forgets what it did not note.
  void begin_walk() {
    vorn::Lock lock(mutex_);
    ++pass_;
  }
  // What the walk no longer found, to have its marks taken off.
  std::vector<std::pair<Inode, std::string>> end_walk() {
    std::vector<std::pair<Inode, std::string>> gone;
    vorn::Lock lock(mutex_);
    for (auto it = files_.begin(); it != files_.end();) {
      if (it->second.pass == pass_) {
        ++it;
        continue;
      }
      gone.emplace_back(it->first, std::move(it->second.path));
      it = files_.erase(it);
    }
    return gone;
  }
  std::size_t size() {
    vorn::Lock lock(mutex_);
    return files_.size();
  }

 private:
  struct Entry {
    std::string path;
    std::uint64_t pass = 0;
  };
  struct Hash {
    std::size_t operator()(const Inode& i) const noexcept {
      return std::hash<std::uint64_t>{}(i.second * 31 + i.first);
    }
  };
  vorn::Mutex mutex_;
  std::uint64_t pass_ VORN_GUARDED_BY(mutex_) = 0;
  std::unordered_map<Inode, Entry, Hash> files_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::shield
