#include "service_main.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "linuxsys/systemd.h"
#include "vorn/exc_text.h"
#include "vorn/global_cls.h"
#include "vorn/trace.h"
#include "vorn/tunables.h"
#include "winsys/base.h"

using namespace std::chrono_literals;
using namespace winsys;

namespace {

constexpr std::uint32_t kAcceptedStarting = SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;
constexpr std::uint32_t kAcceptedRunning =
    kAcceptedStarting | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;

std::shared_ptr<CProductKernel> g_kernel;
// Service main and the handler both fill in and send the status record.
std::mutex g_status_mutex;
SERVICE_STATUS g_status;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
std::uint32_t g_checkpoint = 0;
std::atomic<bool> g_running{false};
std::atomic<int> g_exit_status{0};

}  // namespace

int service_exit_status() {
  return g_exit_status.load();
}

std::shared_ptr<CProductKernel> service_kernel() {
  return std::atomic_load(&g_kernel);
}
void set_service_kernel(std::shared_ptr<CProductKernel> kernel) {
  std::atomic_store(&g_kernel, std::move(kernel));
}
SERVICE_STATUS service_status() {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  return g_status;
}

namespace {
// Sets the state, wait hint and (for RUNNING) the accepted controls with a
// zero checkpoint and exit code, and sends the record.
void send_status(std::uint32_t state, std::uint32_t wait_hint, std::uint32_t accepted) {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  g_status.dwWin32ExitCode = 0;
  g_status.dwServiceSpecificExitCode = 0;
  g_status.dwCheckPoint = 0;
  g_status.dwWaitHint = wait_hint;
  SetServiceStatus(g_status_handle, &g_status);
}
}  // namespace

void report_service_status(std::uint32_t state, std::uint32_t wait_hint) {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  g_status.dwCurrentState = state;
  g_status.dwWaitHint = wait_hint;
  g_status.dwWin32ExitCode = 0;
  g_status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++g_checkpoint;
  SetServiceStatus(g_status_handle, &g_status);
}

void service_main(std::uint32_t, wchar_t**) {
  std::shared_ptr<CProductKernel> kernel;
  try {
    kernel = std::make_shared<CProductKernel>();
  } catch (const std::exception& e) {
    // Without its own path the service cannot find main; it ends at once.
    OutputDebugStringUtf8(e.what());
    return;
  }
  set_service_kernel(kernel);
  // No error-mode or priority changes exist here: the process already runs
  // without fault dialogs and at the priority its manager gave it.
  g_status_handle = RegisterServiceCtrlHandlerEx(L"QEL_VORN", service_ctrl_handler, nullptr);
  if (g_status_handle) {
    DEV_BROADCAST_DEVICEINTERFACE_FILTER filter;
    if (!RegisterDeviceNotification(g_status_handle, &filter,
                                    DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES))
      report_error(233322, TRACE_TO_DEBUGGER, nullptr);
    send_status(SERVICE_START_PENDING, 0, kAcceptedStarting);
    bool started = true;
    try {
      kernel->start_kernel_threads();
    } catch (...) {
      debug_exception_at("1");
      started = false;
    }
    // Running is reported once the product has handed its registry over:
    // its configuration and policies are loaded by then. A product that ends
    // before (a policy that cannot be loaded, a broken file) never shows as
    // running, so a start that waits for it fails with the reason.
    while (started && !kernel->registry() && !kernel->exit_requested()) {
      kernel->wait_exit_requested(100ms);
      report_service_status(SERVICE_START_PENDING, 1000);
    }
    if (started && !kernel->registry()) started = false;
    if (started) {
      g_running = true;
      send_status(SERVICE_RUNNING, 0, kAcceptedRunning);
      // From now on the service manager's status line says how many policies
      // protect (systemctl status), each time that changes.
      if (auto registry = kernel->registry())
        if (auto tunables = registry->get_tunables())
          tunables->set_policy_summary_observer([](const std::string& summary) {
            linuxsys::notify_service_manager(linuxsys::notify_status_line(summary));
          });
      while (!kernel->exit_requested()) kernel->wait_exit_requested(1s);
    }
  }
  try {
    report_service_status(SERVICE_STOP_PENDING, 100);
    kernel->stop_product();
    if (kernel->start_failed()) g_exit_status = 1;
    send_status(SERVICE_STOPPED, 0, service_status().dwControlsAccepted);
  } catch (...) {
    debug_exception_at("2");
  }
}

std::uint32_t service_ctrl_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                   void* context) {
  if (control < SERVICE_CONTROL_INTERROGATE || control > SERVICE_USER_CONTROL_RELOAD) return NO_ERROR;
  auto kernel = service_kernel();
  if (!kernel) return NO_ERROR;
  std::string err;
  try {
    switch (control) {
      case SERVICE_CONTROL_INTERROGATE:
        if (g_running)
          report_service_status(SERVICE_RUNNING, 0);
        else
          report_service_status(SERVICE_START_PENDING, 100);
        break;
      case SERVICE_CONTROL_SHUTDOWN:
        if (event_type == SHUTDOWN_OF_THE_SERVICE)
          kernel->on_stop_control(event_data ? *static_cast<const std::string*>(event_data) : std::string());
        else
          kernel->on_shutdown_control();
        report_service_status(SERVICE_STOP_PENDING, 100);
        break;
      case SERVICE_CONTROL_DEVICEEVENT:
        kernel->on_device_event(event_type, event_data);
        break;
      case SERVICE_CONTROL_POWEREVENT:
        kernel->on_power_event(event_type);
        break;
      case SERVICE_CONTROL_SESSIONCHANGE:
        kernel->on_session_change(event_type, event_data);
        break;
      case SERVICE_USER_CONTROL_RELOAD:
        kernel->on_refresh_control();
        break;
      default:
        break;
    }
  } catch (...) {
    err = vorn::current_exception_text("hscmne");
  }
  if (!err.empty()) {
    char more[160];
    std::snprintf(more, sizeof more,
                  " More info: dwControl=0x%08X,dwEventType=0x%08X,lpEventData=0x%016" PRIX64
                  ",lpContext=0x%016" PRIX64,
                  control, event_type,
                  static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(event_data)),
                  static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context)));
    kernel->report_os_event(80, err + more, 2);
  }
  return NO_ERROR;
}
