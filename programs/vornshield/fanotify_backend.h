#pragma once
// The Linux backing of the simulated filter manager: opens under the paths of
// rule list 1 are held by a fanotify permission group, fed to the driver as
// creates, and refused (EPERM for the opener) when the driver refuses them.
// See failure_actions.md beside this file for what happens when something
// fails.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/filter_sim.h"

namespace vorn::shield {

class CFanotifyBackend {
 public:
  using Logger = std::function<void(const std::string&)>;
  CFanotifyBackend(drv::CFilterSim& sim, Logger log);
  ~CFanotifyBackend() { stop(); }
  // Probes fanotify; false (with a log line) leaves the daemon observing only.
  bool start();
  void stop();
  bool enforcing() const { return fd_ >= 0; }
  // Directories marked by the last pass.
  int marked() const { return marked_.load(); }
  // Opens decided so far (tests wait on it).
  std::uint64_t decided() const { return decided_.load(); }

 private:
  void remark_loop();
  void remark(const drv::RuleChainPtr& rules);
  void event_loop();
  bool exempt(int pid) const;
  std::uint32_t decide(int tid, int fd);

  drv::CFilterSim& sim_;
  Logger log_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> marked_{0};
  std::atomic<std::uint64_t> decided_{0};
  std::vector<std::thread> threads_;
  std::vector<std::string> marked_paths_;
};

}  // namespace vorn::shield
