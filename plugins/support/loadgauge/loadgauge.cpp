// The resource monitor: CPU and memory use of this process and of the system,
// read from /proc.
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "vorn/global_cls.h"
#include "vorn/loadgauge.h"

namespace {

struct CpuTicks {
  unsigned long long total = 0;
  unsigned long long idle = 0;
};

CpuTicks os_ticks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  CpuTicks t;
  unsigned long long v;
  for (int i = 0; i < 10 && in >> v; ++i) {
    t.total += v;
    if (i == 3 || i == 4) t.idle += v;  // idle, iowait
  }
  return t;
}

unsigned long long process_ticks() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

std::uint8_t percent(unsigned long long part, unsigned long long whole) {
  if (whole == 0) return 0;
  unsigned long long p = part * 100 / whole;
  return static_cast<std::uint8_t>(p > 100 ? 100 : p);
}

}  // namespace

class CLoadgaugeImpl : public global_cls_base<CLoadgaugeImpl>, public CLoadgauge {
 public:
  explicit CLoadgaugeImpl(const CGlobalClsPtr&) {}
  std::uint32_t loadgauge_start() override { return 1; }

  // --- status report
  std::uint8_t loadgauge_process_cpu_percent() override {
    std::lock_guard<std::mutex> lock(mutex_);
    CpuTicks os = os_ticks();
    unsigned long long own = process_ticks();
    std::uint8_t p = percent(own - last_process_, os.total - last_process_os_.total);
    last_process_ = own;
    last_process_os_ = os;
    return p;
  }

  std::uint64_t loadgauge_process_memory() override {
    std::ifstream in("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  }

  std::uint8_t loadgauge_os_cpu_percent() override {
    std::lock_guard<std::mutex> lock(mutex_);
    CpuTicks os = os_ticks();
    unsigned long long total = os.total - last_os_.total;
    std::uint8_t p = percent(total - (os.idle - last_os_.idle), total);
    last_os_ = os;
    return p;
  }

  std::uint64_t loadgauge_os_memory() override {
    std::ifstream in("/proc/meminfo");
    std::string line;
    unsigned long long total = 0, available = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      unsigned long long kib = 0;
      fields >> key >> kib;
      if (key == "MemTotal:") total = kib;
      if (key == "MemAvailable:") available = kib;
    }
    return (total - available) * 1024;
  }

 private:
  std::mutex mutex_;
  unsigned long long last_process_ = 0;
  CpuTicks last_process_os_;
  CpuTicks last_os_;
};

VORN_PLUGIN_INIT(CLoadgaugeImpl, CLoadgauge, set_loadgauge)
