// vornservice: the installation's records and its services without systemd.
//   vornservice register [--systemd|--no-systemd]
//                     writes the install key and the service records of the
//                     program directory it lies in (the install runs it)
//   vornservice start [NAME ...]   starts the services (vornshield, QEL_VORN)
//   vornservice stop [NAME ...]    stops them (every installed one, last first)
//   vornservice status             one line per service and per policy; exits 3
//                     unless the services run and every policy protects
// The records live in the state directory ($VORN_STATE_DIR, /var/lib/vorn).
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "install_records.h"
#include "vorn/command_line.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

namespace fs = std::filesystem;
using namespace vorn::admin::install;

namespace {

constexpr std::chrono::seconds kStartLimit{60};
constexpr std::chrono::seconds kStopLimit{60};

const char kUsage[] =
    "usage: vornservice register [--systemd|--no-systemd] | start [NAME ...] | stop [NAME ...] | status\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

fs::path program_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

bool systemd_runs() {
  std::error_code ec;
  return fs::is_directory("/run/systemd/system", ec);
}

std::vector<std::wstring> names_from(int argc, char** argv, int first, std::vector<std::wstring> fallback) {
  if (first >= argc) return fallback;
  std::vector<std::wstring> names;
  for (int i = first; i < argc; ++i) names.push_back(vorn::from_utf8(argv[i]));
  return names;
}

// A service recorded with its systemd unit is systemd's to start and stop.
bool left_to_systemd(const std::wstring& name, const std::string& command) {
  winsys::ServiceRecord r;
  if (!winsys::read_service_record(name, r) || r.unit.empty()) return false;
  std::cerr << "vornservice: " << vorn::to_utf8(name) << " runs under systemd here: systemctl " << command << " "
            << vorn::to_utf8(r.unit) << "\n";
  return true;
}

// Each policy's state as the running product last wrote it (log/policies.status:
// "pid", then name, state and why per line); true when the services that
// protect run and every policy protects.
bool print_policy_states() {
  bool ok = true;
  for (const auto& name : default_start())
    if (state_text(name) != "running") ok = false;
  if (!ok) {
    std::cout << "policies: none protects while the services above are not running\n";
    return false;
  }
  std::ifstream in(program_dir() / "log" / "policies.status");
  std::string line;
  bool current = false;
  if (std::getline(in, line) && line.rfind("pid\t", 0) == 0) {
    const std::string pid = line.substr(4);
    std::error_code ec;
    current = !pid.empty() && fs::equivalent(fs::read_symlink("/proc/" + pid + "/exe", ec), program_dir() / "vorn_svc", ec);
  }
  if (!current) {
    std::cout << "policies: the product has not reported them yet\n";
    return false;
  }
  while (std::getline(in, line)) {
    const auto tab = line.find('\t'), second = line.find('\t', tab == std::string::npos ? tab : tab + 1);
    if (tab == std::string::npos || second == std::string::npos) continue;
    const std::string name = line.substr(0, tab), state = line.substr(tab + 1, second - tab - 1),
                      why = line.substr(second + 1);
    std::cout << "policy " << name << ": " << state;
    if (!why.empty()) std::cout << (state == "protecting" ? " (" + why + ")" : ": " + why);
    std::cout << "\n";
    if (state != "protecting") ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (vorn::command_line::asks_help(argc, argv)) return vorn::command_line::print_help(kUsage);
  if (argc < 2) return usage();
  const std::string command = argv[1];
  try {
    if (command == "register") {
      bool systemd = systemd_runs();
      for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--systemd") == 0)
          systemd = true;
        else if (std::strcmp(argv[i], "--no-systemd") == 0)
          systemd = false;
        else
          return usage();
      }
      for (const auto& line : write_records(program_dir(), systemd)) std::cout << line << "\n";
      return 0;
    }
    if (command == "status") {
      if (argc != 2) return usage();
      // The records are root's: another user would read an installation as missing.
      if (::geteuid() != 0) {
        std::cerr << "vornservice: status needs root\n";
        return 1;
      }
      for (const auto& entry : services())
        std::cout << vorn::to_utf8(entry.name) << ": " << state_text(entry.name) << "\n";
      return print_policy_states() ? 0 : 3;
    }
    if (command == "start" || command == "stop") {
      if (::geteuid() != 0) {
        std::cerr << "vornservice: " << command << " needs root\n";
        return 1;
      }
      int rc = 0;
      if (command == "start") {
        for (const auto& name : names_from(argc, argv, 2, default_start())) {
          std::string why;
          if (left_to_systemd(name, command)) {
            rc = 1;
            break;
          }
          // What the start found (a setting not known, a policy not loaded)
          // is in the service's output: shown here, not only in the files.
          std::string said;
          if (start_and_wait(name, kStartLimit, why, &said)) {
            std::cout << vorn::to_utf8(name) << ": running" << (said.empty() ? "" : "; its start said:")
                      << said << "\n";
          } else {
            std::cerr << "vornservice: " << why << "\n";
            rc = 1;
            break;
          }
        }
      } else {
        std::vector<std::wstring> all;
        for (auto it = services().rbegin(); it != services().rend(); ++it) all.push_back(it->name);
        for (const auto& name : names_from(argc, argv, 2, all)) {
          std::string why;
          if (state_text(name) == "not installed") continue;
          if (left_to_systemd(name, command)) {
            rc = 1;
            continue;
          }
          if (stop_and_wait(name, kStopLimit, why)) {
            std::cout << vorn::to_utf8(name) << ": stopped\n";
          } else {
            std::cerr << "vornservice: " << why << "\n";
            rc = 1;
          }
        }
      }
      return rc;
    }
  } catch (const std::exception& e) {
    std::cerr << "vornservice: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
