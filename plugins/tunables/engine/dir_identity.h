#pragma once
// Where a policy's directory lies: the file system and the mount of the
// directory and of each of its parents, and which of them are symbolic links
// (to where), as noted when the policy started. A mount over the directory or
// a parent, the directory's own file system taken off, or a symbolic link put
// in place of the directory or a parent (or one of them pointed elsewhere)
// puts another directory at its path: the policy must neither serve nor
// restore into that one, nor take the link away.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/thread_annotations.h"

class CDirIdentity {
 public:
  struct Displacement {
    // The directory or the parent that is not as noted.
    std::string path;
    // The difference is a symbolic link: one there now where none was, or
    // pointing elsewhere, or one that was there gone. Else a file system or
    // a mount.
    bool by_link = false;
    // Where the symbolic link standing there now points.
    std::string link;
  };
  // Notes the directory (absolute, UTF-8) and its parents as they are now.
  void note(const std::string& dir);
  // The directory or parent that differs from what was noted: a symbolic
  // link there now where none was (or pointing elsewhere), or, for the
  // nearest of them that exists now, another file system or mount. nullopt
  // while the directory is the one noted (or nothing was noted). changed:
  // set when the answer differs from the one given before.
  std::optional<Displacement> displaced(bool* changed = nullptr);

 private:
  struct Place {
    std::uint64_t dev = 0;
    std::uint64_t mount = 0;
    bool has_mount = false;
    bool is_link = false;
    std::string link;
  };
  // nullopt when nothing stands at the path.
  static std::optional<Place> place_of(const std::string& path);

  // Every web request asks: readers share the lock.
  vorn::SharedMutex mutex_;
  // The directory first, then each parent up to "/".
  std::vector<std::pair<std::string, Place>> chain_ VORN_GUARDED_BY(mutex_);
  std::atomic<bool> was_displaced_{false};
};
