#pragma once
// The messages between the master and its helper programs (layouts in
// helper_messages.md). Integers are big-endian. Every decoder checks the
// payload's size before it reads a field and refuses a short one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::helper {

using Bytes = std::vector<std::uint8_t>;

// Hello of the sound-alert program (4103), the OS event monitor (4109), the
// scanner (4117) and the watchdog (4120): the process id.
Bytes encode_hello(std::uint64_t pid);

// Hello of the OS information reporter (4112).
struct OsInfoHello {
  std::uint64_t pid = 0;
  std::uint64_t total_memory = 0;
  std::uint32_t cpu_count = 0;
};
constexpr std::size_t kOsInfoHelloSize = 20;
Bytes encode_os_info_hello(const OsInfoHello& h);
std::optional<OsInfoHello> decode_os_info_hello(const std::uint8_t* p, std::size_t n);

// Sampling set-up (4113): 0 in an interval keeps the value in force.
struct OsInfoConfig {
  std::uint64_t master = 0;
  std::uint32_t intervals[6] = {};  // CPU, memory, drives, network, two kept but unused
};
constexpr std::size_t kOsInfoConfigSize = 32;
Bytes encode_os_info_config(const OsInfoConfig& c);
std::optional<OsInfoConfig> decode_os_info_config(const std::uint8_t* p, std::size_t n);

// The network card to watch (4116): its MAC text, empty for none.
constexpr std::size_t kMonitorNicSize = 32;
Bytes encode_monitor_nic(const std::string& mac);
std::optional<std::string> decode_monitor_nic(const std::uint8_t* p, std::size_t n);

// One drive of a report: root text (cut to 32 bytes), free and total MiB.
struct DriveRecord {
  std::string name;
  std::uint64_t free_mib = 0;
  std::uint64_t total_mib = 0;
};

// The OS information report (4114). 255 in a percent: not sampled this time.
struct OsInfoReport {
  std::uint8_t cpu_percent = 255;
  std::uint8_t mem_percent = 255;
  std::uint64_t sent_total = 0, received_total = 0, sent_since = 0, received_since = 0;
  std::vector<DriveRecord> drives;
};
constexpr std::size_t kOsInfoReportHeader = 47;
constexpr std::size_t kDriveRecordSize = 48;
constexpr std::size_t kDriveNameSize = 32;
Bytes encode_os_info_report(const OsInfoReport& r);
std::optional<OsInfoReport> decode_os_info_report(const std::uint8_t* p, std::size_t n);

// The master's program for the watchdog (4121): at least 260 bytes.
struct WatchdogMasterInfo {
  bool no_update = false;
  std::string master_path;  // cut to 256 bytes
};
constexpr std::size_t kMasterInfoSize = 260;
constexpr std::size_t kMasterPathSize = 256;
Bytes encode_master_info(const WatchdogMasterInfo& m);
std::optional<WatchdogMasterInfo> decode_master_info(const std::uint8_t* p, std::size_t n);

// One OS event (4111): kind, flag, value, the text and a NUL.
struct OsEvent {
  std::uint32_t kind = 0;
  std::uint32_t flag = 0;
  std::uint64_t value = 0;
  std::string text;
};
Bytes encode_os_event(const OsEvent& e);
std::optional<OsEvent> decode_os_event(const std::uint8_t* p, std::size_t n);

// Start positions for the OS event monitor (4110): ten 64-bit values; a
// payload shorter than the offsets a reader needs is refused by the reader.
constexpr std::size_t kEventStartWindowsSize = 24;
constexpr std::size_t kEventStartSize = 80;
Bytes encode_event_start(const std::uint64_t (&values)[10]);

}  // namespace vorn::helper
