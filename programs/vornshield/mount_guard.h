#pragma once
// Mounts over, under or inside the protected directories, the Linux form of
// the drive-letter filter: a mount attached there (or a mount of a protected
// directory detached) is told to client 1 as a drive-letter event, name 1 the
// mount point and name 2 where its content comes from. Refused, an attached
// mount is taken off; a detached one cannot be put back and is only told.
// Either way the directories are marked anew. Client 1 is asked on threads of
// the guard's own, several mounts at once, never on the watch's thread; a
// refused mount that another lies over is taken off once that one is, and
// one that cannot be is said.
// While client 1 is there and its settings refuse such mounts (host A's
// default, which it tells the driver), a mount there that no process of the
// product's made is taken off as soon as it is seen, with any foreign mount
// over it, and asked about after: a loop of mounts stands no longer than each
// takes to be seen. Where client 1 lets them, each is asked about first and
// stands unless refused.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/filter_driver.h"
#include "mountwatch/mount_watch.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

class CMountGuard {
 public:
  using Logger = std::function<void(const std::string&)>;
  struct Options {
    // The process whose mount namespace is guarded; 0: this one.
    int pid = 0;
    // false: the mountinfo is watched even where the kernel has mount events.
    bool kernel_events = true;
  };
  // remark: marks the protected directories anew (soon, not waited for).
  CMountGuard(drv::CFilterDriver& driver, Logger log, std::function<void()> remark, Options options);
  ~CMountGuard();
  bool start();
  void stop();
  // Mount changes told to client 1 so far, answered (tests wait on it).
  std::uint64_t told() const { return told_.load(); }

 private:
  void on_changes(const std::vector<mounts::MountChange>& changes,
                  const std::vector<mounts::MountEntry>& table);
  // The directories of rule lists 1 and 2, without a final "/".
  std::vector<std::string> protected_dirs() const;
  // Takes the mount off if it is still what its mount point shows; empty,
  // kNotOnTop's text when another mount lies over it, or why not. With peel,
  // a mount over it is taken off first where peel says it is foreign;
  // detached gets each mount taken off.
  std::string take_off(const mounts::MountEntry& mount, const std::function<bool(std::uint64_t)>* peel,
                       std::vector<std::uint64_t>& detached);
  struct Question {
    bool attached;
    int pid;
    mounts::MountEntry mount;
    std::string source;
    // Taken off (or to be) before it was asked about.
    bool at_once = false;
  };
  // Takes off, newest first, the mounts to take off at once, and asks
  // about them after.
  void take_off_at_once(std::vector<Question> mounts);
  // Whether mounts are taken off as soon as they are seen.
  bool at_once_locked() const VORN_REQUIRES(mutex_);
  void ask_loop();
  // Asks about each mount of the table over the protected directories that
  // nothing here has judged; fresh: the table was read after every take-off
  // so far, so an id taken off that it shows is a new mount's.
  // take_now: where mounts to take off at once go (nullptr: all asked first).
  void reconcile(const std::vector<std::string>& dirs, const std::vector<mounts::MountEntry>& table,
                 bool fresh, std::vector<Question>* take_now) VORN_REQUIRES(mutex_);
  void answer(const Question& q, std::uint32_t verdict);
  // Takes off every refused mount still standing, the one on top first,
  // until none is left that can be; says once of each that cannot be.
  void sweep();
  void sweep_pass();

  drv::CFilterDriver& driver_;
  Logger log_;
  std::function<void()> remark_;
  Options options_;
  std::unique_ptr<mounts::CMountWatch> watch_;
  // Where mounts are taken off: a thread that entered the namespace.
  std::unique_ptr<class CNamespaceThread> in_namespace_;
  std::atomic<std::uint64_t> told_{0};
  // Guards what is known of each mount (the watch's thread, the askers and
  // the take-offs all change it), the questions for client 1 and their
  // askers, and the one sweep at a time.
  vorn::Mutex mutex_;
  std::condition_variable_any cv_;
  // Mounts standing with the rules' consent (all of them at start), those
  // waiting for an answer, those refused and still to take off, and those
  // taken off here (their detach is no news).
  std::set<std::uint64_t> accepted_ VORN_GUARDED_BY(mutex_), asking_ VORN_GUARDED_BY(mutex_),
      refused_ VORN_GUARDED_BY(mutex_), taken_off_ VORN_GUARDED_BY(mutex_);
  // Mounts being taken off at once.
  std::set<std::uint64_t> taking_ VORN_GUARDED_BY(mutex_);
  // The table has the kernel's unique ids (no id is given again).
  bool unique_ids_ VORN_GUARDED_BY(mutex_) = false;
  // The newest mount the watch has told of: with unique ids, a mount a
  // fresher read shows that is newer still is the watch's to tell (with the
  // process that made it), not a mount missed.
  std::uint64_t newest_told_ VORN_GUARDED_BY(mutex_) = 0;
  // Refused mounts already said to stay, and why.
  std::set<std::pair<std::uint64_t, std::string>> said_ VORN_GUARDED_BY(mutex_);
  std::deque<Question> questions_ VORN_GUARDED_BY(mutex_);
  std::vector<std::thread> askers_ VORN_GUARDED_BY(mutex_);
  bool sweeping_ VORN_GUARDED_BY(mutex_) = false, sweep_again_ VORN_GUARDED_BY(mutex_) = false;
  bool stopping_ VORN_GUARDED_BY(mutex_) = false;
  // Questions beyond the bound, asked later, and mounts taken off at once
  // beyond the bound, never asked.
  std::uint64_t unasked_ VORN_GUARDED_BY(mutex_) = 0;
  std::uint64_t untold_ VORN_GUARDED_BY(mutex_) = 0;
};

}  // namespace vorn::shield
