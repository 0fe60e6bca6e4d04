#pragma once
// The payloads of the local IPC messages that the master reads and writes;
// layouts in messages_format.md. Every decoder checks the size before it
// reads a field and gives nothing for a payload of the wrong size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::pipehand {

using Bytes = std::vector<std::uint8_t>;

// Bounds of the payloads whose size depends on their content.
constexpr std::size_t kMaxTextPayload = 64u << 10;  // web alert, OS event text
constexpr std::size_t kMaxQueryPath = 64u << 10;    // access query path
constexpr std::size_t kMaxSignature = 64u << 10;    // signed stop request
constexpr std::uint32_t kMaxDrives = 256;           // OS information report

// ---- received
// 4103, 4109, 4117, 4120: the sender's process id.
std::optional<std::uint64_t> decode_hello(const std::uint8_t* p, std::size_t n);

struct OsInfoHello {
  std::uint64_t pid = 0;
  std::uint64_t mem_total = 0;
  std::uint32_t cpu_count = 0;
};
std::optional<OsInfoHello> decode_os_info_hello(const std::uint8_t* p, std::size_t n);

struct OsEvent {
  std::uint32_t kind = 0;
  std::uint32_t flag = 0;
  std::uint64_t time = 0;
  std::string text;  // up to its first NUL
};
std::optional<OsEvent> decode_os_event(const std::uint8_t* p, std::size_t n);

struct DriveRecord {
  std::string name;  // up to its first NUL, 32 bytes at most
  std::uint64_t free_mib = 0;
  std::uint64_t total_mib = 0;
};
struct OsInfoReport {
  std::uint8_t cpu_percent = 0;
  std::uint8_t mem_percent = 0;
  std::uint64_t nic_a = 0, nic_b = 0, nic_c = 0, nic_d = 0;
  std::vector<DriveRecord> drives;
};
std::optional<OsInfoReport> decode_os_info_report(const std::uint8_t* p, std::size_t n);

struct NetControl {
  std::uint64_t check = 0;
  std::uint32_t mode = 0;
};
std::optional<NetControl> decode_net_control(const std::uint8_t* p, std::size_t n);

struct AccessQuery {
  std::uint8_t seq[4] = {};  // copied unchanged into the answer
  // The length field fits the bytes present; when it does not, path is empty.
  bool length_ok = false;
  std::string path;  // up to its first NUL
};
// Nothing under 8 bytes or beyond 8 + kMaxQueryPath.
std::optional<AccessQuery> decode_access_query(const std::uint8_t* p, std::size_t n);

struct PeerExitNotice {
  std::uint32_t reason = 0;
  std::uint64_t sent = 0;
};
std::optional<PeerExitNotice> decode_peer_exit_notice(const std::uint8_t* p, std::size_t n);

struct SignedStop {
  std::uint64_t request_no = 0;
  Bytes signature;
};
enum class StopSize { ok, short_payload, length_mismatch, too_long };
StopSize check_signed_stop(const std::uint8_t* p, std::size_t n);
std::optional<SignedStop> decode_signed_stop(const std::uint8_t* p, std::size_t n);

// ---- sent by the master
Bytes encode_os_info_config(std::uint64_t master_pid, std::uint32_t cpu_interval, std::uint32_t mem_interval,
                            std::uint32_t disk_interval);
// The text in a zeroed 32-byte field (cut to 31 bytes, so a NUL always ends it).
Bytes encode_monitor_nic(const std::string& text);
// The flag and the path in a zeroed 256-byte field (cut to 255 bytes).
Bytes encode_watchdog_master_info(bool no_update, const std::string& main_path);
Bytes encode_peer_exit_notice(std::uint32_t reason, std::uint64_t now);
Bytes encode_access_reply(const std::uint8_t seq[4], std::uint32_t result);

// ---- sent by the clients (their programs, the tests and the fuzz seeds)
Bytes encode_hello(std::uint64_t pid);
Bytes encode_os_info_hello(const OsInfoHello& hello);
Bytes encode_os_event(const OsEvent& event);
Bytes encode_os_info_report(const OsInfoReport& report);
Bytes encode_net_control(const NetControl& request);
Bytes encode_access_query(std::uint32_t seq, const std::string& path);
Bytes encode_signed_stop(std::uint64_t request_no, const Bytes& signature);

}  // namespace vorn::pipehand
