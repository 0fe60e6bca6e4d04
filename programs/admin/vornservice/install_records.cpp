#include "install_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "admin_kit.h"
#include "vorn/marks_sysctl.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/registry.h"
#include "winsys/service_manager.h"
#include "winsys/service_records.h"

namespace fs = std::filesystem;
using namespace winsys;

namespace vorn::admin::install {

namespace {

std::string error_text(const std::string& what, std::uint32_t code) {
  return what + " (error " + std::to_string(code) + ")";
}

// Another installation holds a key or record when the directory it names
// still has the product in it.
bool other_installation(const fs::path& named, const fs::path& program_dir) {
  std::error_code ec;
  if (named.empty() || fs::equivalent(named, program_dir, ec)) return false;
  return fs::exists(named / "vorn_svc", ec);
}

void set_string(HKEY key, const std::wstring& name, const std::wstring& value) {
  std::string bytes = vorn::to_utf8(value);
  bytes.push_back('\0');
  const LSTATUS rc = RegSetValueEx(key, name, REG_SZ, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   static_cast<std::uint32_t>(bytes.size()));
  if (rc != 0) throw std::runtime_error(error_text("cannot set " + vorn::to_utf8(name), static_cast<std::uint32_t>(rc)));
}

void write_install_key(const fs::path& program_dir, std::vector<std::string>& lines) {
  const std::string key_text = vorn::to_utf8(kInstallKey);
  std::wstring named;
  if (read_string_value(kInstallKey, kInstallPathValue, named) && other_installation(vorn::to_fs_path(named), program_dir)) {
    lines.push_back("Kept: " + key_text + " (InstallPath " + vorn::to_utf8(named) + ", another installation)");
    return;
  }
  HKEY key = nullptr;
  std::uint32_t disposition = 0;
  const LSTATUS rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kInstallKey, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key, &disposition);
  if (rc != 0) throw std::runtime_error(error_text("cannot create " + key_text, static_cast<std::uint32_t>(rc)));
  try {
    // Written only when it changes: while the product runs, the driver
    // refuses any other process a change of its key.
    std::wstring path;
    if (!read_string_value(kInstallKey, kInstallPathValue, path) || path != vorn::from_fs_path(program_dir))
      set_string(key, kInstallPathValue, vorn::from_fs_path(program_dir));
    // A deployment may have named the product and its console: kept.
    const ProductIdentity defaults;
    std::wstring v;
    if (!read_string_value(kInstallKey, L"DisplayName", v) || v.empty())
      set_string(key, L"DisplayName", defaults.display_name);
    if (!read_string_value(kInstallKey, L"ConsoleAddress", v) || v.empty())
      set_string(key, L"ConsoleAddress", defaults.console_address);
  } catch (...) {
    RegCloseKey(key);
    throw;
  }
  RegCloseKey(key);
  lines.push_back("Recorded: " + key_text + " (InstallPath " + program_dir.string() + ")");
}

void write_service(const ServiceEntry& entry, const fs::path& program_dir, bool systemd,
                   std::vector<std::string>& lines) {
  const std::string name = vorn::to_utf8(entry.name);
  ServiceRecord wanted;
  wanted.name = entry.name;
  wanted.type = entry.type;
  wanted.start_type = entry.start_type;
  wanted.executable = vorn::from_fs_path(program_dir / entry.program);
  wanted.unit = systemd ? vorn::from_utf8(entry.unit) : L"";
  std::string outcome;
  const bool ok = records::locked([&] {
    ServiceRecord r;
    if (!records::load(entry.name, r)) {
      outcome = "Recorded";
      return records::store(wanted);
    }
    if (other_installation(vorn::to_fs_path(r.executable).parent_path(), program_dir)) {
      outcome = "Kept";
      return true;
    }
    // A re-install keeps the state of a service that runs.
    r.type = wanted.type;
    r.start_type = wanted.start_type;
    r.executable = wanted.executable;
    r.arguments.clear();
    r.unit = wanted.unit;
    outcome = "Updated";
    return records::store(r);
  });
  if (!ok) throw std::runtime_error(error_text("cannot record the service " + name, GetLastError()));
  lines.push_back(outcome + ": service " + name + " (" + vorn::to_utf8(wanted.executable) +
                  (wanted.unit.empty() ? "" : ", unit " + entry.unit) + ")" +
                  (outcome == "Kept" ? ", another installation" : ""));
}

// The service's state as the manager sees it; false when it is not recorded.
bool current_state(const std::wstring& name, std::uint32_t& state) {
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service = OpenService(manager, name.c_str(), SERVICE_QUERY_STATUS);
  bool ok = false;
  if (service) {
    SERVICE_STATUS_PROCESS status;
    std::uint32_t needed = 0;
    ok = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<std::uint8_t*>(&status),
                              sizeof status, &needed);
    if (ok) state = status.dwCurrentState;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return ok;
}

template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs one call on an opened service; false (why set) when it cannot be opened.
template <class Fn>
bool with_service(const std::wstring& name, std::uint32_t access, std::string& why, Fn fn) {
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    why = error_text("no service manager", GetLastError());
    return false;
  }
  SC_HANDLE service = OpenService(manager, name.c_str(), access);
  bool ok = false;
  if (!service) {
    why = error_text(vorn::to_utf8(name) + " is not installed", GetLastError());
  } else {
    ok = fn(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return ok;
}

}  // namespace

const std::vector<ServiceEntry>& services() {
  static const std::vector<ServiceEntry> list{
      {L"vornshield", "vornshield", "vornshield.service", SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START},
      {L"QEL_VORN", "vorn_svc", "vorn.service", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START},
      {L"QEL_ALERT", "chimehall_svc", "chimehall.service", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START},
      {L"QEL_TUNNELRUN", "tunnelrun_svc", "tunnelrun.service", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START},
  };
  return list;
}

std::vector<std::wstring> default_start() { return {L"vornshield", L"QEL_VORN"}; }

namespace {
// The installation's own sysctl file of the fanotify marks' limit, with the
// limit in force: vornshield raises both while it is there. One already there
// is kept (a re-install keeps a limit raised for the site).
void write_marks_sysctl(const fs::path& program_dir, std::vector<std::string>& lines) {
  const fs::path file = vorn::marks_sysctl_file(program_dir);
  std::error_code ec;
  if (fs::exists(file, ec)) {
    lines.push_back("Marks limit: " + file.string() + " kept");
    return;
  }
  std::ifstream proc(vorn::kMarksLimitProc);
  long long limit = 0;
  if (!(proc >> limit)) return;  // no fanotify in this kernel
  if (!fs::is_directory(file.parent_path(), ec)) {
    lines.push_back("Marks limit: no " + file.parent_path().string() + "; vornshield tells what it lacks instead");
    return;
  }
  const fs::path tmp = file.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << vorn::marks_sysctl_text(program_dir, limit);
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  fs::rename(tmp, file);
  lines.push_back("Marks limit: " + file.string() + " (" + vorn::kMarksSysctlKey + " = " + std::to_string(limit) +
                  ", raised by vornshield as the protected trees need)");
}
}  // namespace

std::vector<std::string> write_records(const fs::path& program_dir, bool systemd) {
  std::vector<std::string> lines;
  write_install_key(program_dir, lines);
  write_marks_sysctl(program_dir, lines);
  for (const auto& entry : services()) {
    std::error_code ec;
    if (fs::exists(program_dir / entry.program, ec)) write_service(entry, program_dir, systemd, lines);
  }
  return lines;
}

namespace {
// What a service wrote since offset, its last lines at most: the reason it
// gave when it ended while it started.
std::string output_since(const std::wstring& name, std::uintmax_t offset) {
  constexpr std::size_t kMaxLines = 20;
  std::ifstream in(vorn::to_fs_path(service_output_file(name)), std::ios::binary);
  if (!in) return "";
  in.seekg(static_cast<std::streamoff>(offset));
  std::deque<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    lines.push_back(line);
    if (lines.size() > kMaxLines) lines.pop_front();
  }
  std::string text;
  for (auto& l : lines) text += "\n  " + l;
  return text;
}
}  // namespace

bool start_and_wait(const std::wstring& name, std::chrono::milliseconds limit, std::string& why,
                    std::string* said) {
  std::uint32_t state = 0;
  if (current_state(name, state) && state == SERVICE_RUNNING) return true;
  std::error_code ec;
  std::uintmax_t output_before = fs::file_size(vorn::to_fs_path(service_output_file(name)), ec);
  if (ec) output_before = 0;
  const bool started = with_service(name, SERVICE_START | SERVICE_QUERY_STATUS, why, [&](SC_HANDLE service) {
    if (StartService(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) return true;
    why = error_text("cannot start " + vorn::to_utf8(name), GetLastError());
    return false;
  });
  if (!started) return false;
  bool ended = false;
  const bool running = poll_until(
      [&] {
        if (!current_state(name, state)) return false;
        ended = state == SERVICE_STOPPED;
        return state == SERVICE_RUNNING || ended;
      },
      limit);
  if (running && !ended) {
    if (said) *said = output_since(name, output_before);
    return true;
  }
  why = vorn::to_utf8(name) + (ended ? " ended while it started (its output: " + vorn::to_utf8(service_output_file(name)) +
                                           ")" + output_since(name, output_before)
                                     : " did not report running in time");
  return false;
}

bool stop_and_wait(const std::wstring& name, std::chrono::milliseconds limit, std::string& why) {
  std::uint32_t state = 0;
  if (!current_state(name, state) || state == SERVICE_STOPPED) return true;
  const bool asked = with_service(name, SERVICE_STOP | SERVICE_QUERY_STATUS, why, [&](SC_HANDLE service) {
    SERVICE_STATUS status;
    if (ControlService(service, SERVICE_CONTROL_STOP, &status) || GetLastError() == ERROR_SERVICE_NOT_ACTIVE)
      return true;
    // A service that takes no stop control (the product), or none yet (still
    // starting, or its report of running never recorded), is stopped as
    // systemd and the system's shutdown stop it: the shutdown control.
    if (GetLastError() == ERROR_INVALID_SERVICE_CONTROL || GetLastError() == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
      SERVICE_STATUS_PROCESS process;
      std::uint32_t needed = 0;
      if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<std::uint8_t*>(&process),
                               sizeof process, &needed) &&
          process.dwProcessId != 0) {
        if (::kill(static_cast<pid_t>(process.dwProcessId), SIGTERM) == 0) return true;
        set_last_error_from_errno();
      }
    }
    why = error_text("cannot stop " + vorn::to_utf8(name), GetLastError());
    return false;
  });
  if (!asked) return false;
  if (poll_until([&] { return current_state(name, state) && state == SERVICE_STOPPED; }, limit)) return true;
  why = vorn::to_utf8(name) + " did not stop in time";
  return false;
}

std::string state_text(const std::wstring& name) {
  std::uint32_t state = 0;
  if (!current_state(name, state)) return "not installed";
  switch (state) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "starting";
    case SERVICE_STOP_PENDING:
      return "stopping";
    case SERVICE_RUNNING:
      return "running";
    default:
      return "state " + std::to_string(state);
  }
}

namespace {

// The programs whose processes are the installation's: its services, the
// console hosts and the helpers the product starts.
bool product_program(const std::string& name) {
  for (const auto& entry : services())
    if (entry.program == name) return true;
  for (const char* helper : {"deskhand", "vornlaunch", "masterwatch", "eventglass", "sysglean", "shellsift"})
    if (name == helper) return true;
  return false;
}

// A small /proc file, read with read(2): the process may end between the
// open and the read, which is no error here, only no answer.
std::optional<std::string> proc_text(const std::string& path, std::size_t limit = 64 * 1024) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0 || text.size() >= limit) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

int parent_of(int pid) {
  const auto stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 4 > stat->size()) return 0;
  // After the name: the state, then the parent.
  try {
    return std::stoi(stat->substr(close + 4));
  } catch (...) {
    return 0;
  }
}

// The state directory a process works with, as its environment names it.
fs::path state_dir_of(int pid) {
  const auto env = proc_text("/proc/" + std::to_string(pid) + "/environ", 1024 * 1024);
  if (!env) return {};
  const std::string key = "VORN_STATE_DIR=";
  for (std::size_t at = 0; at < env->size();) {
    const std::size_t end = std::min(env->find('\0', at), env->size());
    if (env->compare(at, key.size(), key) == 0 && end > at + key.size())
      return fs::path(env->substr(at + key.size(), end - at - key.size()));
    at = end + 1;
  }
  return winsys::kDefaultStateDir;
}

bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return a.lexically_normal() == b.lexically_normal() || fs::equivalent(a, b, ec);
}

// This process and those it was started from: never ended by a stop of theirs.
std::set<int> own_line() {
  std::set<int> line;
  for (int pid = static_cast<int>(::getpid()); pid > 1 && line.insert(pid).second;) pid = parent_of(pid);
  return line;
}

}  // namespace

std::vector<ProductProcess> product_processes(const fs::path& program_dir) {
  std::vector<ProductProcess> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const std::set<int> own = own_line();
  const fs::path state = winsys::state_dir();
  while (const dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || own.count(pid)) continue;
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (ec) continue;
    // A program replaced under its running process.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    const fs::path program(exe);
    if (!product_program(program.filename().string()) || !same_dir(program.parent_path(), program_dir)) continue;
    // Another instance of the same directory with a state of its own.
    const fs::path its_state = state_dir_of(pid);
    if (its_state.empty() || !same_dir(its_state, state)) continue;
    found.push_back({pid, parent_of(pid), program.filename().string()});
  }
  ::closedir(proc);
  return found;
}

std::vector<ProductProcess> unrecorded_processes(const fs::path& program_dir) {
  const auto all = product_processes(program_dir);
  std::set<int> recorded;
  for (const auto& entry : services()) {
    ServiceRecord r;
    if (!read_service_record(entry.name, r)) continue;
    records::refresh(r);
    if (r.state != SERVICE_STOPPED && r.pid != 0) recorded.insert(static_cast<int>(r.pid));
  }
  std::vector<ProductProcess> left;
  for (const auto& p : all) {
    bool own = recorded.count(p.pid) > 0;
    // A service's own children (its helpers, its start command's programs).
    for (int up = p.parent, steps = 0; !own && up > 1 && steps < 32; up = parent_of(up), ++steps)
      own = recorded.count(up) > 0;
    // Helpers started by an earlier instance serve the one that runs now.
    const bool service_program = std::any_of(services().begin(), services().end(),
                                             [&](const ServiceEntry& s) { return s.program == p.program; });
    if (!own && !(service_program || recorded.empty())) own = true;
    if (!own) left.push_back(p);
  }
  return left;
}

bool end_product_processes(const fs::path& program_dir, std::chrono::milliseconds limit,
                           std::vector<std::string>& lines, std::string& why) {
  // The watchdog would start the product again, and the driver stand-in's
  // clients are the product's processes: first the one, last the other.
  const auto rank = [](const std::string& program) {
    return program == "masterwatch" ? 0 : program == "vornshield" ? 2 : 1;
  };
  std::set<int> told;
  for (int round = 0; round <= 2; ++round) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<ProductProcess> left;
      for (const auto& p : product_processes(program_dir))
        if (rank(p.program) <= round) left.push_back(p);
      if (left.empty()) break;
      const bool late = std::chrono::steady_clock::now() >= deadline;
      if (late && std::chrono::steady_clock::now() >= deadline + std::chrono::seconds(5)) {
        why = "process " + std::to_string(left.front().pid) + " (" + left.front().program +
              ") still runs after SIGKILL";
        return false;
      }
      for (const auto& p : left) {
        if (told.insert(p.pid).second)
          lines.push_back(p.program + " (pid " + std::to_string(p.pid) + ") was still running: ended");
        ::kill(p.pid, late ? SIGKILL : SIGTERM);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return true;
}

}  // namespace vorn::admin::install
