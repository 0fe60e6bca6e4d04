#pragma once
// Mounts over, under or inside the protected directories, the Linux form of
// the drive-letter filter: a mount attached there (or a mount of a protected
// directory detached) is told to client 1 as a drive-letter event, name 1 the
// mount point and name 2 where its content comes from. Refused, an attached
// mount is taken off; a detached one cannot be put back and is only told.
// Either way the directories are marked anew.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/filter_sim.h"
#include "mountwatch/mount_watch.h"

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
  CMountGuard(drv::CFilterSim& sim, Logger log, std::function<void()> remark, Options options);
  ~CMountGuard();
  bool start();
  void stop();
  // Mount changes told to client 1 so far (tests wait on it).
  std::uint64_t told() const { return told_.load(); }

 private:
  void on_changes(const std::vector<mounts::MountChange>& changes,
                  const std::vector<mounts::MountEntry>& table);
  // The directories of rule lists 1 and 2, without a final "/".
  std::vector<std::string> protected_dirs() const;
  // A client's process, or one it started (the mounting process must still run).
  bool by_client(int pid) const;
  // Takes the mount off if it is still what its mount point shows; empty, or why not.
  std::string take_off(const mounts::MountEntry& mount) const;

  drv::CFilterSim& sim_;
  Logger log_;
  std::function<void()> remark_;
  Options options_;
  std::unique_ptr<mounts::CMountWatch> watch_;
  std::atomic<std::uint64_t> told_{0};
  // The watch's thread alone uses these: mounts standing with the rules'
  // consent (all of them at start), and those taken off here.
  std::set<std::uint32_t> accepted_;
  std::set<std::uint32_t> taken_off_;
};

}  // namespace vorn::shield
