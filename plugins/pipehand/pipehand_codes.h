#pragma once
// Command codes of the local IPC between the master and its clients, the
// helper kinds, and the log ids of the supervisor.
#include <cstdint>

namespace vorn::pipehand {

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

// QEL_SUB_PROCESS_TYPE: the helper programs.
enum class HelperKind : std::uint32_t {
  alert = 1,
  event_monitor = 2,
  os_info = 3,
  scanner = 4,
  watchdog = 5
};

namespace log_ids {
constexpr std::uint32_t WEB_ALERT = 0x1001D;
constexpr std::uint32_t PIPEHAND = 0x1001E;
constexpr std::uint32_t ACCESS_QUERY = 0x1001F;
constexpr std::uint32_t PIPEHAND_START = 0x10027;
constexpr std::uint32_t ILLEGAL_EXIT_ALERT = 0x1002B;
constexpr std::uint32_t ILLEGAL_EXIT_EVENT_MONITOR = 0x1002C;
constexpr std::uint32_t ILLEGAL_EXIT_OS_INFO = 0x1002D;
constexpr std::uint32_t ILLEGAL_EXIT_SCANNER = 0x1002E;
constexpr std::uint32_t ILLEGAL_EXIT_WATCHDOG = 0x1002F;
constexpr std::uint32_t NET_CONTROL = 91;
constexpr std::uint32_t SCANNER = 23;
}  // namespace log_ids

// Exit reason of an accepted signed stop request.
constexpr std::uint32_t kSignedStopReason = 7;

}  // namespace vorn::pipehand
