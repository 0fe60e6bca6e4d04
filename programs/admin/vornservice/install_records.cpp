#include "install_records.h"

#include <signal.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "admin_kit.h"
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

std::vector<std::string> write_records(const fs::path& program_dir, bool systemd) {
  std::vector<std::string> lines;
  write_install_key(program_dir, lines);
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
    // A service that takes no stop control (the product) is stopped as
    // systemd and the system's shutdown stop it: the shutdown control.
    if (GetLastError() == ERROR_INVALID_SERVICE_CONTROL) {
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

}  // namespace vorn::admin::install
