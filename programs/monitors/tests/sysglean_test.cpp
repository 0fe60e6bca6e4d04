// sysglean beside a fake master, in the test process, its seconds driven by
// a manual clock.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "fake_master.h"
#include "fakes/fakes.h"
#include "helper_harness.h"
#include "helper_messages.h"
#include "qel_sigar.h"
#include "sysglean_kernel.h"
#include "vorn/byte_order.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn::testing;
using vorn::helper::OsInfoConfig;

namespace {

std::uint64_t mem_total_kib() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (in >> key >> kib)
    if (key == "MemTotal:") return kib;
  return 0;
}

// The used share of memory as the kernel tells it: what is not available.
double meminfo_used_percent() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  std::uint64_t kib = 0, total = 0, available = 0;
  while (in >> key >> kib) {
    if (key == "MemTotal:") total = kib;
    if (key == "MemAvailable:") available = kib;
    std::getline(in, unit);
  }
  return total ? static_cast<double>(total - std::min(available, total)) * 100 / static_cast<double>(total) : -1;
}

std::vector<std::uint8_t> config(std::uint32_t cpu, std::uint32_t mem, std::uint32_t drives, std::uint32_t net) {
  OsInfoConfig c;
  c.master = 77;
  const std::uint32_t intervals[6] = {cpu, mem, drives, net, 5, 5};
  std::copy(std::begin(intervals), std::end(intervals), c.intervals);
  return vorn::helper::encode_os_info_config(c);
}

struct SysgleanRun {
  TempProgramDir dir;
  FakeMaster master;
  std::shared_ptr<vorn::sysglean::CSysglean_Kernel> kernel = std::make_shared<vorn::sysglean::CSysglean_Kernel>();
  std::unique_ptr<KernelRun> run;
  SysgleanRun() {
    run = std::make_unique<KernelRun>(
        kernel, std::vector<std::string>{(dir / "sysglean").string(), "--port=" + std::to_string(master.port()),
                                         "--prefix=s" + std::to_string(::getpid())});
  }
  std::vector<vorn::helper::OsInfoReport> reports() {
    std::vector<vorn::helper::OsInfoReport> out;
    for (const auto& m : master.messages(4114)) {
      auto r = vorn::helper::decode_os_info_report(m.payload.data(), m.payload.size());
      EXPECT_TRUE(r) << "a report of " << m.payload.size() << " bytes";
      if (r) out.push_back(*r);
    }
    return out;
  }
  // Advances the clock second by second (the sampling thread and the
  // watchdog wake at every one) until n reports arrived. Reports of the last
  // seconds may still be on their way when the seconds are used up.
  bool seconds_until_reports(std::size_t n, int max_seconds) {
    auto arrived = [&] { return master.count(4114) >= n; };
    return advance_until(run->clock(), arrived, max_seconds, 2) || eventually(arrived, std::chrono::seconds(5));
  }
  // The set-up reaches the helper in real time: seconds stepped before it
  // arrives bring no report.
  bool configure(const std::vector<std::uint8_t>& bytes) {
    return master.send(4113, bytes) && eventually([&] { return kernel->is_linked(); });
  }
};

TEST(Sysglean, HelloThenReportsEverySecondOnceConfiguredWithTheDrivesEverySixtieth) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  SysgleanRun s;
  ASSERT_TRUE(s.master.wait_for(4112));
  auto hello = vorn::helper::decode_os_info_hello(s.master.messages(4112)[0].payload.data(),
                                                  s.master.messages(4112)[0].payload.size());
  ASSERT_TRUE(hello);
  EXPECT_EQ(s.master.messages(4112)[0].payload.size(), 20u);
  EXPECT_EQ(hello->pid, static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(hello->total_memory, mem_total_kib() * 1024);
  // The machine's processors, not the ones this process may run on (a test pinned with taskset).
  EXPECT_EQ(hello->cpu_count, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));

  s.run->clock().await_waiters(2);
  EXPECT_FALSE(s.seconds_until_reports(1, 5)) << "no report before the master's set-up";

  ASSERT_TRUE(s.configure(config(1, 1, 60, 1)));
  ASSERT_TRUE(s.seconds_until_reports(65, 70));
  auto reports = s.reports();
  std::size_t with_drives = 0;
  for (const auto& m : s.master.messages(4114)) {
    const std::size_t n = vorn::read_be(m.payload.data() + 2, 4);
    EXPECT_EQ(m.payload.size(), 47 + 48 * n);
  }
  reports.resize(60);
  for (const auto& r : reports) {
    EXPECT_LE(r.cpu_percent, 100);
    EXPECT_LE(r.mem_percent, 100);
    if (r.drives.empty()) continue;
    ++with_drives;
    ASSERT_EQ(r.drives[0].name, "/");
    struct statvfs st {};
    ASSERT_EQ(::statvfs("/", &st), 0);
    EXPECT_EQ(r.drives[0].total_mib, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize / 1048576);
  }
  EXPECT_EQ(with_drives, 1u) << "one report in sixty carries the drives";
}

// MemTotal - MemAvailable, not MemTotal - MemFree - Cached or the like: the
// kernel knows what it can give back (reclaimable slabs, not all of the cache).
TEST(Sysglean, MemoryUseIsWhatTheKernelDoesNotCountAsAvailable) {
  const std::string meminfo =
      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:   14400000 kB\n"
      "Buffers:          500000 kB\nCached:         11000000 kB\nSReclaimable:    2000000 kB\n";
  const auto mem = vorn::sysglean::memory_from_meminfo(meminfo);
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->first, 16000000ull * 1024);
  EXPECT_DOUBLE_EQ(mem->second, 10.0);
  for (const std::string broken :
       {"", "MemTotal: 100 kB\n", "MemAvailable: 5 kB\n", "MemTotal: 0 kB\nMemAvailable: 0 kB\n"})
    EXPECT_FALSE(vorn::sysglean::memory_from_meminfo(broken)) << broken;
  // More available than the total (a racing reading) is none used, never a wrap.
  EXPECT_DOUBLE_EQ(vorn::sysglean::memory_from_meminfo("MemTotal: 10 kB\nMemAvailable: 12 kB\n")->second,
                   0.0);
}

// Memory use as /proc/meminfo tells it, within a tolerance for what changed
// between the readings.
TEST(Sysglean, MemoryUseIsTheUsedShareOfTheTotal) {
  const double before = meminfo_used_percent();
  ASSERT_GE(before, 0) << "no MemAvailable in /proc/meminfo";
  vorn::sysglean::CQELSigar sigar;
  const auto mem = sigar.memory();
  const double after = meminfo_used_percent();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->first, mem_total_kib() * 1024);
  // Other work on the machine moves the figure between the readings; the
  // readings around it bound it, and the tolerance is well below the share of
  // page cache and reclaimable memory another formula would count as used.
  constexpr double kTolerance = 0.5;
  EXPECT_GE(mem->second, std::min(before, after) - kTolerance) << "before " << before << ", after " << after;
  EXPECT_LE(mem->second, std::max(before, after) + kTolerance) << "before " << before << ", after " << after;
}

TEST(Sysglean, ACpuIntervalOfFiveLeavesFourReportsInFiveWithoutCpu) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  SysgleanRun s;
  ASSERT_TRUE(s.master.wait_for(4112));
  s.run->clock().await_waiters(2);
  ASSERT_TRUE(s.configure(config(5, 1, 600, 1)));
  ASSERT_TRUE(s.seconds_until_reports(10, 15));
  auto reports = s.reports();
  ASSERT_GE(reports.size(), 10u);
  std::size_t without_cpu = 0;
  for (std::size_t i = 0; i < 10; ++i) without_cpu += reports[i].cpu_percent == 255;
  EXPECT_EQ(without_cpu, 8u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_NE(reports[i].mem_percent, 255) << "memory every second";

  // The card to watch: loopback's counters grow; an upper-case MAC names no card.
  // Each choice is counted from its status line on: the message may still be on its way.
  const fs::path log = s.dir / ("log/sysglean_s" + std::to_string(::getpid()) + ".log");
  ASSERT_TRUE(s.master.send(4116, vorn::helper::encode_monitor_nic("00:00:00:00:00:00")));
  ASSERT_TRUE(wait_for_text(log, "Monitor network card: 00:00:00:00:00:00")) << read_file(log);
  const std::size_t before = s.master.count(4114);
  ASSERT_TRUE(s.seconds_until_reports(before + 3, 10));
  EXPECT_GT(s.reports().back().received_total, 0u);
  ASSERT_TRUE(s.master.send(4116, vorn::helper::encode_monitor_nic("FF:FF:FF:FF:FF:FF")));
  ASSERT_TRUE(wait_for_text(log, "Monitor network card: FF:FF:FF:FF:FF:FF")) << read_file(log);
  ASSERT_TRUE(s.seconds_until_reports(s.master.count(4114) + 2, 10));
  EXPECT_EQ(s.reports().back().received_total, 0u);
}

TEST(Sysglean, AMasterThatNeverConfiguresIsLeftAfterThirtyOneSeconds) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  SysgleanRun s;
  ASSERT_TRUE(s.master.wait_for(4112));
  s.run->clock().await_waiters(2);
  const auto start = s.run->clock().now();
  const fs::path log = s.dir / ("log/sysglean_s" + std::to_string(::getpid()) + ".log");
  ASSERT_TRUE(advance_until(
      s.run->clock(),
      [&] { return read_file(log).find("Connect to master process time out,we should exit.") != std::string::npos; },
      40, 2));
  EXPECT_GE(s.run->clock().now() - start, 30s);
  EXPECT_LE(s.run->clock().now() - start, 32s);
  ASSERT_TRUE(s.run->ended_within_limit());
  EXPECT_NE(read_file(log).find("OS information gather and report program exit."), std::string::npos);
}

}  // namespace
