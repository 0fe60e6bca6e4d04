#pragma once
// The marks that put protected trees under the two fanotify groups: the
// directories of rule lists 1 and 3 and the product's registry keys in the
// permission group (their opens are held), those of rule list 2 as well in
// the notification group (their changes are seen afterwards), and every
// protected file's own marks, which follow the file whatever name it is
// reached by. A thread marks anew when the rules change, when a directory
// is made or moved in, and once a minute as a safety net.
#include <sys/fanotify.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dir_names.h"
#include "driver/filter_driver.h"
#include "file_handles.h"
#include "guarded_trees.h"
#include "judged_name.h"
#include "marked_files.h"
#include "mount_fds.h"
#include "registry_roots.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

// What the permission group holds on a marked object.
constexpr std::uint64_t kHeldMask = FAN_OPEN_PERM;
// What a protected file's own notification mark sees: a modify comes at
// once for a change no open was held for (a truncate by path, a write
// through a descriptor opened before).
constexpr std::uint64_t kFileNotifyMask = FAN_CLOSE_WRITE | FAN_MODIFY | FAN_ATTRIB;

class CFileMarks {
 public:
  using Logger = std::function<void(const std::string&)>;
  struct Groups {
    int held = -1;             // the permission group
    int notify = -1;           // the notification group (-1: none)
    bool notify_fids = false;  // it reports each file's own handle
  };
  struct Options {
    std::chrono::milliseconds rewalk_interval{60000};
    std::string registry_dir;
  };
  // Told the guarded roots each pass finds (rule list 3, the registry keys).
  using RootsListener = std::function<void(const std::vector<GuardedRoot>&)>;
  CFileMarks(drv::CFilterDriver& driver, Logger log, Groups groups, Options options, RootsListener roots);
  ~CFileMarks() { stop(); }
  void start();
  void stop();

  // Directories of the rule lists marked by the last pass.
  int marked() const { return marked_.load(); }
  std::size_t files_marked() { return files_.size(); }
  // Whether the file now at path carries its own marks under that path.
  bool marked_as(const std::string& path);
  // Marks anew: directories also walks the tree for new ones.
  void poke(bool directories);

  // See CNameJudge.
  std::string judged_name(int fd, const Inode& inode, const std::string& event_path, bool& replaced) {
    return judge_.judged_name(fd, inode, event_path, replaced);
  }
  bool under_held_rules(const std::u16string& name) const { return judge_.under_held_rules(name); }
  // Whether a path lies in a protected registry key's directory.
  bool under_registry(const std::string& path) { return registry_roots_.holds(path); }
  // A notification's directory by its handle key; see CDirNames.
  std::optional<CDirNames::Dir> dir_named(const std::string& key) { return dir_names_.named(key); }
  // The protected path of the file a notification's own handle names.
  std::optional<std::string> path_of_handle(const unsigned char* fsid, const struct file_handle* handle);
  // A file made or moved in under a held directory, told by its event.
  void mark_new_file(const std::string& path);
  // The kernel has no whole-rename events (before Linux 5.17).
  bool split_renames() const { return split_renames_.load(); }

 private:
  void loop();
  void remark(const drv::RuleChainPtr& list1, const drv::RuleChainPtr& list2, const drv::RuleChainPtr& list3);
  void mark_files(const std::vector<std::string>& held);
  void mark_file(int dir_fd, const char* name, const std::string& path, const struct stat& st);
  // Takes a file's own marks off (name null: dir_fd is the file).
  void unmark_file(int dir_fd, const char* name);

  drv::CFilterDriver& driver_;
  Logger log_;
  const Groups groups_;
  const Options options_;
  RootsListener roots_listener_;
  std::atomic<int> marked_{0};
  std::atomic<bool> split_renames_{false};
  CMarkedFiles files_;
  CNameJudge judge_;
  CDirNames dir_names_;
  CMountFds mount_fds_;
  CRegistryRoots registry_roots_;

  // The marking thread's own: directories marked by the last pass, and the
  // rule directories among them as last logged.
  std::set<std::string> held_before_, watched_before_;
  std::string marked_roots_text_;

  // Guards the marking thread's wake: a poke, seen or missed between its look and its wait.
  vorn::Mutex wake_mutex_;
  std::condition_variable_any wake_cv_;
  bool poked_ VORN_GUARDED_BY(wake_mutex_) = false;
  // A directory was created or moved in (or notifications were lost).
  std::atomic<bool> directories_wanted_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorn::shield
