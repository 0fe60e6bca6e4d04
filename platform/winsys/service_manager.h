#pragma once
// The service control manager, Windows-shaped. Service records live in
// <state dir>/services, one file per service; a start is a posix_spawn of the
// record's program (or `systemctl start` of its unit); controls reach the
// service process as signals:
//   SIGTERM  shutdown (5)          SIGINT   stop (1)
//   SIGUSR1  user control 180      SIGHUP   user control 180 (reload)
// A process becomes a service through StartServiceCtrlDispatcher when it was
// started with VORN_SERVICE_NAME set (as the stand-in and the systemd unit do).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace winsys {

struct ScHandleData;
using SC_HANDLE = ScHandleData*;
struct ServiceStatusData;
using SERVICE_STATUS_HANDLE = ServiceStatusData*;
using HDEVNOTIFY = void*;

// Access rights.
constexpr std::uint32_t SC_MANAGER_CONNECT = 0x1;
constexpr std::uint32_t SC_MANAGER_CREATE_SERVICE = 0x2;
constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr std::uint32_t SERVICE_QUERY_STATUS = 0x4;
constexpr std::uint32_t SERVICE_START = 0x10;
constexpr std::uint32_t SERVICE_STOP = 0x20;
constexpr std::uint32_t SERVICE_INTERROGATE = 0x80;
constexpr std::uint32_t SERVICE_USER_DEFINED_CONTROL = 0x100;
constexpr std::uint32_t DELETE_ACCESS = 0x10000;
constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Service types and start types.
constexpr std::uint32_t SERVICE_KERNEL_DRIVER = 0x1;
constexpr std::uint32_t SERVICE_FILE_SYSTEM_DRIVER = 0x2;
constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr std::uint32_t SERVICE_AUTO_START = 2;
constexpr std::uint32_t SERVICE_DEMAND_START = 3;

// States.
constexpr std::uint32_t SERVICE_STOPPED = 1;
constexpr std::uint32_t SERVICE_START_PENDING = 2;
constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
constexpr std::uint32_t SERVICE_RUNNING = 4;

// Controls and the bits that accept them.
constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr std::uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
constexpr std::uint32_t SERVICE_CONTROL_DEVICEEVENT = 11;
constexpr std::uint32_t SERVICE_CONTROL_POWEREVENT = 13;
constexpr std::uint32_t SERVICE_CONTROL_SESSIONCHANGE = 14;
constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr std::uint32_t SERVICE_ACCEPT_PARAMCHANGE = 0x8;
constexpr std::uint32_t SERVICE_ACCEPT_POWEREVENT = 0x40;
constexpr std::uint32_t SERVICE_ACCEPT_SESSIONCHANGE = 0x80;
// The user control the hosts use to make a service read its settings again.
constexpr std::uint32_t SERVICE_USER_CONTROL_RELOAD = 180;

constexpr std::uint32_t SC_STATUS_PROCESS_INFO = 0;

struct SERVICE_STATUS {
  std::uint32_t dwServiceType = 0;
  std::uint32_t dwCurrentState = 0;
  std::uint32_t dwControlsAccepted = 0;
  std::uint32_t dwWin32ExitCode = 0;
  std::uint32_t dwServiceSpecificExitCode = 0;
  std::uint32_t dwCheckPoint = 0;
  std::uint32_t dwWaitHint = 0;
};

// 36 bytes, as the process-information level returns it: the status, then the process.
struct SERVICE_STATUS_PROCESS : SERVICE_STATUS {
  std::uint32_t dwProcessId = 0;
  std::uint32_t dwServiceFlags = 0;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

// What a service record holds (also what tests and installers write).
struct ServiceRecord {
  std::wstring name;
  std::uint32_t type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t start_type = SERVICE_DEMAND_START;
  std::wstring executable;
  std::vector<std::wstring> arguments;
  // A systemd unit that runs the service; when set, starts go through systemctl.
  std::wstring unit;
  std::uint32_t state = SERVICE_STOPPED;
  std::uint32_t pid = 0;
  // Start time of pid in clock ticks, so a reused pid is not taken for the service.
  std::uint64_t pid_start = 0;
  // When a start through the unit was asked for (seconds since 1970): a start
  // whose service never reports is given up after a while.
  std::uint64_t start_requested = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;
  std::uint32_t exit_code = 0;
  // The process that reported the stop (and its start time), which may still
  // be ending: a start waits for it, as the instance it would replace.
  std::uint32_t stopped_pid = 0;
  std::uint64_t stopped_pid_start = 0;
};

SC_HANDLE OpenSCManager(const wchar_t* machine, const wchar_t* database, std::uint32_t access);
SC_HANDLE OpenService(SC_HANDLE manager, const wchar_t* name, std::uint32_t access);
// Installs a service; ERROR_SERVICE_EXISTS when one of that name is there.
SC_HANDLE CreateService(SC_HANDLE manager, const ServiceRecord& record, std::uint32_t access);
bool DeleteService(SC_HANDLE service);
bool StartService(SC_HANDLE service, std::uint32_t argc, const wchar_t** argv);
bool QueryServiceStatusEx(SC_HANDLE service, std::uint32_t level, std::uint8_t* buffer, std::uint32_t size,
                          std::uint32_t* needed);
bool ControlService(SC_HANDLE service, std::uint32_t control, SERVICE_STATUS* status);
bool CloseServiceHandle(SC_HANDLE handle);

// Reads a record as it is stored (state not refreshed); false when absent.
bool read_service_record(const std::wstring& name, ServiceRecord& out);
// The file where a started service's standard output and error go.
std::wstring service_output_file(const std::wstring& name);

// ---- The service side ----

using LPSERVICE_MAIN_FUNCTION = void (*)(std::uint32_t argc, wchar_t** argv);
using LPHANDLER_FUNCTION_EX = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                                void* event_data, void* context);
struct SERVICE_TABLE_ENTRY {
  const wchar_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// Runs the service main of the first entry on a new thread and delivers the
// controls on the calling thread; returns when the service main has returned.
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process is not a service.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const wchar_t* name, LPHANDLER_FUNCTION_EX handler,
                                                   void* context);
// Also tells a service manager that waits for readiness (systemd, Type=notify):
// READY=1 when the state first becomes running, STOPPING=1 at a stop.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// A SIGTERM reaches a service as the shutdown control (5). On Windows that
// control means the system goes down; here a SIGTERM also stops the service
// alone (systemctl stop, vornservice stop), which a service that takes no stop
// control is never asked on Windows. The event type tells the two apart, and
// the event data is the sender's text ("pid 1 (systemd)").
constexpr std::uint32_t SHUTDOWN_OF_THE_SYSTEM = 0;
constexpr std::uint32_t SHUTDOWN_OF_THE_SERVICE = 1;

// Device notifications for a service: the device arrivals and removals the
// kernel announces come to the handler as control 11.
constexpr std::uint32_t DEVICE_NOTIFY_SERVICE_HANDLE = 0x1;
constexpr std::uint32_t DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;
struct DEV_BROADCAST_DEVICEINTERFACE_FILTER {
  std::uint32_t dbcc_size = 32;
  std::uint32_t dbcc_devicetype = 5;
  std::uint32_t dbcc_reserved = 0;
  std::uint8_t dbcc_classguid[16] = {};
  std::uint32_t dbcc_name = 0;
};
HDEVNOTIFY RegisterDeviceNotification(void* recipient, const void* filter, std::uint32_t flags);

// Hands a control to this process's dispatcher as if the system had sent it;
// the event sources use it, and so can tests. The data stays alive until the
// handler has returned. False when no dispatcher runs.
bool post_service_control(std::uint32_t control, std::uint32_t event_type, std::shared_ptr<void> data);

}  // namespace winsys
