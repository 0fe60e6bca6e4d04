/*
 * Runs the product's main on a detached thread and carries stop, shutdown and refresh requests to
 * it. That thread fills the registry through a pointer, and an empty registry means the product is
 * not up yet. The stop and shutdown handlers only report an event and raise flags; the woken
 * service thread then calls stop_product, which asks for the exit and waits for it.
 */
#include "product_kernel.h"

#include <sstream>
#include <stdexcept>
#include <thread>

#include "linuxsys/systemd.h"
#include "vorn/cfg.h"
#include "vorn/exc_text.h"
#include "vorn/exit.h"
#include "vorn/load_main.h"
#include "vorn/real_clock.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

using namespace std::chrono_literals;

namespace {

std::wstring own_program_path() {
  std::wstring path;
  if (winsys::GetModuleFileName(nullptr, path) == 0)
    throw std::runtime_error("[WM]GMFN,Error=" + std::to_string(winsys::GetLastError()) + "\n");
  return path;
}

}  // namespace

void debug_exception_at(const char* tag) {
  winsys::OutputDebugStringUtf8(std::string("VORN_SVC -> An Exception Occoured at: ") + tag);
}

CProductKernel::CProductKernel()
    : CProductKernel(own_program_path(), std::make_shared<CRealClock>(), load_main) {}

CProductKernel::CProductKernel(std::wstring program_path, CClockPtr clock, MainLoader loader)
    : program_path_(std::move(program_path)), fallback_clock_(std::move(clock)), loader_(std::move(loader)) {}

CGlobalClsPtr CProductKernel::registry() const {
  // The loader holds a pointer to this field and can fill it on the main thread while others read,
  // hence the atomic load.
  return std::atomic_load(&registry_);
}

// Once the product is up its clock serves every wait, so tests can drive it.
CClockPtr CProductKernel::clock() {
  if (auto r = registry())
    if (auto u = r->get_utility())
      if (auto c = u->util_clock()) return c;
  return fallback_clock_;
}

void CProductKernel::set_flags_and_wake(bool init_returned, bool os_shutting_down) {
  {
    // Changing the flags under the waiters' mutex closes the gap between a waiter's test and its
    // sleep, where the notification would be lost. A false argument leaves its flag as it was.
    std::lock_guard<std::mutex> lock(flags_mutex_);
    // The cause is set before the exit, so that whoever sees the exit sees its cause.
    if (os_shutting_down) os_shutting_down_ = true;
    if (init_returned) init_returned_ = true;
    exit_requested_ = true;
  }
  flags_changed_.notify_all();
}

bool CProductKernel::wait_exit_requested(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(flags_mutex_);
  return clock()->wait_for(flags_changed_, lock, d, [this] { return exit_requested_.load(); });
}

void CProductKernel::start_kernel_threads() {
  // Each thread holds a shared pointer, so the kernel outlives the detached threads' use of it. A
  // kernel on the stack has no such owner and throws here.
  std::shared_ptr<CProductKernel> self = weak_from_this().lock();
  if (!self) throw std::logic_error("the kernel is not held by a shared pointer");
  std::thread([self] { self->run_main_thread(); }).detach();
  std::thread([self] { self->flush_os_events(); }).detach();
}

void CProductKernel::run_main_thread() {
  main_started_ = true;
  std::ostringstream err;
  try {
    loader_(program_path_, &registry_);
  } catch (...) {
    err.str("");
    err << vorn::current_exception_text("tdaw");
  }
  if (!err.str().empty()) {
    winsys::OutputDebugStringUtf8(err.str());
    linuxsys::notify_service_manager(linuxsys::notify_status_line(err.str()));
  }
  // Reached after a normal return and after an exception alike; otherwise stop_product would wait
  // out its full time.
  set_flags_and_wake(true, false);
}

void CProductKernel::stop_product() {
  try {
    auto r = registry();
    // A stop that comes while the product is still starting waits until the
    // product hands its registry over: otherwise the process would end under a
    // product that never heard of the stop, and the events queued meanwhile
    // would be lost.
    for (int step = 0; step < 200 && !r && main_started_ && !init_returned_; ++step) {
      // At most 200 steps of 50 ms, so 10 seconds.
      fallback_clock_->sleep_for(50ms);
      r = registry();
    }
    if (!r || init_returned_) return;
    try {
      // Queued events go out before the exit request, and their own catch keeps a failure here
      // from skipping that request.
      if (is_host_ready()) dispatch_queued_os_events();
    } catch (...) {
      debug_exception_at("npne");
    }
    if (auto exit_obj = r->get_exit())
      exit_obj->request_exit(os_shutting_down_ ? vorn::exit_reason::SYSTEM_SHUTDOWN
                                               : vorn::exit_reason::SERVICE_STOP);
    auto c = clock();
    std::unique_lock<std::mutex> lock(flags_mutex_);
    // Up to ten waits of one second, ended early once main returns.
    for (int round = 0; round < 10 && !init_returned_; ++round)
      c->wait_for(flags_changed_, lock, 1s, [this] { return init_returned_.load(); });
  } catch (...) {
    debug_exception_at("npne");
  }
}

void CProductKernel::on_refresh_control() {
  try {
    if (auto r = registry())
      if (auto cfg = r->get_cfg()) cfg->cfg_refresh();
  } catch (...) {
    debug_exception_at("tls");
  }
}

void CProductKernel::on_shutdown_control() {
  // Reported before the flags are raised, because the wake lets service main go on to
  // stop_product, which dispatches the queue.
  report_os_event(76, translate_text("Current OS is shutting down..."), 4);
  set_flags_and_wake(false, true);
}

void CProductKernel::on_stop_control(const std::string& sender) {
  report_os_event(
      76, translate_text("The service is asked to stop") + (sender.empty() ? "" : " by " + sender) + ".", 4);
  set_flags_and_wake(false, false);
}

std::vector<OsEvent> CProductKernel::queued_os_events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {os_events_.begin(), os_events_.end()};
}
