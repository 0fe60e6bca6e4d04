#pragma once
// systemd as the service manager of this host: whether it takes the system
// down, and readiness and status for a unit that waits for them.
#include <string>

namespace linuxsys {

// True while systemd takes the system down.
bool system_is_shutting_down();

// Sends "KEY=value" lines to the service manager that waits for this process
// (the socket $NOTIFY_SOCKET names); false when none waits or it took nothing.
bool notify_service_manager(const std::string& state);
// "STATUS=" and the text on one line: what `systemctl status` shows.
std::string notify_status_line(const std::string& text);

}  // namespace linuxsys
