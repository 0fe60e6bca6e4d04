#pragma once
// The protected name a held operation on a marked file is judged by. A file
// carries its own marks under the path it was marked under; an event may
// come through another name of it (a hard link made outside the site), or
// after that path came to hold another file.
#include <functional>
#include <set>
#include <string>

#include "driver/filter_driver.h"
#include "file_handles.h"
#include "marked_files.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

class CNameJudge {
 public:
  // Takes the marks off the file open at fd.
  using Unmark = std::function<void(int fd)>;
  CNameJudge(drv::CFilterDriver& driver, CMarkedFiles& files, Unmark unmark)
      : driver_(driver), files_(files), unmark_(std::move(unmark)) {}

  // The path its mark was made under while that path still names the same
  // file and the event came through another name; else the event's own name
  // (replaced: that path holds another file now, and its marks go).
  std::string judged_name(int fd, const Inode& inode, const std::string& event_path, bool& replaced);
  // Whether a name lies under rule list 1 or 3 (the held lists).
  bool under_held_rules(const std::u16string& name) const;

  // A file a walk no longer found under its path (replaced, moved out, a
  // mount over its directory) whose marks it could not reach: taken off at
  // its next held operation, which is let through.
  void stale(const Inode& inode);
  // A file marked anew.
  void marked(const Inode& inode);

 private:
  drv::CFilterDriver& driver_;
  CMarkedFiles& files_;
  Unmark unmark_;
  vorn::Mutex mutex_;
  std::set<Inode> stale_ VORN_GUARDED_BY(mutex_);
};

}  // namespace vorn::shield
