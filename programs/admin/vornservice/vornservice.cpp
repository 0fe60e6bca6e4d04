// vornservice: the installation's records and its services without systemd.
// The records live in the state directory ($VORN_STATE_DIR, /var/lib/vorn).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "install_records.h"
#include "vorn/command_line.h"
#include "vorn/room_check.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"
#include "winsys/service_records.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace vorn::admin::install;

namespace {

constexpr std::chrono::seconds kStartLimit{60};
constexpr std::chrono::seconds kStopLimit{60};

const char kUsage[] =
    "usage: vornservice register [--systemd|--no-systemd] | start [NAME ...] | stop [NAME ...] |\n"
    "                   restart [NAME ...] | status | check\n"
    "  register   records the install key and the services of the program directory vornservice lies in\n"
    "             (the install runs it); --systemd makes each start and stop go through its systemd unit\n"
    "  start      starts the services (vornshield, then QEL_VORN, which starts its helper programs); a\n"
    "             start that fails stops again what this start started\n"
    "  stop       stops them (every installed one, last first); without names also ends every other\n"
    "             process of the installation's programs that its records do not know\n"
    "  restart    stop, then start again: the names given, or without names every service that ran\n"
    "             (an optional one too) and the default ones; it checks the configuration first and\n"
    "             stops nothing when that finds a fault (so does a start while QEL_VORN runs), nor\n"
    "             while the state directory has no room (so does a start)\n"
    "  status     one line per service and per policy\n"
    "  check      reads the configuration (cfg/a_cfg.xml or b_cfg.xml, the tunables file and its\n"
    "             policies) as a start reads it, starting nothing: each fault with its file (a syntax\n"
    "             error with its line and column), a key nothing reads, a policy that cannot be loaded\n"
    "The services: vornshield, QEL_VORN; optional, started only when named: QEL_ALERT, QEL_TUNNELRUN.\n"
    "Environment: VORN_STATE_DIR, the installation's state directory (/var/lib/vorn when unset): its\n"
    "  service records, registry and driver port; host B on host A's machine has its own.\n"
    "Exit status: 0 done (status: the services run and every policy protects; check: no fault); 1 failed\n"
    "  (also: not root; check: a fault); 2 bad command line; status only: 3 a service is not running,\n"
    "  4 processes of the installation run that no service record knows, 150 the services run but a\n"
    "  policy does not protect.\n";

// status: the services run, but a policy does not protect (LSB leaves
// 150-199 to the application; its 3 is "not running").
constexpr int kNotProtecting = 150;
constexpr int kNotRunning = 3;
// LSB's "status unknown": processes of the installation run unknown to its records.
constexpr int kUnknown = 4;
// How long the processes a stop finds outside the records have for SIGTERM.
constexpr std::chrono::seconds kStrayLimit{15};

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

// A service started only when named: not running is its normal state.
bool optional_service(const std::wstring& name) {
  const auto defaults = default_start();
  return std::find(defaults.begin(), defaults.end(), name) == defaults.end();
}

// Whether the process is the installation's program of that name.
bool runs_program(const std::string& pid, const char* program) {
  std::error_code ec;
  return !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos &&
         fs::equivalent(fs::read_symlink("/proc/" + pid + "/exe", ec), program_dir() / program, ec);
}

// Why the running vornshield leaves protected files or directories without
// their fanotify marks (log/marks.status: "pid", then "unmarked", the
// directories' and files' counts and why); empty: every one is marked.
std::string marks_shortfall() {
  std::ifstream in(program_dir() / "log" / "marks.status");
  std::string line;
  if (!std::getline(in, line) || line.rfind("pid\t", 0) != 0 || !runs_program(line.substr(4), "vornshield"))
    return {};
  if (!std::getline(in, line) || line.rfind("unmarked\t", 0) != 0) return {};
  const auto why = line.find('\t', line.find('\t', std::strlen("unmarked\t")) + 1);
  if (line.compare(std::strlen("unmarked\t"), 4, "0\t0\t") == 0 || why == std::string::npos) return {};
  return line.substr(why + 1);
}

// Each policy's state as the running product last wrote it (log/policies.status:
// "pid", then name, state and why per line); true when the services that
// protect run and every policy protects. A policy cannot protect while
// vornshield leaves marks out, whatever the product last said.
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
    current = runs_program(line.substr(4), "vorn_svc");
  }
  if (!current) {
    std::cout << "policies: the product has not reported them yet\n";
    return false;
  }
  const std::string unmarked = marks_shortfall();
  while (std::getline(in, line)) {
    const auto tab = line.find('\t'), second = line.find('\t', tab == std::string::npos ? tab : tab + 1);
    if (tab == std::string::npos || second == std::string::npos) continue;
    const std::string name = line.substr(0, tab);
    std::string state = line.substr(tab + 1, second - tab - 1), why = line.substr(second + 1);
    if (state == "protecting" && !unmarked.empty()) {
      state = "not protecting";
      why = "vornshield: " + unmarked;
    }
    std::cout << "policy " << name << ": " << state;
    if (!why.empty()) std::cout << (state == "protecting" ? " (" + why + ")" : ": " + why);
    std::cout << "\n";
    if (state != "protecting") ok = false;
  }
  return ok;
}

// What the last start of the product by its start command (masterwatch's)
// told of its failure, when no record was written since: the failure is
// then the service's latest news.
std::string start_failure_told() {
  const fs::path told = program_dir() / "log" / "start_failure.status";
  std::error_code ec;
  const auto told_at = fs::last_write_time(told, ec);
  if (ec) return {};
  const auto recorded_at = fs::last_write_time(winsys::records::file_of(L"QEL_VORN"), ec);
  if (!ec && recorded_at > told_at) return {};
  std::ifstream in(told);
  std::string line;
  std::getline(in, line);
  const std::string own = "The product's service QEL_VORN ";
  return line.rfind(own, 0) == 0 ? line.substr(own.size()) : line;
}

// The product's own reading of the configuration (vorn_svc --check), its
// lines on this program's output; true when it found no fault.
bool configuration_holds() {
  const std::string program = (program_dir() / "vorn_svc").string();
  const std::vector<std::string> args = {program, "--check"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::cout.flush();
  pid_t pid = -1;
  if (const int err = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); err != 0) {
    std::cerr << "vornservice: " << program << " cannot be run to check the configuration: " << std::strerror(err)
              << "\n";
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
      bool running = true;
      for (const auto& entry : services()) {
        const std::string state = state_text(entry.name);
        if (state == "not installed" && optional_service(entry.name)) continue;
        if (optional_service(entry.name) && state == "stopped") {
          std::cout << vorn::to_utf8(entry.name) << ": not running (optional: vornservice start "
                    << vorn::to_utf8(entry.name) << ")\n";
          continue;
        }
        std::cout << vorn::to_utf8(entry.name) << ": " << state;
        // A service that does not run while its state cannot be written is
        // not started by anyone until there is room: said here, with where.
        if (state != "running" && state != "not installed") {
          if (const std::string cause = vorn::lack_of_room({{"the state directory", winsys::state_dir()}}); !cause.empty())
            std::cout << " (it cannot start: " << cause << ")";
          else if (entry.name == L"QEL_VORN")
            if (const std::string told = start_failure_told(); !told.empty()) std::cout << " (" << told << ")";
        }
        std::cout << "\n";
        if (!optional_service(entry.name) && state != "running") running = false;
      }
      // Processes the records do not know of (a start or stop a full disk
      // kept from them) make every line above uncertain.
      const auto unknown = unrecorded_processes(program_dir());
      for (const auto& p : unknown)
        std::cout << "also running, known to no service record: " << p.program << " (pid " << p.pid
                  << "; vornservice stop ends it)\n";
      const bool protecting = print_policy_states();
      if (!unknown.empty()) return kUnknown;
      return !running ? kNotRunning : protecting ? 0 : kNotProtecting;
    }
    if (command == "check") {
      if (argc != 2) return usage();
      if (::geteuid() != 0) {
        std::cerr << "vornservice: check needs root\n";
        return 1;
      }
      return configuration_holds() ? 0 : 1;
    }
    if (command == "start" || command == "stop" || command == "restart") {
      if (::geteuid() != 0) {
        std::cerr << "vornservice: " << command << " needs root\n";
        return 1;
      }
      int rc = 0;
      // A restart without names starts again what ran: the default services
      // and an optional one that was started by hand.
      std::vector<std::wstring> to_start = names_from(argc, argv, 2, default_start());
      if (command == "restart" && argc == 2) {
        to_start.clear();
        for (const auto& entry : services())
          if (!optional_service(entry.name) || state_text(entry.name) == "running") to_start.push_back(entry.name);
      }
      // Every start writes its service's record in the state directory: with
      // no room there it fails, and a restart would first have ended what
      // runs, masterwatch with it, leaving nothing to start the product once
      // there is room. Refused before anything is stopped.
      const bool starts_something =
          command == "restart" || std::any_of(to_start.begin(), to_start.end(),
                                              [](const std::wstring& name) { return state_text(name) != "running"; });
      if (command != "stop" && starts_something)
        if (const std::string cause = vorn::lack_of_room({{"the state directory", winsys::state_dir()}});
            !cause.empty()) {
          const auto running = product_processes(program_dir());
          const bool watched = std::any_of(running.begin(), running.end(),
                                           [](const ProductProcess& p) { return p.program == "masterwatch"; });
          std::cerr << "vornservice: " << command << " refused: nothing was stopped or started: " << cause << "; "
                    << (watched ? "masterwatch starts the product again as soon as there is room"
                                : "run it again once there is room")
                    << "\n";
          return 1;
        }
      // A restart reads the configuration before it stops anything, and so
      // does a start while the product runs: a file that would keep the
      // product from starting, or start it without a setting or a policy,
      // leaves what runs running.
      const bool product_named = std::find(to_start.begin(), to_start.end(), L"QEL_VORN") != to_start.end();
      if (command != "stop" && product_named && (command == "restart" || state_text(L"QEL_VORN") == "running") &&
          !configuration_holds()) {
        std::cerr << "vornservice: " << command << " refused: nothing was stopped or started; mend the "
                  << "configuration, then check it with: vornservice check\n";
        return 1;
      }
      if (command == "stop" || command == "restart") {
        std::vector<std::wstring> all;
        for (auto it = services().rbegin(); it != services().rend(); ++it) all.push_back(it->name);
        std::vector<std::wstring> names = names_from(argc, argv, 2, all);
        if (command == "restart" && argc > 2) std::reverse(names.begin(), names.end());
        for (const auto& name : names) {
          std::string why;
          const std::string before = state_text(name);
          if (before == "not installed") continue;
          if (left_to_systemd(name, command)) {
            rc = 1;
            continue;
          }
          if (stop_and_wait(name, kStopLimit, why)) {
            // Only what this stop ended is listed.
            if (before != "stopped") std::cout << vorn::to_utf8(name) << ": stopped\n";
          } else {
            std::cerr << "vornservice: " << why << "\n";
            rc = 1;
          }
        }
        // Whatever the records say (a full disk may have kept a start or a
        // stop from them): no process of the installation is left running.
        if (argc == 2) {
          std::vector<std::string> lines;
          std::string why;
          const bool ended = end_product_processes(program_dir(), kStrayLimit, lines, why);
          for (const auto& line : lines) std::cout << line << "\n";
          if (!ended) {
            std::cerr << "vornservice: " << why << "\n";
            rc = 1;
          }
        }
        if (command == "stop" || rc != 0) return rc;
      }
      // What this start started is stopped again when a later service fails
      // to start: a failed start leaves nothing of it running.
      std::vector<std::wstring> started;
      for (const auto& name : to_start) {
        std::string why;
        if (left_to_systemd(name, "start")) {
          rc = 1;
          break;
        }
        const bool was_running = state_text(name) == "running";
        // What the start found (a setting not known, a policy not loaded)
        // is in the service's output: shown here, not only in the files.
        std::string said;
        if (start_and_wait(name, kStartLimit, why, &said)) {
          std::cout << vorn::to_utf8(name) << ": running" << (said.empty() ? "" : "; its start said:") << said
                    << "\n";
          if (!was_running) started.push_back(name);
        } else {
          std::cerr << "vornservice: " << why << "\n";
          rc = 1;
          break;
        }
      }
      if (rc != 0) {
        for (auto it = started.rbegin(); it != started.rend(); ++it) {
          std::string why;
          if (stop_and_wait(*it, kStopLimit, why))
            std::cout << vorn::to_utf8(*it) << ": stopped again (the start failed)\n";
          else
            std::cerr << "vornservice: " << why << "\n";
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
