#pragma once
// Writer ids of log lines.
#include <cstdint>

namespace vorn::log_id {
constexpr std::uint32_t MAIN = 0x10001;
constexpr std::uint32_t MAIN_SERVER = 0x10028;
constexpr std::uint32_t BYTEBARGE = 7;
constexpr std::uint32_t ODDJOBS = 9;
constexpr std::uint32_t TIMEWHEEL = 10;
constexpr std::uint32_t DUMP = 14;
constexpr std::uint32_t TASKCREW = 19;
constexpr std::uint32_t TREEWATCH = 20;
constexpr std::uint32_t KEEPER = 38;
constexpr std::uint32_t NEWSGULL = 42;
constexpr std::uint32_t ILLEGAL_EXIT = 57;
constexpr std::uint32_t GUARD = 59;
constexpr std::uint32_t CLASS_COUNTER = 82;
constexpr std::uint32_t UPDATE = 12;
constexpr std::uint32_t PRINTVAULT = 0x10013;
constexpr std::uint32_t STATISTICS = 0x10016;
constexpr std::uint32_t ALARMHAND = 0x10024;
constexpr std::uint32_t WEB_ALERT = 0x1001D;
constexpr std::uint32_t PRINTVAULT_RESTORE = 0x10030;
// Ids of our own choosing for writers that carry none of their own.
constexpr std::uint32_t TUNABLES = 0x10100;
constexpr std::uint32_t ENUM = 0x10101;
constexpr std::uint32_t FILEOBJ = 0x10102;
constexpr std::uint32_t PRINTVAULT_CHECK = 0x10103;
// Host links (net).
constexpr std::uint32_t NET = 0x10110;
// Local IPC links (ipc).
constexpr std::uint32_t IPC = 0x10111;
// The host command handler.
constexpr std::uint32_t TWINHAND = 0x10014;
// Lines of the monitor-policy engines, by the policy's role.
constexpr std::uint32_t POLICY_A = 0x10004;
constexpr std::uint32_t POLICY_B = 0x1000D;
// The driver link and the judgement of operation records.
constexpr std::uint32_t KERNBRIDGE = 0x10003;
constexpr std::uint32_t KERNBRIDGE_BASE = 0x10034;
constexpr std::uint32_t RECORD_A = 0x10005;
constexpr std::uint32_t TASK_A = 0x1000C;
constexpr std::uint32_t RECORD_B = 0x1000E;
constexpr std::uint32_t DEEDHAND = 0x10017;
constexpr std::uint32_t DEEDHAND_JUDGE = 0x10018;
constexpr std::uint32_t DEEDHAND_1 = 0x10019;
constexpr std::uint32_t DEEDHAND_2 = 0x1001A;
constexpr std::uint32_t DEEDHAND_3 = 0x1001B;
constexpr std::uint32_t DEEDHAND_INTERCEPT = 0x10022;
constexpr std::uint32_t OS_SHUTDOWN = 76;
constexpr std::uint32_t SOCKET_LISTEN = 81;
constexpr std::uint32_t PROCESS_EXIT = 89;
constexpr std::uint32_t PROCESS_START = 90;
constexpr std::uint32_t DRIVE_LETTER = 97;
// The skipped-hash lines of the engines.
constexpr std::uint32_t POLICY_HASH = 0x10104;
// Removal of illegal objects and the evidence they leave.
constexpr std::uint32_t POLICY_RESTORE = 0x10023;
// Backup launches of the schedules.
constexpr std::uint32_t POLICY_BACKUP = 0x10105;
}  // namespace vorn::log_id

namespace vorn::log_level {
constexpr std::uint32_t FATAL = 0;
constexpr std::uint32_t ALERT = 1;
constexpr std::uint32_t CRITICAL = 2;
constexpr std::uint32_t ERROR = 3;
constexpr std::uint32_t WARNING = 4;
constexpr std::uint32_t NOTICE = 5;
constexpr std::uint32_t INFO = 6;
constexpr std::uint32_t DEBUG = 7;
}  // namespace vorn::log_level
