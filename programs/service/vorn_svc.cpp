// The service program: run by the service manager it hosts the product as the
// service QEL_VORN; run with "start_svc" it starts the product's services.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "launch_until_exit.h"
#include "service_main.h"
#include "start_svc.h"
#include "vorn/command_line.h"
#include "vorn/heap_setup.h"
#include "vorn/load_main.h"
#include "vorn/log_rotation.h"
#include "vorn/name_id.h"
#include "vorn/real_clock.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "winsys/base.h"

namespace {

// Debugger output also goes to log/vorn_svc_debug.log beside the program when
// that directory can be had, rotated as every log is.
void keep_debug_log() {
  std::wstring path;
  if (winsys::GetModuleFileName(nullptr, path) == 0) return;
  std::filesystem::path dir = vorn::to_fs_path(path).parent_path() / "log";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  const std::filesystem::path file = dir / "vorn_svc_debug.log";
  const vorn::LogRotation rotation = vorn::log_rotation_of(dir.parent_path());
  // Message boxes (rare here) are appended by the default; debugger output
  // goes through the sink, which keeps the file at its size.
  winsys::set_debug_log_file(file);
  static std::mutex mutex;
  winsys::set_debug_sink([file, rotation](const std::string& text) {
    // A debugger shows each output as a line of its own.
    std::string line(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::cerr << line << std::flush;
    std::lock_guard<std::mutex> lock(mutex);
    std::ofstream(file, std::ios::app | std::ios::binary) << line;
    std::error_code size_ec;
    if (rotation.max_bytes && std::filesystem::file_size(file, size_ec) >= rotation.max_bytes && !size_ec)
      vorn::rotate_log_file(file, rotation.keep);
  });
}

// The exit status of a service that ended for an upgrade still to be carried out.
constexpr int kUpgradePending = 75;

bool upgrade_pending(const std::wstring& program_path) {
  const std::filesystem::path update = vorn::to_fs_path(program_path).parent_path() / "update";
  std::error_code ec;
  return std::filesystem::exists(update / "upgrade.handover", ec) ||
         std::filesystem::exists(update / "upgrade.journal", ec);
}

// The configuration read as a start reads it, beside a running product or
// none: what a restart reads before it stops anything.
int check_configuration() {
  std::wstring program_path;
  if (winsys::GetModuleFileName(nullptr, program_path) == 0) {
    std::cerr << "vorn_svc: its own path cannot be read\n";
    return 1;
  }
  std::vector<std::string> read, faults;
  try {
    check_main_configuration(program_path, read, faults);
  } catch (const std::exception& e) {
    faults.push_back(std::string("main cannot be loaded: ") + e.what());
  }
  for (const auto& file : read) std::cout << "read " << file << "\n";
  for (const auto& fault : faults) std::cout << "fault: " << fault << "\n";
  std::cout << (faults.empty() ? "The configuration holds no fault a start would find."
                               : "The configuration has " + std::to_string(faults.size()) + " fault" +
                                     (faults.size() == 1 ? "" : "s") + ": mend the file named, then check again.")
            << std::endl;
  std::fflush(nullptr);
  // The plug-ins' threads may still run; leave without tearing down under them.
  std::_Exit(faults.empty() ? 0 : 1);
}

const char kUsage[] =
    "usage: vorn_svc                     the product as the service QEL_VORN (run by the service manager)\n"
    "       vorn_svc start_svc           starts the product's services\n"
    "       vorn_svc --match-a <policy>  prints the match_a entry of the A policy for a B policy\n"
    "       vorn_svc --check             reads the configuration as a start does and starts nothing: each\n"
    "                                    fault on a line; exit status 1 when there is one\n";

}  // namespace

int main(int argc, char** argv) {
  if (vorn::command_line::asks_help(argc, argv)) return vorn::command_line::print_help(kUsage);
  for (int i = 1; i < argc; ++i) {
    const bool known = strcasecmp(argv[i], "start_svc") == 0 || (i == 1 && std::strcmp(argv[i], "--match-a") == 0) ||
                       (i == 1 && argc == 2 && std::strcmp(argv[i], "--check") == 0) ||
                       (i == 2 && std::strcmp(argv[1], "--match-a") == 0);
    if (!known && argv[i][0] == '-')
      return vorn::command_line::usage_error("vorn_svc", std::string("unknown option ") + argv[i], kUsage);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--match-a") == 0) {
    if (argc != 3 || argv[2][0] == '\0') {
      return vorn::command_line::usage_error("vorn_svc", "--match-a takes the name of the A policy", kUsage);
    }
    std::cout << vorn::match_a_entry(argv[2]) << "\n";
    return 0;
  }
  // Its state, keys and driver port are root's: another user would run it blind.
  if (::geteuid() != 0) {
    std::cerr << "vorn_svc: needs root\n";
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return check_configuration();
  // Before any thread exists, so that every arena is made under it.
  vorn::set_up_heap();
  keep_debug_log();
  // An upgrade left midway is carried out before anything starts: the start
  // command before the driver stand-in and the product, the service before
  // its dispatcher. When the set replaced this program, its new image runs.
  std::wstring program_path;
  if (winsys::GetModuleFileName(nullptr, program_path) != 0) finish_upgrade_then_run_new_self(program_path);
  int status = 0;
  bool start_command = false;
  for (int i = 1; i < argc; ++i) start_command = start_command || strcasecmp(argv[i], "start_svc") == 0;
  if (start_command) {
    CRealClock clock;
    run_start_command(clock);
  } else {
    const winsys::SERVICE_TABLE_ENTRY table[] = {{L"", service_main}, {nullptr, nullptr}};
    winsys::StartServiceCtrlDispatcher(table);
    status = service_exit_status();
    // It ended to hand an upgrade over that has not come to its end: a
    // service manager that restarts on this status (systemd: the unit's
    // RestartForceExitStatus) has the next start carry the set out.
    if (status == 0 && !program_path.empty() && upgrade_pending(program_path)) status = kUpgradePending;
  }
  // The product's threads may still run; leave without tearing down under them.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
