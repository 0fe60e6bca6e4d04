// The service side of the service stand-in: the dispatcher that turns signals
// and the event sources into controls for the handler, and the status reports.
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "linuxsys/logind.h"
#include "linuxsys/systemd.h"
#include "mountwatch/mount_watch.h"
#include "vorn/proc_file.h"
#include "winsys/base.h"
#include "winsys/device_events.h"
#include "winsys/service_manager.h"
#include "winsys/service_records.h"
#include "winsys/sessions.h"
#include "winsys/watch_thread.h"

namespace winsys {

int open_uevent_socket();

struct ServiceStatusData {
  std::wstring name;
};

namespace {

struct Control {
  std::uint32_t control;
  std::uint32_t event_type;
  std::shared_ptr<void> data;
};

struct Dispatcher {
  std::mutex mutex;
  bool running = false;
  std::wstring name;
  std::wstring unit;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  ServiceStatusData status_handle;
  std::atomic<std::uint32_t> accepted{0};
  // The last state told to a service manager that waits for readiness.
  std::atomic<std::uint32_t> notified{SERVICE_STOPPED};
  std::deque<Control> queue;
  int wake_fd = -1;
  WatchThread devices;
  // Volumes arriving and going: mounts of this process's namespace.
  std::unique_ptr<vorn::mounts::CMountWatch> volumes;
  // The operating system shuts down once: logind's notice and the stop signal
  // that follows it are one control.
  std::atomic<bool> shutdown_told{false};
  // The last status report could not be recorded (told once until one is).
  std::atomic<bool> unrecorded{false};
};

Dispatcher& dispatcher() {
  static auto* d = new Dispatcher;
  return *d;
}

bool is_accepted(std::uint32_t control, std::uint32_t accepted) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_SHUTDOWN:
      return accepted & SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE:
      return accepted & SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_POWEREVENT:
      return accepted & SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE:
      return accepted & SERVICE_ACCEPT_SESSIONCHANGE;
    default:
      return true;  // interrogate, device events, user controls
  }
}

void deliver(const Control& c) {
  Dispatcher& d = dispatcher();
  LPHANDLER_FUNCTION_EX handler;
  void* context;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    handler = d.handler;
    context = d.context;
  }
  if (!handler || !is_accepted(c.control, d.accepted.load())) return;
  if (c.control == SERVICE_CONTROL_SHUTDOWN && d.shutdown_told.exchange(true)) return;
  handler(c.control, c.event_type, c.data.get(), context);
}

// "pid <n> (<program>)" of a signal's sender, as far as /proc still tells.
std::string sender_text(pid_t pid) {
  std::string text = "pid " + std::to_string(pid);
  std::string name;
  if (pid > 0 && vorn::read_proc_file("/proc/" + std::to_string(pid) + "/comm", name, 256) == 0)
    name = name.substr(0, name.find('\n'));
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

std::uint32_t control_of_signal(int sig) {
  switch (sig) {
    case SIGTERM:
      return SERVICE_CONTROL_SHUTDOWN;
    case SIGINT:
      return SERVICE_CONTROL_STOP;
    default:
      return SERVICE_USER_CONTROL_RELOAD;
  }
}

void read_uevents(int fd) {
  char buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    // Only the kernel speaks on this group; anything else is ignored.
    if (from.nl_pid != 0) continue;
    std::uint32_t type = 0;
    auto b = std::make_shared<DEV_BROADCAST>();
    if (uevent_to_device_event(std::string(buf, static_cast<std::size_t>(n)), type, *b))
      post_service_control(SERVICE_CONTROL_DEVICEEVENT, type, b);
  }
}

void post_session_event(std::uint32_t type, std::uint32_t session) {
  auto n = std::make_shared<WTSSESSION_NOTIFICATION>();
  n->dwSessionId = session;
  post_service_control(SERVICE_CONTROL_SESSIONCHANGE, type, n);
}

}  // namespace

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  const char* env = std::getenv("VORN_SERVICE_NAME");
  if (!table || !table[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!env || !*env) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return false;
  }
  Dispatcher& d = dispatcher();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return false;
    }
    d.running = true;
    d.name = widen(env);
    const char* unit = std::getenv("VORN_SERVICE_UNIT");
    d.unit = unit ? widen(unit) : L"";
  }
  // Programs the service starts are no services of this name: they must not
  // find the marks (no other thread runs yet, so the environment may change).
  ::unsetenv("VORN_SERVICE_NAME");
  ::unsetenv("VORN_SERVICE_UNIT");
  // Blocked here, before any thread of the service exists, so that every
  // thread inherits the mask and the signals arrive only through signalfd.
  sigset_t set, old;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sfd < 0 || wfd < 0) {
    set_last_error_from_errno();
    if (sfd >= 0) ::close(sfd);
    if (wfd >= 0) ::close(wfd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::lock_guard<std::mutex> lock(d.mutex);
    d.running = false;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.wake_fd = wfd;
  }
  // A missing login-records file only means no logon and logoff events; no
  // logind, no power events and no locks (said once).
  start_session_watch(post_session_event);
  d.shutdown_told = false;
  linuxsys::start_logind_watch(
      linuxsys::LogindEvents{[](bool sleeping) {
                               post_service_control(SERVICE_CONTROL_POWEREVENT,
                                                    sleeping ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC,
                                                    nullptr);
                             },
                             [] { post_service_control(SERVICE_CONTROL_SHUTDOWN, 0, nullptr); },
                             [](std::uint32_t session, bool locked) {
                               post_session_event(locked ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK, session);
                             }},
      [](const std::string& text) { OutputDebugStringUtf8(text); },
      [](const std::string& text) { OutputDebugInfoUtf8(text); });

  std::atomic<bool> done{false};
  std::wstring name = d.name;
  std::thread service_main([&] {
    std::wstring arg0 = name;
    wchar_t* argv[] = {arg0.data(), nullptr};
    table[0].lpServiceProc(1, argv);
    done = true;
    std::uint64_t one = 1;
    (void)!::write(wfd, &one, sizeof one);
  });

  pollfd fds[2] = {{sfd, POLLIN, 0}, {wfd, POLLIN, 0}};
  while (!done.load()) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    signalfd_siginfo si;
    while (::read(sfd, &si, sizeof si) == sizeof si) {
      const int sig = static_cast<int>(si.ssi_signo);
      if (sig != SIGTERM) {
        deliver(Control{control_of_signal(sig), 0, nullptr});
        continue;
      }
      deliver(Control{SERVICE_CONTROL_SHUTDOWN,
                      linuxsys::system_is_shutting_down() ? SHUTDOWN_OF_THE_SYSTEM : SHUTDOWN_OF_THE_SERVICE,
                      std::make_shared<std::string>(sender_text(static_cast<pid_t>(si.ssi_pid)))});
    }
    std::uint64_t count;
    (void)!::read(wfd, &count, sizeof count);
    for (;;) {
      Control c;
      {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.queue.empty()) break;
        c = std::move(d.queue.front());
        d.queue.pop_front();
      }
      deliver(c);
    }
  }
  service_main.join();
  stop_session_watch();
  linuxsys::stop_logind_watch();
  d.devices.stop();
  if (d.volumes) d.volumes->stop();
  d.volumes.reset();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.wake_fd = -1;
    d.queue.clear();
    d.handler = nullptr;
    d.running = false;
  }
  ::close(sfd);
  ::close(wfd);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const wchar_t*, LPHANDLER_FUNCTION_EX handler,
                                                   void* context) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.running) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  d.handler = handler;
  d.context = context;
  d.status_handle.name = d.name;
  return &d.status_handle;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  Dispatcher& d = dispatcher();
  if (!handle || handle != &d.status_handle || !status) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  d.accepted = status->dwControlsAccepted;
  // A start that fails is no stop: the manager learns it from the exit status.
  std::uint32_t was = SERVICE_STOPPED;
  if (status->dwCurrentState == SERVICE_RUNNING && d.notified.compare_exchange_strong(was, SERVICE_RUNNING))
    linuxsys::notify_service_manager("READY=1\nSTATUS=running");
  was = SERVICE_RUNNING;
  if (status->dwCurrentState == SERVICE_STOP_PENDING &&
      d.notified.compare_exchange_strong(was, SERVICE_STOP_PENDING))
    linuxsys::notify_service_manager("STOPPING=1");
  const bool stored = records::locked([&] {
    ServiceRecord r;
    if (!records::load(handle->name, r)) {
      // Started by someone else (systemd): the service records itself.
      r = ServiceRecord{};
      r.name = handle->name;
      GetModuleFileName(nullptr, r.executable);
      std::lock_guard<std::mutex> lock(d.mutex);
      r.unit = d.unit;
    }
    r.type = status->dwServiceType;
    r.state = status->dwCurrentState;
    r.controls_accepted = status->dwControlsAccepted;
    r.checkpoint = status->dwCheckPoint;
    r.wait_hint = status->dwWaitHint;
    r.exit_code = status->dwWin32ExitCode;
    bool stopped = status->dwCurrentState == SERVICE_STOPPED;
    const auto self = static_cast<std::uint32_t>(::getpid());
    r.pid = stopped ? 0 : self;
    r.pid_start = stopped ? 0 : records::process_start_ticks(self);
    // The process still has to end, and holds what its instance holds until then.
    r.stopped_pid = stopped ? self : 0;
    r.stopped_pid_start = stopped ? records::process_start_ticks(self) : 0;
    return records::store(r);
  });
  // Unrecorded, the state is unknown to status and stop: said where the
  // service's debugger output goes (its log beside the program), once a streak.
  const std::uint32_t err = GetLastError();
  if (stored) {
    d.unrecorded = false;
  } else if (!d.unrecorded.exchange(true)) {
    OutputDebugStringUtf8("Service " + narrow(handle->name) + ": its state " +
                          std::to_string(status->dwCurrentState) + " cannot be recorded in " +
                          records::dir().string() + " (error " + std::to_string(err) +
                          "); until a report is recorded again, status and stop know it from its process alone.");
  }
  SetLastError(err);
  return stored;
}

HDEVNOTIFY RegisterDeviceNotification(void* recipient, const void* filter, std::uint32_t flags) {
  Dispatcher& d = dispatcher();
  if (!filter || !(flags & DEVICE_NOTIFY_SERVICE_HANDLE) || recipient != &d.status_handle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = open_uevent_socket();
  if (fd < 0) return nullptr;
  if (!d.devices.start(fd, read_uevents)) return nullptr;
  // Volumes: the mounts attached and detached from now on.
  d.volumes = std::make_unique<vorn::mounts::CMountWatch>(
      [](const std::vector<vorn::mounts::MountChange>& changes,
         const std::vector<vorn::mounts::MountEntry>&) {
        for (const auto& c : changes) {
          std::uint32_t type = 0;
          auto b = std::make_shared<DEV_BROADCAST>();
          if (mount_to_volume_event(c, type, *b)) post_service_control(SERVICE_CONTROL_DEVICEEVENT, type, b);
        }
      },
      [](const std::string& text) { OutputDebugStringUtf8(text); }, vorn::mounts::CMountWatch::Options{});
  if (!d.volumes->start()) d.volumes.reset();
  return &d.devices;
}

bool post_service_control(std::uint32_t control, std::uint32_t event_type, std::shared_ptr<void> data) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.running || d.wake_fd < 0) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return false;
  }
  d.queue.push_back(Control{control, event_type, std::move(data)});
  std::uint64_t one = 1;
  (void)!::write(d.wake_fd, &one, sizeof one);
  return true;
}

}  // namespace winsys
