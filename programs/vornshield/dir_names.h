#pragma once
// The names notifications are given by: the notification group reports a
// change by its directory's handle key, named here by the path the last
// marking pass found under that key. A directory a pass no longer found
// keeps its name for a while, for the events of its files still queued.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "vorn/thread_annotations.h"

namespace vorn::shield {

class CDirNames {
 public:
  struct Dir {
    std::string path;
    bool held = false;  // a file made in it is marked
  };
  // A pass's directories by handle key, and the keys of the held ones among them.
  void replace(std::map<std::string, std::string> keys, std::set<std::string> held_keys);
  // One directory named between passes (made since the last one).
  void add(const std::string& key, const std::string& path, bool held);
  // nullopt: the key names no directory marked now or lately.
  std::optional<Dir> named(const std::string& key);

 private:
  // Keeps the names of directories the pass no longer found.
  void retire(const std::map<std::string, std::string>& now) VORN_REQUIRES(mutex_);

  vorn::Mutex mutex_;
  std::map<std::string, std::string> dirs_ VORN_GUARDED_BY(mutex_);
  // Directories no longer found by a pass, with when they went: the events
  // of their files read after the pass (a removal lags behind, queued) are
  // still named. Kept for a while, and a bounded number of them.
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> gone_dirs_
      VORN_GUARDED_BY(mutex_);
  std::set<std::string> held_keys_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::shield
