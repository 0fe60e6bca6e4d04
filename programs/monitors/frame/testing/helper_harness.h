#pragma once
// Runs helper kernels inside a test process: every kernel of the binary
// shares one registry with the helpers' plug-ins loaded from a throw-away
// program directory (a plug-in publishes once per process), and each run
// gets a fresh manual clock on that registry's utility, so tests drive the
// helpers' waits instead of sleeping.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "helper_kernel.h"

namespace vorn::testing {

// The shared registry (created and filled on first use).
CGlobalClsPtr helper_registry();
// The program directory the shared registry's plug-ins were loaded from.
const TempProgramDir& helper_registry_dir();

// One kernel run on a thread of its own.
class KernelRun {
 public:
  // Installs a fresh manual clock, then starts kernel->start(argv) on a thread.
  KernelRun(std::shared_ptr<vorn::helper::CHelperKernel> kernel, std::vector<std::string> argv);
  // Asks a run that has not ended to exit, then joins it.
  ~KernelRun();
  ManualClock& clock() { return *clock_; }
  // start returned within the limit of eventually().
  bool ended_within_limit();
  bool ended() const { return done_->load(); }
  vorn::helper::CHelperKernel& kernel() { return *kernel_; }

 private:
  std::shared_ptr<vorn::helper::CHelperKernel> kernel_;
  // Owners of the kernel besides its own threads: the test's and this run's.
  long holders_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Advances the clock one step (a second) at a time until pred holds; false
// when it does not within max_seconds steps. After each step it waits until
// that many of the helper's sleepers have begun their next sleep, so that
// each step is seen by the threads that wake at every one.
bool advance_until(ManualClock& clock, const std::function<bool()>& pred, int max_seconds, int sleepers,
                   std::chrono::milliseconds step = std::chrono::seconds(1));

// Advances the clock step by step, looking for pred for a moment of real
// time after each step, until it holds. For helpers whose threads sleep at
// varying moments; the clock may run ahead of them, which only shortens their
// waits. After max_steps the clock stands still and pred is waited for in real
// time (within the limit of eventually): what it waits for then (a link on a
// real socket, a message) takes real time, however loaded the machine, and a
// clock run further ahead would only end the helper's own waits early. With
// then_wait false it is only looked at.
bool pump_until(ManualClock& clock, const std::function<bool()>& pred, std::chrono::milliseconds step,
                int max_steps, bool then_wait = true);

}  // namespace vorn::testing
