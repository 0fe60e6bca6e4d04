// tunnelrun_svc: the net data redirector as the service QEL_TUNNELRUN of the
// service manager (the stand-in in platform/winsys, or systemd through
// tunnelrun.service). The main routine runs on a worker thread; the service
// stops when it returns, or on a stop or shutdown control, which ends the
// process without the engine's orderly stop.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redirector_kernel.h"
#include "vorn/exc_text.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

using namespace winsys;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxArguments = 260;
constexpr std::uint32_t kAcceptedStarting = SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE;
constexpr std::uint32_t kAcceptedRunning = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE |
                                           SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;

// The argument array of the main routine: the program file, then the words
// of the command line.
std::vector<std::wstring> g_words;
std::vector<const wchar_t*> g_argv;

std::mutex g_status_mutex;
SERVICE_STATUS g_status;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
std::uint32_t g_checkpoint = 0;
std::atomic<bool> g_exit_requested{false};
std::atomic<bool> g_running{false};
// The engine could not start (a server item that cannot listen, say): the
// program ends with status 1, so that the service manager sees the failure.
std::atomic<bool> g_failed{false};

// Fills in the record with the state and wait hint and sends it; a pending
// state gets the next check point.
void report_service_status(std::uint32_t state, std::uint32_t wait_hint,
                           std::uint32_t accepted = 0xFFFFFFFFu) {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  if (accepted != 0xFFFFFFFFu) g_status.dwControlsAccepted = accepted;
  g_status.dwWin32ExitCode = 0;
  g_status.dwServiceSpecificExitCode = 0;
  g_status.dwWaitHint = wait_hint;
  g_status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++g_checkpoint;
  SetServiceStatus(g_status_handle, &g_status);
}

void service_worker(bool notify) {
  std::string message;
  try {
    auto engine = std::make_shared<CNetDataRedirectorKernel>();
    if (engine->program_main(static_cast<std::uint32_t>(g_argv.size()), g_argv.data()) != 0) g_failed = true;
  } catch (...) {
    message = vorn::current_exception_text("tdaw");
    g_failed = true;
  }
  if (!message.empty()) OutputDebugStringUtf8(message);
  if (notify) {
    g_exit_requested = true;
    report_service_status(SERVICE_STOP_PENDING, 100);
  }
}

std::uint32_t service_ctrl_handler(std::uint32_t control, std::uint32_t, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      g_exit_requested = true;
      report_service_status(SERVICE_STOP_PENDING, 100);
      break;
    case SERVICE_CONTROL_INTERROGATE:
      if (g_running)
        report_service_status(SERVICE_RUNNING, 0);
      else
        report_service_status(SERVICE_START_PENDING, 100);
      break;
    default:
      break;
  }
  return NO_ERROR;
}

void service_main(std::uint32_t, wchar_t**) {
  g_status_handle = RegisterServiceCtrlHandlerEx(L"QEL_TUNNELRUN", service_ctrl_handler, nullptr);
  if (!g_status_handle) return;
  {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    g_status = SERVICE_STATUS{};
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = SERVICE_START_PENDING;
    g_status.dwControlsAccepted = kAcceptedStarting;
    SetServiceStatus(g_status_handle, &g_status);
  }
  bool started = true;
  try {
    std::thread([] { service_worker(true); }).detach();
  } catch (...) {
    started = false;
  }
  if (started) {
    if (!g_exit_requested) {
      g_running = true;
      report_service_status(SERVICE_RUNNING, 0, kAcceptedRunning);
    }
    while (!g_exit_requested) std::this_thread::sleep_for(1000ms);
  }
  try {
    report_service_status(SERVICE_STOP_PENDING, 100);
  } catch (...) {
  }
  report_service_status(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring module;
  GetModuleFileName(nullptr, module);
  g_words.push_back(module);
  // The words after the program name; with none, the system's split gives
  // the program's own path as the one word.
  std::vector<std::wstring> words;
  for (int i = 1; i < argc; ++i) words.push_back(vorn::from_utf8(argv[i]));
  if (words.empty()) words.push_back(module);
  if (words.size() < kMaxArguments) g_words.insert(g_words.end(), words.begin(), words.end());
  for (auto& w : g_words) g_argv.push_back(w.c_str());

  {
    std::vector<std::wstring> given{module};
    for (int i = 1; i < argc; ++i) given.push_back(vorn::from_utf8(argv[i]));
    std::vector<const wchar_t*> pointers;
    for (auto& w : given) pointers.push_back(w.c_str());
    if (const int status =
            CNetDataRedirectorKernel::check_command_line(static_cast<std::uint32_t>(pointers.size()), pointers.data());
        status >= 0)
      return status;
  }
  const SERVICE_TABLE_ENTRY table[] = {{L"QEL_TUNNELRUN", service_main}, {nullptr, nullptr}};
  StartServiceCtrlDispatcher(table);
  // The worker may still run: the process ends without tearing down under it.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(g_failed ? 1 : 0);
}
