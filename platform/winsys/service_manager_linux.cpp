// The manager side of the service stand-in: handles, records, starts, controls.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"
#include "winsys/service_records.h"

extern char** environ;

namespace fs = std::filesystem;

namespace winsys {

struct ScHandleData {
  bool is_manager = false;
  std::wstring name;
  std::uint32_t access = 0;
};

namespace {

// How long a start waits for the process of the last stop to end.
constexpr auto kStoppedProcessPatience = std::chrono::seconds(30);
// How long a process whose start failed may take to end once asked.
constexpr auto kStartedProcessPatience = std::chrono::seconds(10);

std::mutex g_handles_mutex;
std::set<ScHandleData*>& live_handles() {
  static auto* handles = new std::set<ScHandleData*>;
  return *handles;
}

SC_HANDLE new_handle(bool manager, const std::wstring& name, std::uint32_t access) {
  auto* h = new ScHandleData{manager, name, access};
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  live_handles().insert(h);
  return h;
}

bool is_live(SC_HANDLE h, bool manager) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  return h && live_handles().count(h) && h->is_manager == manager;
}

bool check_service(SC_HANDLE h, std::uint32_t access) {
  if (!is_live(h, false)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if ((h->access & access) != access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

void fill_status(const ServiceRecord& r, SERVICE_STATUS& s) {
  s.dwServiceType = r.type;
  s.dwCurrentState = r.state;
  s.dwControlsAccepted = r.controls_accepted;
  s.dwWin32ExitCode = r.exit_code;
  s.dwServiceSpecificExitCode = 0;
  s.dwCheckPoint = r.checkpoint;
  s.dwWaitHint = r.wait_hint;
}

// Starts argv with a clean signal state in a session of its own.
bool spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
           const fs::path& output, pid_t& pid) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto key_of = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || key_of(x) == key_of(entry);
    if (!replaced) env_store.push_back(entry);
  }
  for (const auto& x : extra_env) env_store.push_back(x);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetLastError(win32_from_errno(rc));
    return false;
  }
  return true;
}

bool start_through_unit(ServiceRecord& r) {
  pid_t pid = 0;
  if (!spawn({"/bin/systemctl", "start", "--no-block", narrow(r.unit)}, {}, {}, pid)) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
    return false;
  }
  r.pid = 0;
  r.pid_start = 0;
  r.start_requested = static_cast<std::uint64_t>(std::time(nullptr));
  return true;
}

bool start_process(ServiceRecord& r, std::uint32_t argc, const wchar_t** argv) {
  std::vector<std::string> args{narrow(r.executable)};
  for (const auto& a : r.arguments) args.push_back(narrow(a));
  for (std::uint32_t i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  std::vector<std::string> env{"VORN_SERVICE_NAME=" + narrow(r.name),
                               "VORN_STATE_DIR=" + state_dir().string()};
  pid_t pid = 0;
  if (!spawn(args, env, records::file_of(r.name).replace_extension(".out"), pid)) return false;
  r.pid = static_cast<std::uint32_t>(pid);
  r.pid_start = records::process_start_ticks(r.pid);
  return true;
}

// Ends a process this start spawned: asked first, as a stop asks, then killed.
void end_started(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStartedProcessPatience;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The record with the state its process is really in.
bool load_current(const std::wstring& name, ServiceRecord& r) {
  return records::locked([&] {
    if (!records::load(name, r)) return false;
    records::refresh(r);
    return true;
  });
}

int signal_of(std::uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SIGINT;
    case SERVICE_USER_CONTROL_RELOAD:
      return SIGUSR1;
    default:
      return 0;
  }
}

}  // namespace

SC_HANDLE OpenSCManager(const wchar_t* machine, const wchar_t*, std::uint32_t access) {
  if (machine && *machine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A missing state directory is an empty database; one we may not read is not.
  fs::path dir = state_dir();
  if (::access(dir.c_str(), F_OK) == 0 && ::access(dir.c_str(), R_OK | X_OK) != 0) {
    set_last_error_from_errno();
    return nullptr;
  }
  return new_handle(true, L"", access);
}

SC_HANDLE OpenService(SC_HANDLE manager, const wchar_t* name, std::uint32_t access) {
  if (!is_live(manager, true)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::wstring n = name ? name : L"";
  if (!records::valid_name(n)) return nullptr;
  ServiceRecord r;
  if (!records::load(n, r)) return nullptr;
  return new_handle(false, r.name, access);
}

SC_HANDLE CreateService(SC_HANDLE manager, const ServiceRecord& record, std::uint32_t access) {
  if (!is_live(manager, true)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((manager->access & SC_MANAGER_CREATE_SERVICE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!records::valid_name(record.name)) return nullptr;
  bool ok = records::locked([&] {
    std::error_code ec;
    if (fs::exists(records::file_of(record.name), ec)) {
      SetLastError(ERROR_SERVICE_EXISTS);
      return false;
    }
    ServiceRecord fresh = record;
    fresh.state = SERVICE_STOPPED;
    fresh.pid = 0;
    fresh.pid_start = 0;
    fresh.controls_accepted = 0;
    return records::store(fresh);
  });
  return ok ? new_handle(false, record.name, access) : nullptr;
}

bool DeleteService(SC_HANDLE service) {
  if (!check_service(service, DELETE_ACCESS)) return false;
  return records::locked([&] {
    std::error_code ec;
    if (!fs::remove(records::file_of(service->name), ec)) {
      SetLastError(ec ? win32_from_errno(ec.value()) : ERROR_SERVICE_DOES_NOT_EXIST);
      return false;
    }
    return true;
  });
}

bool StartService(SC_HANDLE service, std::uint32_t argc, const wchar_t** argv) {
  if (!check_service(service, SERVICE_START)) return false;
  // A process that has reported its stop may still be ending, holding what
  // its instance holds (the product's single-instance lock above all): the
  // new one is started once it has ended, as systemd starts a unit again
  // only once its last process is gone.
  ServiceRecord before;
  if (!records::locked([&] { return records::load(service->name, before); })) return false;
  const auto ending = [](const ServiceRecord& r) {
    return r.stopped_pid != 0 && r.stopped_pid_start != 0 &&
           records::process_start_ticks(r.stopped_pid) == r.stopped_pid_start;
  };
  const auto deadline = std::chrono::steady_clock::now() + kStoppedProcessPatience;
  while (ending(before) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The lock is held across the spawn so that the new process's first status
  // report cannot be overwritten by this start's own record.
  pid_t unrecorded = 0;
  const bool ok = records::locked([&] {
    ServiceRecord r;
    if (!records::load(service->name, r)) return false;
    records::refresh(r);
    if (r.state != SERVICE_STOPPED || ending(r)) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return false;
    }
    r.stopped_pid = 0;
    r.stopped_pid_start = 0;
    bool started = r.unit.empty() ? start_process(r, argc, argv) : start_through_unit(r);
    if (!started) return false;
    bool driver = r.type == SERVICE_KERNEL_DRIVER || r.type == SERVICE_FILE_SYSTEM_DRIVER;
    // Drivers do not report; they run as long as their process does, and
    // stop (unload) when asked.
    r.state = driver ? SERVICE_RUNNING : SERVICE_START_PENDING;
    r.controls_accepted = driver ? SERVICE_ACCEPT_STOP : 0;
    r.checkpoint = 0;
    r.wait_hint = driver ? 0 : 2000;
    r.exit_code = 0;
    if (records::store(r)) return true;
    if (r.unit.empty()) unrecorded = static_cast<pid_t>(r.pid);
    return false;
  });
  // A start its record cannot tell of (a full disk) would run unknown to
  // every later status, stop and start: what it started is stopped again,
  // once the lock is free for the process's own last report.
  if (!ok && unrecorded > 0) {
    const std::uint32_t err = GetLastError();
    end_started(unrecorded);
    SetLastError(err);
  }
  return ok;
}

bool QueryServiceStatusEx(SC_HANDLE service, std::uint32_t level, std::uint8_t* buffer, std::uint32_t size,
                          std::uint32_t* needed) {
  if (!check_service(service, SERVICE_QUERY_STATUS)) return false;
  if (level != SC_STATUS_PROCESS_INFO) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (needed) *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  ServiceRecord r;
  if (!load_current(service->name, r)) return false;
  SERVICE_STATUS_PROCESS p;
  fill_status(r, p);
  p.dwProcessId = r.pid;
  std::memcpy(buffer, &p, sizeof p);
  return true;
}

bool ControlService(SC_HANDLE service, std::uint32_t control, SERVICE_STATUS* status) {
  std::uint32_t access = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                         : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                         : (control >= 128 && control <= 255)     ? SERVICE_USER_DEFINED_CONTROL
                                                                  : 0;
  if (access == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!check_service(service, access)) return false;
  ServiceRecord r;
  if (!load_current(service->name, r)) return false;
  if (status) fill_status(r, *status);
  if (r.state == SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return false;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return true;
  if (r.state != SERVICE_RUNNING || r.pid == 0) {
    SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return false;
  }
  if (control == SERVICE_CONTROL_STOP && !(r.controls_accepted & SERVICE_ACCEPT_STOP)) {
    SetLastError(ERROR_INVALID_SERVICE_CONTROL);
    return false;
  }
  int sig = signal_of(control);
  if (sig == 0) {
    SetLastError(ERROR_INVALID_SERVICE_CONTROL);
    return false;
  }
  if (::kill(static_cast<pid_t>(r.pid), sig) != 0) {
    SetLastError(errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : win32_from_errno(errno));
    return false;
  }
  // A driver reports nothing: it is stopping until its process has ended.
  if (control == SERVICE_CONTROL_STOP && (r.type == SERVICE_KERNEL_DRIVER || r.type == SERVICE_FILE_SYSTEM_DRIVER)) {
    records::locked([&] {
      ServiceRecord now;
      if (!records::load(service->name, now)) return false;
      records::refresh(now);
      if (now.state != SERVICE_RUNNING || now.pid != r.pid) return true;
      now.state = SERVICE_STOP_PENDING;
      now.wait_hint = 100;
      return records::store(now);
    });
  }
  return true;
}

bool CloseServiceHandle(SC_HANDLE handle) {
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    if (!handle || !live_handles().erase(handle)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
  }
  delete handle;
  return true;
}

bool read_service_record(const std::wstring& name, ServiceRecord& out) {
  return records::valid_name(name) && records::load(name, out);
}

std::wstring service_output_file(const std::wstring& name) {
  return vorn::from_fs_path(records::file_of(name).replace_extension(".out"));
}

}  // namespace winsys
