#pragma once
// Command codes of the local IPC between the master and its clients (the
// helper programs, the web server's module, the assistant tool), shared by
// both ends.
#include <cstdint>

namespace vorn {

enum class IpcCmd : std::uint32_t {
  reload_config = 4097,
  access_reply = 4098,
  peer_exit_notice = 4099,
  web_alert = 4100,
  access_query = 4101,
  exit = 4102,
  hello_alert = 4103,
  hello_event_monitor = 4109,
  event_start = 4110,
  os_event = 4111,
  hello_os_info = 4112,
  os_info_config = 4113,
  os_info_report = 4114,
  net_control = 4115,
  monitor_nic = 4116,
  hello_scanner = 4117,
  scan_request = 4118,
  scan_finding = 4119,
  hello_watchdog = 4120,
  watchdog_master_info = 4121,
  force_all_log_levels = 4122,
  cancel_all_log_levels = 4123,
  update_product = 4124,
};

constexpr std::uint32_t code(IpcCmd c) {
  return static_cast<std::uint32_t>(c);
}

}  // namespace vorn
