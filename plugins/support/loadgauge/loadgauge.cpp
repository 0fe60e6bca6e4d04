// The resource monitor: CPU and memory use of this process and of the system,
// read from /proc.
#include "vorn/loadgauge.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/proc_file.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace {

// Tick counts taken from /proc only grow, so one sample says little; the CPU percentages below
// come from the difference between two samples, divided by the total ticks that passed between
// them.
struct CpuTicks {
  unsigned long long total = 0;
  unsigned long long idle = 0;
};

// The first line of /proc/stat sums up all processors. Its leading label is read into a string
// first, because the number loop would stop at it at once.
CpuTicks os_ticks() {
  std::istringstream in(vorn::proc_text("/proc/stat"));
  std::string cpu;
  in >> cpu;
  CpuTicks t;
  unsigned long long v;
  // Reads at most ten columns and ends early if fewer are there. With columns 10 0 5 80 5, total
  // becomes 100 and idle 85.
  for (int i = 0; i < 10 && in >> v; ++i) {
    t.total += v;
    if (i == 3 || i == 4) t.idle += v;  // idle, iowait
  }
  return t;
}

unsigned long long process_ticks() {
  std::string stat;
  if (vorn::read_proc_file("/proc/self/stat", stat, 4096) != 0) return 0;
  // The program name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // fields are counted from the last one. The first field after it is number 3, which is where the
  // loop starts.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // Fields 14 and 15: user and system time.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);
  return ticks;
}

// Rounds down and caps at 100: 1 of 3 gives 33, 150 of 100 gives 100. A zero whole, as when two
// looks fall within the same tick, gives 0 instead of a division by zero.
std::uint8_t percent(unsigned long long part, unsigned long long whole) {
  if (whole == 0) return 0;
  unsigned long long p = part * 100 / whole;
  return static_cast<std::uint8_t>(p > 100 ? 100 : p);
}

// CPU use since the previous look, of this process and of the system; each
// reader keeps its own span.
struct CpuSpan {
  // Divides by the ticks of all processors, so a process that keeps one of four busy shows 25. The
  // first call compares with zero baselines and thus covers the time since boot.
  std::uint8_t process_percent() {
    CpuTicks os = os_ticks();
    unsigned long long own = process_ticks();
    std::uint8_t p = percent(own - last_own, os.total - last_own_os.total);
    last_own = own;
    last_own_os = os;
    return p;
  }
  // Busy time is whatever was not idle: 400 ticks passed with 300 of them idle gives 25.
  std::uint8_t os_percent() {
    CpuTicks os = os_ticks();
    unsigned long long total = os.total - last_os.total;
    std::uint8_t p = percent(total - (os.idle - last_os.idle), total);
    last_os = os;
    return p;
  }
  unsigned long long last_own = 0;
  // Two system baselines, because process_percent and os_percent are called separately and each
  // must measure from its own last call.
  CpuTicks last_own_os;
  CpuTicks last_os;
};

}  // namespace

// Answers each query by reading /proc, /sys or statvfs afresh; what it keeps between calls is
// mainly the baselines that turn counters into percentages and rates. Status report, statistics
// and real-time usage each own a CpuSpan, and the mutex guards these spans, the network baselines
// and the drive list.
class CLoadgaugeImpl : public global_cls_base<CLoadgaugeImpl>, public CLoadgauge {
 public:
  explicit CLoadgaugeImpl(const CGlobalClsPtr& registry)
      : registry_(registry),
        program_dir_(vorn::to_fs_path(resolve_program_dir(registry->get_program_dir()))) {}
  std::uint32_t loadgauge_start() override { return 1; }

  // --- status report
  std::uint8_t loadgauge_process_cpu_percent() override {
    // Held across both the reading of /proc and the update of the baseline. Otherwise a thread
    // with an older sample could store it over a newer one, and the next unsigned difference would
    // be wrong.
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.process_percent();
  }

  std::uint64_t loadgauge_process_memory() override {
    std::istringstream in(vorn::proc_text("/proc/self/statm"));
    unsigned long long size = 0, resident = 0;
    in >> size >> resident;
    // statm counts in pages, so 2560 resident pages of 4096 bytes give 10485760 bytes.
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  }

  std::uint8_t loadgauge_os_cpu_percent() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.os_percent();
  }

  std::uint64_t loadgauge_os_memory() override {
    auto m = os_memory();
    return m.total - m.available;
  }

  // ---- statistics record: CPU figures on baselines of their own, so that
  // the status report and the statistics do not shorten each other's span.
  void loadgauge_stats_disk(std::shared_ptr<CBuf>& out) override {
    struct statvfs fs {};
    std::uint64_t total = 0, free = 0;
    // If the call fails, both figures stay 0 and the record is still written at full length.
    if (::statvfs(program_dir_.c_str(), &fs) == 0) {
      total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
      free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    }
    auto r = registry_.lock();
    auto utility = r ? r->get_utility() : nullptr;
    // Thrown before out is touched, so the caller's buffer pointer keeps its old value.
    if (!utility) throw std::runtime_error("bad utility init!");
    out = utility->util_make_buf(16);
    std::uint8_t* p = out->cbuf_data();
    // Writes total and then free, eight bytes each with the highest byte first, whatever the byte
    // order of the machine; 258 ends in the bytes 1 and 2.
    for (std::uint64_t v : {total, free})
      for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(v >> shift);
  }
  std::uint8_t loadgauge_stats_process_cpu_pct() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return statistics_.process_percent();
  }
  std::uint8_t loadgauge_stats_os_cpu_pct() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return statistics_.os_percent();
  }
  std::uint8_t loadgauge_stats_os_memory_pct() override {
    auto m = os_memory();
    return percent(m.total - m.available, m.total);
  }
  std::uint64_t loadgauge_stats_process_memory() override { return loadgauge_process_memory(); }
  std::uint64_t loadgauge_stats_os_memory_used() override { return loadgauge_os_memory(); }
  std::uint64_t loadgauge_stats_os_memory_total() override { return os_memory().total; }

  // --- real-time usage
  void loadgauge_get_cpu_use(std::uint8_t& p) override {
    // A third span, so polling here leaves the status and statistics baselines alone.
    std::lock_guard<std::mutex> lock(mutex_);
    p = usage_.os_percent();
  }
  void loadgauge_get_mem_use(std::uint8_t& p) override { p = loadgauge_stats_os_memory_pct(); }
  // The file systems mounted from block devices, each once.
  void loadgauge_get_drive_use(std::vector<CDriveUse>& drives) override {
    drives.clear();
    std::istringstream in(vorn::proc_text("/proc/mounts"));
    std::string device, root, rest;
    std::vector<std::string> seen;
    // Taking the rest of the line with getline makes the next round start at a new device name.
    while (in >> device >> root && std::getline(in, rest)) {
      // Leaves out entries such as proc and tmpfs, whose device column is no path under /dev/.
      if (device.rfind("/dev/", 0) != 0) continue;
      if (std::find(seen.begin(), seen.end(), device) != seen.end()) continue;
      // A device mounted in several places is reported under the first mount point listed. It is
      // noted before statvfs, so a failure there drops the device for this call.
      seen.push_back(device);
      struct statvfs fs {};
      if (::statvfs(root.c_str(), &fs) != 0) continue;
      CDriveUse d;
      d.root = root;
      // The product is formed before the shift, so bytes become MiB, rounded down.
      d.total_mib = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize >> 20;
      d.free_mib = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize >> 20;
      drives.push_back(d);
    }
  }
  void loadgauge_get_nic_recv_rate(std::uint64_t& rate) override { rate = nic_rate("rx_bytes", recv_); }
  void loadgauge_get_nic_send_rate(std::uint64_t& rate) override { rate = nic_rate("tx_bytes", send_); }
  // ---- figures of the OS information reporter, kept as it sends them
  void loadgauge_set_cpu_count(std::uint32_t count) override { reported_.cpu_count = count; }
  void loadgauge_set_mem_total(std::uint64_t bytes) override { reported_.mem_total = bytes; }
  void loadgauge_set_cpu_percent(std::uint8_t percent) override { reported_.cpu_percent = percent; }
  void loadgauge_set_mem_percent(std::uint8_t percent) override { reported_.mem_percent = percent; }
  void loadgauge_set_nic_total_a(std::uint64_t value) override { reported_.nic_total_a = value; }
  void loadgauge_set_nic_total_b(std::uint64_t value) override { reported_.nic_total_b = value; }
  void loadgauge_set_nic_rate_a(std::uint64_t value) override { reported_.nic_rate_a = value; }
  void loadgauge_set_nic_rate_b(std::uint64_t value) override { reported_.nic_rate_b = value; }
  void loadgauge_set_drives(const std::shared_ptr<CSingleDriveInfoList>& drives) override {
    // Assigning a shared_ptr is not atomic, hence the lock. The list itself is not copied and
    // stays shared with the caller.
    std::lock_guard<std::mutex> lock(mutex_);
    drives_ = drives;
  }

 private:
  // Atomics let the setters store without the mutex; each figure is consistent by itself, not the
  // group as a whole.
  struct Reported {
    std::atomic<std::uint32_t> cpu_count{0};
    std::atomic<std::uint64_t> mem_total{0};
    std::atomic<std::uint8_t> cpu_percent{0};
    std::atomic<std::uint8_t> mem_percent{0};
    std::atomic<std::uint64_t> nic_total_a{0}, nic_total_b{0}, nic_rate_a{0}, nic_rate_b{0};
  };
  Reported reported_;
  std::shared_ptr<CSingleDriveInfoList> drives_;

  struct Memory {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
  };
  static Memory os_memory() {
    std::istringstream in(vorn::proc_text("/proc/meminfo"));
    std::string line;
    Memory m;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      unsigned long long kib = 0;
      fields >> key >> kib;
      // The file gives these values in units of 1024 bytes. The colon is part of the key as read.
      if (key == "MemTotal:") m.total = kib * 1024;
      if (key == "MemAvailable:") m.available = kib * 1024;
    }
    // Keeps total minus available from wrapping below zero in the callers, also when no total was
    // found.
    if (m.available > m.total) m.available = m.total;
    return m;
  }

  struct RateSpan {
    std::string card;
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point at{};
  };
  // Bytes per second of the card measured (the one whose MAC address the
  // monitored-card file holds) since the previous look; 0 on the first look.
  std::uint64_t nic_rate(const char* counter, RateSpan& span) {
    auto r = registry_.lock();
    auto cfg = r ? r->get_cfg() : nullptr;
    auto utility = r ? r->get_utility() : nullptr;
    if (!cfg || !utility) return 0;
    std::ifstream mac_file(vorn::to_fs_path(cfg->cfg_get_monitored_nic_file()));
    std::string mac;
    std::getline(mac_file, mac);
    if (mac.empty()) return 0;
    std::string card;
    // The MAC must match the file's first line exactly; if several cards share it, the last one
    // listed is used.
    for (const auto& name : utility->util_list_nic_names(0))
      if (utility->util_nic_mac(name) == mac) card = name;
    if (card.empty()) return 0;
    std::ifstream in("/sys/class/net/" + card + "/statistics/" + counter);
    std::uint64_t bytes = 0;
    if (!(in >> bytes)) return 0;
    const auto now = utility->util_clock()->steady_now();
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t rate = 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - span.at).count();
    // A rate needs the same card, at least one millisecond and a counter that has not gone back,
    // as it does after a reset. 3000 bytes in 1500 ms give 2000.
    if (span.card == card && ms > 0 && bytes >= span.bytes) rate = (bytes - span.bytes) * 1000 / ms;
    // Stored even when the rate was 0, so the next call has a baseline for this card.
    span = RateSpan{card, bytes, now};
    return rate;
  }

  // Weak, so this object does not keep the registry alive; each user locks it and handles the case
  // that it is gone.
  std::weak_ptr<CGlobalCls> registry_;
  std::filesystem::path program_dir_;
  std::mutex mutex_;
  CpuSpan status_;
  CpuSpan statistics_;
  CpuSpan usage_;
  // One baseline per direction, since received and sent bytes are separate counters.
  RateSpan recv_, send_;
};

VORN_PLUGIN_INIT(CLoadgaugeImpl, CLoadgauge, set_loadgauge)
