#pragma once
// Device, session and power notification data as the service handler gets it,
// and the Linux sources behind them: kernel uevents (netlink) for devices,
// mounts attached and detached for volumes, utmp watched with inotify for
// logons and logoffs, logind (linuxsys/logind.h) for locks, unlocks and power events.
#include <cstdint>
#include <string>

#include "mountwatch/mount_table.h"

namespace winsys {

// Device event types and device types.
constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr std::uint32_t DBT_DEVTYP_OEM = 0;
constexpr std::uint32_t DBT_DEVTYP_VOLUME = 2;
constexpr std::uint32_t DBT_DEVTYP_PORT = 3;
constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr std::uint32_t DBT_DEVTYP_HANDLE = 6;
constexpr std::uint16_t DBTF_MEDIA = 1;
constexpr std::uint16_t DBTF_NET = 2;

// The broadcast a device event points to: the header's device type and the
// fields of the type-specific part that exist here.
struct DEV_BROADCAST {
  std::uint32_t dbch_devicetype = DBT_DEVTYP_OEM;
  // Interface name (device interface) or port name (port).
  std::wstring name;
  // Volume: drive letters as bits (bit 0 = A) and the volume flags.
  std::uint32_t dbcv_unitmask = 0;
  std::uint16_t dbcv_flags = 0;
  // Volume (Linux): where it is mounted, which stands for the drive letters.
  std::wstring mount_point;
};

// A mount that is a volume arriving or going: a file system of a block
// device (loop devices too) shown whole, a network file system, or a RAM disk
// (tmpfs, ramfs) outside the system's own places. False for binds of
// directories and the kernel's own file systems.
bool mount_to_volume_event(const vorn::mounts::MountChange& change, std::uint32_t& event_type,
                           DEV_BROADCAST& out);

// Turns one kernel uevent ("ACTION@DEVPATH\0KEY=VALUE\0...") into a device
// event; false for events that are no device arrival or removal of interest.
bool uevent_to_device_event(const std::string& message, std::uint32_t& event_type, DEV_BROADCAST& out);

// Session change event types.
constexpr std::uint32_t WTS_CONSOLE_CONNECT = 1;
constexpr std::uint32_t WTS_CONSOLE_DISCONNECT = 2;
constexpr std::uint32_t WTS_REMOTE_CONNECT = 3;
constexpr std::uint32_t WTS_REMOTE_DISCONNECT = 4;
constexpr std::uint32_t WTS_SESSION_LOGON = 5;
constexpr std::uint32_t WTS_SESSION_LOGOFF = 6;
constexpr std::uint32_t WTS_SESSION_LOCK = 7;
constexpr std::uint32_t WTS_SESSION_UNLOCK = 8;

struct WTSSESSION_NOTIFICATION {
  std::uint32_t cbSize = sizeof(WTSSESSION_NOTIFICATION);
  std::uint32_t dwSessionId = 0;
};

// Power event types.
constexpr std::uint32_t PBT_APMSUSPEND = 4;
constexpr std::uint32_t PBT_APMRESUMESUSPEND = 7;
constexpr std::uint32_t PBT_APMRESUMEAUTOMATIC = 18;

}  // namespace winsys
