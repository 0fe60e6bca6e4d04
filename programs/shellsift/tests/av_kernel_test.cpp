// The scanner's kernel in the test process, its waits driven by a manual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "av_kernel.h"
#include "avd_files.h"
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

// The clock never moves here: a scan that polled for its end would never end.
// Files in nested folders: the summary counts the files, not the folders.
TEST(ShellsiftKernel, AScanEndsWhenItsLastFileIsDoneAndCountsFilesOnly) {
  if (!sqlite3_problem().empty()) GTEST_SKIP() << sqlite3_problem();
  for (const bool parallel : {false, true}) {
    TempProgramDir dir;
    fs::create_directories(dir / "qavd");
    ASSERT_EQ(run_sqlite3(dir / "qavd" / "kw.avd",
                          std::string(avd_schema()) + "INSERT INTO kw VALUES('webshell_marker',0,0,3);"),
              "");
    // 28 files in 4 folders under the target, 7 of them flagged.
    int n = 0;
    for (const char* sub : {"", "a", "a/b", "c", "d"})
      for (int i = 0; i < (*sub ? 6 : 4); ++i, ++n) {
        fs::create_directories(dir / "site" / sub);
        std::ofstream(dir / "site" / sub / ("f" + std::to_string(i) + ".php")) << (n % 4 == 0 ? "webshell_marker\n" : "ok\n");
      }
    ASSERT_EQ(n, 28);
    auto kernel = std::make_shared<vorn::shellsift::CQEL_ANTI_VIRUS_Kernel>();
    std::vector<std::string> argv{(dir / "shellsift").string(), "--scan=" + (dir / "site").string()};
    if (parallel) argv.push_back("--prl");
    KernelRun run(kernel, argv);
    const fs::path log = dir / "log/shellsift.log";
    ASSERT_TRUE(run.ended_within_limit()) << (parallel ? "--prl: " : "") << "the scan did not end\n" << read_file(log);
    EXPECT_TRUE(log_has(log, "[Suspicious Founded]=7")) << read_file(log);
    EXPECT_TRUE(log_has(log, "[Total Scanned]=28")) << read_file(log);
    EXPECT_TRUE(log_has(log, "[Percentage of Suspicious Files]=25%")) << read_file(log);
  }
}

}  // namespace
