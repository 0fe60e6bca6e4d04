#pragma once
// The system figures of the OS information reporter, over libstatgrab: CPU
// and memory use, the CPU count, and the byte counters of the network card
// with a given MAC address (MAC addresses from /sys/class/net).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::sysglean {

class CQELSigar {
 public:
  // Takes the CPU baseline, the interface names and their MAC addresses.
  CQELSigar();
  CQELSigar(const CQELSigar&) = delete;
  CQELSigar& operator=(const CQELSigar&) = delete;

  // CPUs online now; 0 when it cannot be read.
  std::uint32_t cpu_count();
  // Non-idle share of CPU time since the baseline, in percent, and the
  // current figures become the baseline; nothing when they cannot be read.
  std::optional<double> cpu_percent();
  // Total physical memory in bytes and the used share in percent (what the
  // kernel does not count as available, MemTotal - MemAvailable); nothing
  // when it cannot be read.
  std::optional<std::pair<std::uint64_t, double>> memory();
  // MAC text (lower-case, "xx:xx:xx:xx:xx:xx") to interface name, the first
  // interface of a MAC kept.
  void map_macs();
  std::string interface_for_mac(const std::string& mac);
  // (received, sent) bytes of the interface with that MAC; (0, 0) when there
  // is none or its counters cannot be read.
  std::pair<std::uint64_t, std::uint64_t> nic_bytes(const std::string& mac);

 private:
  struct CpuTimes {
    std::uint64_t total = 0, idle = 0;
  };
  static std::optional<CpuTimes> read_cpu();

  std::optional<CpuTimes> baseline_;
  std::vector<std::string> interfaces_;
  std::mutex mutex_;
  std::map<std::string, std::string> macs_;
};

// Total memory in bytes and the used share in percent from the text of
// /proc/meminfo: MemTotal - MemAvailable over MemTotal; nothing without both.
std::optional<std::pair<std::uint64_t, double>> memory_from_meminfo(const std::string& text);

// The text of a MAC address in /sys form ("0:1A:2b:..." accepted), or empty
// when it is no six-byte address.
std::string mac_text(const std::string& raw);

}  // namespace vorn::sysglean
