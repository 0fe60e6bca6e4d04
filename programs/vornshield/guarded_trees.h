#pragma once
// Copies of the trees no process but a client may change (rule list 3, the
// product's registry keys): fanotify refuses their write-type opens as they
// happen, but a rename, a removal or a new entry can only be seen
// afterwards, and is put back from the copy. A client's own change is taken
// into the copy.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn/thread_annotations.h"

namespace vorn::shield {

struct GuardedRoot {
  std::string dir;
  // Held (flock) while the tree is copied or put back: the lock its own
  // writers take. Empty: none.
  std::string lock_file;
  bool operator==(const GuardedRoot&) const = default;
};

class CGuardedTrees {
 public:
  using Logger = std::function<void(const std::string&)>;
  // Files larger than max_file, or past max_bytes in all, are not kept: such
  // a file removed is not made again (and said so).
  explicit CGuardedTrees(Logger log, std::size_t max_file = 1 << 20, std::size_t max_bytes = 16 << 20)
      : log_(std::move(log)), max_file_(max_file), max_bytes_(max_bytes) {}

  // The roots to keep: copies of new roots are taken, those of roots gone dropped.
  void set_roots(const std::vector<GuardedRoot>& roots);
  // The root a path lies under (the root itself included); nullopt: none.
  std::optional<std::string> root_of(const std::string& path);
  // A path a client changed, and whether the change removed it (or moved it away).
  struct Taken {
    std::string path;
    bool removed = false;
  };
  // Takes what a client changed into a root's copy, and nothing else: a path
  // the change removed is dropped, one it made or changed is read anew (a
  // directory new to the copy with what lies under it) while it is there. A
  // stranger's change made meanwhile (elsewhere, or to the path the client
  // changed) stays out of the copy, to be put back.
  void take_in(const std::string& root, const std::vector<Taken>& changed);
  // Brings a root back to its copy; what it changed, one line each.
  std::vector<std::string> put_back(const std::string& root);
  // The bytes the copy keeps of a file; nullopt when it keeps none.
  std::optional<std::string> kept_bytes(const std::string& path);
  // Tests: called by put_back between taking away what was added and making
  // again what is missing (a stranger's change in that moment).
  void set_between_passes(std::function<void()> hook) { between_passes_ = std::move(hook); }

  // One entry of a copy, by its path relative to the root ("" the root).
  struct Entry {
    enum Kind { dir, file, link } kind = file;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0, gid = 0;
    std::string bytes;  // a file's content, a link's target
    bool kept = true;   // a file too large to keep
  };
  using Copy = std::map<std::string, Entry>;

 private:
  // The entries under a root from `from` down ("" the root); with whole
  // false, that entry alone.
  Copy take(const GuardedRoot& root, std::size_t& budget, const std::string& from = "", bool whole = true);
  // What the copies may still take in all.
  std::size_t budget_left() const VORN_REQUIRES(mutex_);

  Logger log_;
  const std::size_t max_file_, max_bytes_;
  std::function<void()> between_passes_;
  // Taken by the caller's thread alone: copies are made and put back one at a time.
  vorn::Mutex mutex_;
  std::vector<GuardedRoot> roots_ VORN_GUARDED_BY(mutex_);
  std::map<std::string, Copy> copies_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::shield
