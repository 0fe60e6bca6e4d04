#include "start_svc.h"

#include <algorithm>

#include "vorn/trace.h"
#include "winsys/base.h"

using namespace winsys;

namespace {
constexpr std::chrono::milliseconds kStartWait{5000};
}

bool wait_service_running(SC_HANDLE service, CClock& clock) {
  const auto start = clock.steady_now();
  for (;;) {
    SERVICE_STATUS_PROCESS status;
    std::uint32_t needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<std::uint8_t*>(&status),
                              sizeof status, &needed)) {
      report_error(203434, TRACE_TO_DEBUGGER, nullptr);
      return false;
    }
    if (status.dwCurrentState == SERVICE_RUNNING) return true;
    if (status.dwCurrentState != SERVICE_START_PENDING) return false;
    clock.sleep_for(std::min(std::chrono::milliseconds(status.dwWaitHint), kStartWait));
    if (clock.steady_now() - start > kStartWait) {
      report_error(68792, TRACE_TO_DEBUGGER, nullptr);
      return false;
    }
  }
}

bool start_service_and_wait(SC_HANDLE service, CClock& clock) {
  if (wait_service_running(service, clock)) return true;
  if (!StartService(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    report_error(852343, TRACE_TO_DEBUGGER, nullptr);
    return false;
  }
  return wait_service_running(service, clock);
}

bool start_service_by_name(const std::wstring& name, CClock& clock) {
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    report_error(234532, TRACE_TO_DEBUGGER, name.c_str());
    return false;
  }
  bool result = false;
  SC_HANDLE service = OpenService(manager, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) {
    report_error(57345, TRACE_TO_DEBUGGER, name.c_str());
  } else {
    result = start_service_and_wait(service, clock);
    if (!result) report_error(66733462, TRACE_TO_DEBUGGER, name.c_str());
    if (!CloseServiceHandle(service)) report_error(5326, TRACE_TO_DEBUGGER, nullptr);
  }
  if (!CloseServiceHandle(manager)) report_error(6325, TRACE_TO_DEBUGGER, nullptr);
  return result;
}

bool send_refresh_control() {
  const wchar_t* name = L"QEL_VORN";
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    report_error(234532, TRACE_TO_DEBUGGER, name);
    return false;
  }
  bool result = false;
  SC_HANDLE service = OpenService(manager, name, SERVICE_QUERY_STATUS | SERVICE_USER_DEFINED_CONTROL);
  if (!service) {
    report_error(57345, TRACE_TO_DEBUGGER, name);
  } else {
    SERVICE_STATUS status;
    result = ControlService(service, SERVICE_USER_CONTROL_RELOAD, &status);
    if (!result) report_error(6234214, TRACE_TO_DEBUGGER, nullptr);
    if (!CloseServiceHandle(service)) report_error(5632, TRACE_TO_DEBUGGER, nullptr);
  }
  if (!CloseServiceHandle(manager)) report_error(6532, TRACE_TO_DEBUGGER, nullptr);
  return result;
}

bool is_alert_service_installed() {
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    report_error(70456, TRACE_TO_DEBUGGER, nullptr);
    return false;
  }
  SC_HANDLE service = OpenService(manager, L"QEL_ALERT", SERVICE_QUERY_STATUS);
  bool installed = service != nullptr;
  if (installed) {
    CloseServiceHandle(service);
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    report_error(14763, TRACE_TO_DEBUGGER, L"QEL_ALERT");
  }
  CloseServiceHandle(manager);
  return installed;
}

bool alert_service_starts_with_product() {
  ServiceRecord r;
  return read_service_record(L"QEL_ALERT", r) && r.start_type == SERVICE_AUTO_START;
}

void run_start_command(CClock& clock) {
  start_service_by_name(L"vornshield", clock);
  start_service_by_name(L"QEL_VORN", clock);
  send_refresh_control();
  // The alert service hosts a main of its own, which beside the running
  // product only meets its instance lock and ends with a critical line. One
  // started on demand (optional: started when named) is left as it is,
  // running or not; each start of the product, masterwatch's among them,
  // starts only one set to start with it.
  if (is_alert_service_installed() && alert_service_starts_with_product()) start_service_by_name(L"QEL_ALERT", clock);
}
