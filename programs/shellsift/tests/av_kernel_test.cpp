// The scanner's kernel in the test process, its waits driven by a manual clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "av_kernel.h"
#include "fakes/fakes.h"
#include "helper_harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn::testing;

namespace {

bool log_has(const fs::path& log, const std::string& text) {
  return read_file(log).find(text) != std::string::npos;
}

TEST(ShellsiftKernel, WithoutDatabasesTheOneShotScanGivesUpAtItsFourthLook) {
  TempProgramDir dir;
  fs::create_directories(dir / "site");
  auto kernel = std::make_shared<vorn::shellsift::CQEL_ANTI_VIRUS_Kernel>();
  KernelRun run(kernel, {(dir / "shellsift").string(), "--scan=" + (dir / "site").string()});
  const fs::path log = dir / "log/shellsift.log";

  // The reload thread has made its first pass and sleeps; the scan waits for its second look. Its first
  // look registers a wait too, even when the pass is already there: three waits begun, two still running.
  ASSERT_TRUE(eventually([&] { return run.clock().waits_started() >= 3 && run.clock().waiters() >= 2; }))
      << run.clock().waits_started() << " waits begun, " << run.clock().waiters() << " running";
  const auto start = run.clock().now();
  ASSERT_TRUE(advance_until(run.clock(), [&] { return log_has(log, "AV-DB file(s) NOT found!"); }, 10, 1))
      << read_file(log);
  EXPECT_EQ(run.clock().now() - start, 3s) << "the first look follows the first pass, three more one second apart";
  ASSERT_TRUE(run.ended_within_limit());
  EXPECT_TRUE(log_has(log, "QEL Anti-Virus program exit."));
  EXPECT_FALSE(log_has(log, "Begin scanning"));
}

}  // namespace
