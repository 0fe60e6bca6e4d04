#pragma once
// The marks that put protected trees under the two fanotify groups: the
// directories of rule lists 1 and 3 and the product's registry keys in the
// permission group (their opens are held), those of rule list 2 as well in
// the notification group (their changes are seen afterwards), and every
// protected file's own marks, which follow the file whatever name it is
// reached by. A thread marks anew when the rules change, when a directory
// is moved in, and once a minute as a safety net; a directory made under a
// marked one is marked with what it holds alone, the rest of the tree not
// walked again.
#include <dirent.h>
#include <sys/fanotify.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dir_names.h"
#include "driver/filter_driver.h"
#include "file_handles.h"
#include "guarded_trees.h"
#include "judged_name.h"
#include "marked_files.h"
#include "mount_fds.h"
#include "registry_roots.h"
#include "vorn/marks_sysctl.h"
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
    // At most this many marks of this daemon's own (0: the kernel's limits
    // alone): past it a mark fails as the kernel's limit fails it.
    std::size_t mark_budget = 0;
    // Where the marks that failed are written for `vornservice status`
    // (empty: nowhere).
    std::string state_file;
    // The kernel's limit of marks per user.
    std::string limit_file = vorn::kMarksLimitProc;
    // The installation's own sysctl file (see vorn/marks_sysctl.h): while it
    // is there, the limit is raised to what the trees need and the file with
    // it; otherwise (or when the raise fails) the shortfall is only told.
    std::string sysctl_file;
  };
  // The objects of the protected trees left without their marks, and why.
  struct Shortfall {
    std::size_t dirs = 0, files = 0;
    int error = 0;  // the last failure's errno
    bool operator==(const Shortfall&) const = default;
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
  Shortfall shortfall() VORN_EXCLUDES(failed_mutex_);
  // Whether the file now at path carries its own marks under that path.
  bool marked_as(const std::string& path);
  // Marks anew: directories also walks the tree for new ones.
  void poke(bool directories);
  // A directory made under a marked one (held: its parent's opens are held):
  // marked with what it holds, without a pass over the whole tree.
  void directory_made(const std::string& path, bool held);
  // Passes over the whole tree so far.
  std::uint64_t passes() const { return passes_.load(); }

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
  // The same, the directory named by the event's handle (dir_key its key)
  // and the file by its name there: looked up in that directory alone, which
  // stays open while its files' events follow one another.
  void mark_new_file(const unsigned char* fsid, const struct file_handle* dir, const std::string& dir_key,
                     const std::string& name, const std::string& path);
  // The kernel has no whole-rename events (before Linux 5.17).
  bool split_renames() const { return split_renames_.load(); }

 private:
  void loop();
  void remark(const drv::RuleChainPtr& list1, const drv::RuleChainPtr& list2, const drv::RuleChainPtr& list3);
  void mark_files(const std::vector<std::string>& held);
  // Marks the directories made since the last pass and what they hold.
  void mark_made(std::vector<std::pair<std::string, bool>> made);
  // False (the failure noted, to be tried again) when a mark failed.
  bool mark_file(int dir_fd, const char* name, const std::string& path, const struct stat& st)
      VORN_EXCLUDES(failed_mutex_);
  // fanotify_mark's add, within the budget when the object is not marked yet.
  int add_mark(int group, unsigned flags, std::uint64_t mask, int dir_fd, const char* name, bool fresh);
  void removed_marks(std::size_t n);
  // The files whose marks failed marked again (the directories' by a pass).
  void retry_files() VORN_EXCLUDES(failed_mutex_);
  // Tells the shortfall when it changed: the log once a spell of failures
  // (with the count at the end of the pass that found it), and the state file.
  void tell_shortfall(bool pass_done) VORN_EXCLUDES(failed_mutex_);
  // What the protected trees need, against the kernel's limits, logged.
  void tell_needs(const std::vector<std::string>& held, std::size_t watched);
  std::string limits_text() const;
  // Raises the kernel's limit to target where the installation may (its
  // sysctl file is there): the limit and the file. False: left as it was.
  bool raise_limit(long long target);
  // After a pass or a retry: marks that failed for the limit raise it by what
  // they lack, once for each count left short. True: raised, try again now.
  bool raise_for_shortfall() VORN_EXCLUDES(failed_mutex_);
  // Takes a file's own marks off (name null: dir_fd is the file).
  void unmark_file(int dir_fd, const char* name);
  // A directory opened for listing, not through a link, its mount noted; st its own.
  DIR* open_listing(const std::string& dir, struct stat& st);

  drv::CFilterDriver& driver_;
  Logger log_;
  const Groups groups_;
  const Options options_;
  RootsListener roots_listener_;
  std::atomic<int> marked_{0};
  std::atomic<std::size_t> marks_used_{0};
  // Options::mark_budget, raised with the limit it stands in for.
  std::atomic<std::size_t> budget_{0};
  // The marking thread's own: the files and directories left short when the
  // limit was last raised for them (a raise that did not help is not repeated),
  // and whether a failed raise was told.
  std::size_t short_at_raise_ = 0;
  bool raise_failure_told_ = false;
  // Guards the files whose marks failed (the marking thread's and the new
  // files' events'), and the last failure.
  vorn::Mutex failed_mutex_;
  std::set<std::string> failed_files_ VORN_GUARDED_BY(failed_mutex_);
  int failed_errno_ VORN_GUARDED_BY(failed_mutex_) = 0;
  std::atomic<std::size_t> failed_dirs_{0};
  // The marking thread's own: the shortfall last told, whether a spell of
  // failures is told, when the state file was last written.
  Shortfall told_{0, 0, -1};  // -1: none told yet (the state file is written once at least)
  bool failing_told_ = false;
  std::chrono::steady_clock::time_point written_at_{};
  bool needs_told_ = false;
  std::atomic<bool> split_renames_{false};
  CMarkedFiles files_;
  CNameJudge judge_;
  CDirNames dir_names_;
  CMountFds mount_fds_;
  CRegistryRoots registry_roots_;
  // The directory the last new file's event named, opened by its handle.
  vorn::Mutex new_files_dir_mutex_;
  std::string new_files_dir_key_ VORN_GUARDED_BY(new_files_dir_mutex_);
  int new_files_dir_fd_ VORN_GUARDED_BY(new_files_dir_mutex_) = -1;

  // The marking thread's own: directories marked by the last pass, and the
  // rule directories among them as last logged.
  std::set<std::string> held_before_, watched_before_;
  std::string marked_roots_text_;
  // The rule lists' roots whose marks stand, their files' too, by the last
  // pass, and those the state file last named.
  std::set<std::string> stood_roots_, told_roots_;

  // Guards the marking thread's wake: a poke, seen or missed between its look and its wait.
  vorn::Mutex wake_mutex_;
  std::condition_variable_any wake_cv_;
  bool poked_ VORN_GUARDED_BY(wake_mutex_) = false;
  // Directories made since the last look, and whether each is held.
  std::vector<std::pair<std::string, bool>> made_ VORN_GUARDED_BY(wake_mutex_);
  std::atomic<std::uint64_t> passes_{0};
  // A directory was created or moved in (or notifications were lost).
  std::atomic<bool> directories_wanted_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorn::shield
