#pragma once
// Where a policy's directory lies: the file system and the mount of the
// directory and of each of its parents, as noted when the policy started. A
// mount over the directory or a parent, or the directory's own file system
// taken off, puts another directory at its path: the policy must neither
// serve nor restore into that one.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/thread_annotations.h"

class CDirIdentity {
 public:
  // Notes the directory (absolute, UTF-8) and its parents as they are now.
  void note(const std::string& dir);
  // The nearest of the directory and its parents that exists now, when it
  // lies on another file system or mount than noted; nullopt while the
  // directory is the one noted (or nothing was noted). changed: set when
  // the answer differs from the one given before.
  std::optional<std::string> displaced(bool* changed = nullptr);

 private:
  struct Place {
    std::uint64_t dev = 0;
    std::uint64_t mount = 0;
    bool has_mount = false;
  };
  static std::optional<Place> place_of(const std::string& path);

  // Every web request asks: readers share the lock.
  vorn::SharedMutex mutex_;
  // The directory first, then each parent up to "/".
  std::vector<std::pair<std::string, Place>> chain_ VORN_GUARDED_BY(mutex_);
  std::atomic<bool> was_displaced_{false};
};
