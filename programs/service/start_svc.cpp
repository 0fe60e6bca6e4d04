/*
 * Starts the product's services through the service manager and records why the product could not
 * start. run_start_command drives it: each start opens the service by name, asks it to start if
 * needed and polls until it runs, and the error code handed back becomes a one-line reason. That
 * reason is kept in a file beside the log, so that a repeated failure is told once. Afterwards the
 * product is sent a refresh, and the alert service is started if it is set to start automatically.
 */
#include "start_svc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vorn/room_check.h"
#include "vorn/text.h"
#include "vorn/operator_line.h"
#include "vorn/time_text.h"
#include "vorn/trace.h"
#include "winsys/base.h"
#include "winsys/message_text.h"

using namespace winsys;

namespace {
// Serves both as the cap on a single sleep and as the limit on the whole wait.
constexpr std::chrono::milliseconds kStartWait{5000};
}

// True only once the service reports running. Start pending keeps the loop going, while any other
// state, such as stopped, ends it at once with false.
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
    // The service's own hint sets the pace: a hint of 1000 sleeps one second, one of 30000 is cut
    // to 5000. The limit is tested after the sleep, so a wait can run past five seconds.
    clock.sleep_for(std::min(std::chrono::milliseconds(status.dwWaitHint), kStartWait));
    if (clock.steady_now() - start > kStartWait) {
      report_error(68792, TRACE_TO_DEBUGGER, nullptr);
      return false;
    }
  }
}

bool start_service_and_wait(SC_HANDLE service, CClock& clock) {
  // A service already running or in the middle of starting needs no start request; a stopped one
  // fails this first wait without delay.
  if (wait_service_running(service, clock)) return true;
  // Already running is no failure here: someone else may have started the service since the wait
  // above, and the second wait confirms it.
  if (!StartService(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    report_error(852343, TRACE_TO_DEBUGGER, nullptr);
    return false;
  }
  return wait_service_running(service, clock);
}

// The error is written only on failure, and may then be 0: the service was opened, but no call
// left a code, as when it stops again or takes too long.
bool start_service_by_name(const std::wstring& name, CClock& clock, std::uint32_t* error) {
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    if (error) *error = GetLastError();
    report_error(234532, TRACE_TO_DEBUGGER, name.c_str());
    return false;
  }
  bool result = false;
  SC_HANDLE service = OpenService(manager, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) {
    if (error) *error = GetLastError();
    report_error(57345, TRACE_TO_DEBUGGER, name.c_str());
  } else {
    // Clears a code left by earlier calls, which would otherwise be told as the cause when the
    // wait merely runs out.
    if (error) SetLastError(0);
    result = start_service_and_wait(service, clock);
    // Taken before the report and the handle's closing below, since either may change the last
    // error.
    if (!result && error) *error = GetLastError();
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
    // True means the control was delivered, not that the refresh worked: the service's handler
    // returns NO_ERROR even when refreshing fails.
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
    // A missing service is an ordinary no and goes unreported. Other failures to open it are
    // reported, but also count as not installed.
    CloseServiceHandle(service);
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    report_error(14763, TRACE_TO_DEBUGGER, L"QEL_ALERT");
  }
  CloseServiceHandle(manager);
  return installed;
}

bool alert_service_starts_with_product() {
  ServiceRecord r;
  // An unreadable record counts as no, so the alert service is then left alone.
  return read_service_record(L"QEL_ALERT", r) && r.start_type == SERVICE_AUTO_START;
}

namespace {

std::filesystem::path program_log_dir() {
  std::wstring self;
  // An empty path makes tell_product_start return without telling anything.
  if (GetModuleFileName(nullptr, self) == 0) return {};
  return vorn::to_fs_path(self).parent_path() / "log";
}

std::string error_words(std::uint32_t code) {
  char16_t text[512] = {};
  // System messages are tried first, then errno texts; empty words mean neither knows the code.
  // The loop below trims the ending, so "Access is denied.\r\n" becomes "Access is denied" and
  // fits inside the parentheses.
  if (!system_message_text(code, text, 512) && !errno_message_text(code, text, 512)) return {};
  std::string words = vorn::to_utf8(from_u16(text));
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) words.pop_back();
  return words;
}

}  // namespace

std::string product_start_failure(std::uint32_t error) {
  std::string why = "The product's service QEL_VORN cannot start: ";
  if (error != 0) {
    const std::string words = error_words(error);
    why += "error " + std::to_string(error) + (words.empty() ? "" : " (" + words + ")");
  } else {
    why += "it did not come to run (its output: " + vorn::to_utf8(service_output_file(L"QEL_VORN")) + ")";
  }
  if (const std::string cause = vorn::lack_of_room({{"the state directory", state_dir()}}); !cause.empty())
    why += "; " + cause;
  return why;
}

void tell_product_start(bool started, std::uint32_t error) {
  const std::filesystem::path dir = program_log_dir();
  if (dir.empty()) return;
  const std::filesystem::path told = dir / kStartFailureFile;
  std::error_code ec;
  if (started) {
    // Forgetting the told cause lets the same failure be told again after a successful start. The
    // error code argument keeps a missing file from throwing.
    std::filesystem::remove(told, ec);
    return;
  }
  // masterwatch starts the product again every few seconds while it cannot
  // start: a cause is told once, until it changes or the product runs.
  const std::string why = product_start_failure(error);
  std::string before;
  {
    std::ifstream in(told);
    // With no file the line stays empty and never equals a reason, so a first failure is told.
    // Only one line is compared, so the reason has to stay on a single line.
    std::getline(in, before);
  }
  if (before == why) return;
  {
    std::ofstream out(told, std::ios::trunc);
    out << why << "\n";
  }
  // The journal, under systemd, where vorn.log cannot take it.
  if (!vorn::append_operator_line(dir / "vorn.log", "CRITICAL", "vorn_svc", why))
    std::fprintf(stderr, "vorn_svc: %s\n", why.c_str());
}

void run_start_command(CClock& clock) {
  start_service_by_name(L"vornshield", clock);
  std::uint32_t error = 0;
  const bool started = start_service_by_name(L"QEL_VORN", clock, &error);
  tell_product_start(started, error);
  // Sent whatever the outcome above, so a product that was already running refreshes its
  // configuration too.
  send_refresh_control();
  // The alert service hosts a main of its own, which beside the running
  // product only meets its instance lock and ends with a critical line. One
  // started on demand (optional: started when named) is left as it is,
  // running or not; each start of the product, masterwatch's among them,
  // starts only one set to start with it.
  if (is_alert_service_installed() && alert_service_starts_with_product()) start_service_by_name(L"QEL_ALERT", clock);
}
