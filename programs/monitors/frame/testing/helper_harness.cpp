#include "helper_harness.h"

#include "fakes/fakes.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace vorn::testing {

namespace {
struct Shared {
  TempProgramDir dir;
  CGlobalClsPtr registry;
};

Shared& shared() {
  static Shared* s = [] {
    auto* out = new Shared;
    // Never freed (its plug-ins are never unloaded): its directory goes at exit.
    remove_at_exit(out->dir.path());
    auto registry = create_global_object();
    registry->get_program_dir() = vorn::from_fs_path(out->dir.path());
    for (const char* name : {"utility", "winchore", "crypto", "sql", "compress", "ipc", "cfg", "taskcrew"})
      registry->load_plugin(name);
    out->registry = registry;
    vorn::helper::CHelperKernel::set_registry_source([] { return shared().registry; });
    return out;
  }();
  return *s;
}
}  // namespace

CGlobalClsPtr helper_registry() { return shared().registry; }
const TempProgramDir& helper_registry_dir() { return shared().dir; }

KernelRun::KernelRun(std::shared_ptr<vorn::helper::CHelperKernel> kernel, std::vector<std::string> argv)
    : kernel_(std::move(kernel)), holders_(kernel_.use_count()), clock_(std::make_shared<ManualClock>()) {
  helper_registry()->get_utility()->util_set_clock(clock_);
  std::vector<std::wstring> wide;
  for (const auto& a : argv) wide.push_back(vorn::from_utf8(a));
  thread_ = std::thread([k = kernel_, wide, done = done_] {
    k->start(wide);
    done->store(true);
  });
}

KernelRun::~KernelRun() {
  if (!done_->load()) kernel_->signal_exit();
  thread_.join();
  // A run that ended by itself (a one-shot scan) leaves its background threads to the process's end.
  if (!kernel_->exit_requested()) kernel_->signal_exit();
  // The kernel's detached threads hold it while they run; they sleep on this
  // run's clock and see the exit only when it moves. Let them end here, so
  // none is left inside a wait when the test process tears down.
  const bool ended = eventually([&] {
    if (kernel_.use_count() <= holders_) return true;
    clock_->advance(std::chrono::seconds(60));
    return false;
  });
  if (!ended) ADD_FAILURE() << "a thread of the helper kernel did not end after its exit";
}

bool KernelRun::ended_within_limit() {
  return eventually([&] { return done_->load(); });
}

bool advance_until(ManualClock& clock, const std::function<bool()>& pred, int max_seconds, int sleepers,
                   std::chrono::milliseconds step) {
  for (int i = 0; i < max_seconds; ++i) {
    if (pred()) return true;
    const int before = clock.waits_started();
    clock.advance(step);
    eventually([&] { return clock.waits_started() >= before + sleepers || pred(); });
  }
  return pred();
}

bool pump_until(ManualClock& clock, const std::function<bool()>& pred, std::chrono::milliseconds step,
                int max_steps, bool then_wait) {
  for (int i = 0; i < max_steps; ++i) {
    if (eventually(pred, std::chrono::milliseconds(20))) return true;
    clock.advance(step);
  }
  return then_wait ? eventually(pred) : pred();
}

}  // namespace vorn::testing
