/*
 * Reads CPU, memory and network figures through libstatgrab, with /proc/meminfo preferred for
 * memory. The constructor takes a CPU baseline and the list of interfaces; cpu_percent then
 * measures from the last baseline, and nic_bytes goes from MAC to interface name to counters. An
 * interface that appears later is unknown to the object, so a new one has to be made to find it.
 */
#include "qel_sigar.h"

#include <statgrab.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "vorn/proc_file.h"

namespace vorn::sysglean {

namespace {

// Objects are made again and again, but the library is set up once per process. The 1 tells it to
// ignore errors of single parts at start.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { sg_init(1); });
}

// Owns a buffer from one of the library's _r calls and frees it on each way out. It must not be
// copied, or the buffer would be freed twice.
template <class T>
struct StatsBuf {
  T* p = nullptr;
  std::size_t n = 0;
  ~StatsBuf() {
    if (p) sg_free_stats_buf(p);
  }
};

}  // namespace

std::string mac_text(const std::string& raw) {
  unsigned v[6];
  char tail = 0;
  // The %c catches anything after the sixth byte: a longer address gives 7 matches and is refused.
  // "0:1A:2b:3:4:5" gives 6 and becomes "00:1a:2b:03:04:05".
  if (std::sscanf(raw.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return {};
  char out[18];
  for (unsigned x : v)
    if (x > 0xFF) return {};
  std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", v[0], v[1], v[2], v[3], v[4], v[5]);
  return out;
}

CQELSigar::CQELSigar() {
  init_once();
  baseline_ = read_cpu();
  StatsBuf<sg_network_iface_stats> ifaces;
  ifaces.p = sg_get_network_iface_stats_r(&ifaces.n);
  for (std::size_t i = 0; ifaces.p && i < ifaces.n; ++i)
    if (ifaces.p[i].interface_name) interfaces_.push_back(ifaces.p[i].interface_name);
  // Must follow the loop above, whose names it looks up.
  map_macs();
}

std::optional<CQELSigar::CpuTimes> CQELSigar::read_cpu() {
  StatsBuf<sg_cpu_stats> cpu;
  cpu.p = sg_get_cpu_stats_r(&cpu.n);
  if (!cpu.p || cpu.n == 0) return std::nullopt;
  return CpuTimes{cpu.p->total, cpu.p->idle};
}

std::uint32_t CQELSigar::cpu_count() {
  StatsBuf<sg_host_info> host;
  host.p = sg_get_host_info_r(&host.n);
  return host.p && host.n ? host.p->ncpus : 0;
}

std::optional<double> CQELSigar::cpu_percent() {
  auto now = read_cpu();
  if (!now) return std::nullopt;
  double percent = 0;
  // Totals from 1000 to 1200 with idle from 900 to 1050 give (200 - 150) * 100 / 200 = 25. Without
  // a baseline, or when the total has not grown, the result is 0, which also avoids a division by
  // zero.
  if (baseline_ && now->total > baseline_->total) {
    const double total = static_cast<double>(now->total - baseline_->total);
    const double idle = now->idle >= baseline_->idle ? static_cast<double>(now->idle - baseline_->idle) : 0;
    percent = idle >= total ? 0 : (total - idle) * 100 / total;
  }
  baseline_ = now;
  return percent;
}

std::optional<std::pair<std::uint64_t, double>> memory_from_meminfo(const std::string& text) {
  std::istringstream in(text);
  std::optional<std::uint64_t> total_kib, available_kib;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") total_kib = kib;
    if (key == "MemAvailable:") available_kib = kib;
  }
  if (!total_kib || !available_kib || *total_kib == 0) return std::nullopt;
  // The smaller value is taken so that the unsigned subtraction cannot wrap. With 8000000 kB in
  // all and 6000000 available, 2000000 are used, which is 25 percent.
  const std::uint64_t used = *total_kib - std::min(*available_kib, *total_kib);
  return std::make_pair(*total_kib * 1024, static_cast<double>(used) * 100 / static_cast<double>(*total_kib));
}

std::optional<std::pair<std::uint64_t, double>> CQELSigar::memory() {
  // The kernel's own estimate of what can be had without swapping: the page
  // cache, reclaimable slabs and the rest counted as it counts them.
  {
    if (auto mem = memory_from_meminfo(vorn::proc_text("/proc/meminfo"))) return mem;
  }
  // Reached only when /proc/meminfo did not give both figures.
  StatsBuf<sg_mem_stats> mem;
  mem.p = sg_get_mem_stats_r(&mem.n);
  if (!mem.p || mem.n == 0 || mem.p->total == 0) return std::nullopt;
  const auto& m = *mem.p;
  const std::uint64_t used = m.used < m.total ? m.used : m.total;
  return std::make_pair(static_cast<std::uint64_t>(m.total),
                        static_cast<double>(used) * 100 / static_cast<double>(m.total));
}

void CQELSigar::map_macs() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& name : interfaces_) {
    std::ifstream in("/sys/class/net/" + name + "/address");
    std::string raw;
    if (!(in >> raw)) continue;
    const std::string mac = mac_text(raw);
    if (!mac.empty()) macs_.emplace(mac, name);
  }
}

std::string CQELSigar::interface_for_mac(const std::string& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The match is exact, so the MAC must be in the form mac_text writes.
  auto it = macs_.find(mac);
  return it == macs_.end() ? std::string() : it->second;
}

std::pair<std::uint64_t, std::uint64_t> CQELSigar::nic_bytes(const std::string& mac) {
  const std::string name = interface_for_mac(mac);
  if (name.empty()) return {0, 0};
  StatsBuf<sg_network_io_stats> io;
  io.p = sg_get_network_io_stats_r(&io.n);
  for (std::size_t i = 0; io.p && i < io.n; ++i)
    if (io.p[i].interface_name && name == io.p[i].interface_name) return {io.p[i].rx, io.p[i].tx};
  return {0, 0};
}

}  // namespace vorn::sysglean
