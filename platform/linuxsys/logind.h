#pragma once
// logind on the system bus: the power events (sleep and resume, shutdown)
// and the lock and unlock of each session. A session is named as in the
// login records: by its leader, the login process.
#include <cstdint>
#include <functional>
#include <string>

namespace linuxsys {

struct LogindEvents {
  // PrepareForSleep: true before the system sleeps, false once it woke.
  std::function<void(bool going_to_sleep)> sleep;
  // PrepareForShutdown(true).
  std::function<void()> shutdown;
  // A session's Lock or Unlock, or its LockedHint turning; told once per
  // change of the session's state.
  std::function<void(std::uint32_t session, bool locked)> lock;
};

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the system's)
// and tells the events from a thread of its own. Where there is no bus, or
// logind is not on it, says so once through note and goes on: false when
// there is no bus at all. A machine with no bus to connect to (its socket not
// there: none is expected) is said through info instead, when given. One
// watch per process.
bool start_logind_watch(LogindEvents events, std::function<void(const std::string&)> note,
                        std::function<void(const std::string&)> info = {});
void stop_logind_watch();

}  // namespace linuxsys
