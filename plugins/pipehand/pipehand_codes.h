#pragma once
// Command codes of the local IPC between the master and its clients, the
// helper kinds, and the log ids of the supervisor.
#include <cstdint>

#include "vorn/ipc_codes.h"

namespace vorn::pipehand {

using vorn::code;
using vorn::IpcCmd;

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
