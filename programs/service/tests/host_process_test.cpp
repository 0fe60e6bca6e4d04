// The plug-in host's start-up marks, seen from outside: the product runs as a
// real process in a throw-away copy of the staged program directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn::testing;

namespace {

// Runs deskhand as a child process and judges it by what it leaves on disk: the lines of
// log/vorn.log and the mark file beside it. start_product spawns it and waits for its working
// line, and stop_product interrupts it and reaps it, so a test chains the two to play several runs
// in one directory. The log carries over from run to run, which is why the counts passed to
// start_product grow with each start.
std::vector<std::string> lines_with(const fs::path& file, const std::string& fragment) {
  std::istringstream in(read_file(file));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.find(fragment) != std::string::npos) out.push_back(line);
  return out;
}

// Starts deskhand and waits until it has said it works for the n-th time.
int start_product(const TempProgramDir& dir, std::size_t n) {
  int pid = spawn_program(dir / "deskhand", {}, dir.path(), dir / "out.txt");
  EXPECT_TRUE(eventually([&] {
    return lines_with(dir / "log/vorn.log", "The process is working.").size() >= n;
  })) << "the product did not say it works for the "
      << n << "-th time";
  // The wait above accepts n or more, so this exact count catches a run that says twice that it
  // works.
  EXPECT_EQ(lines_with(dir / "log/vorn.log", "The process is working.").size(), n);
  return pid;
}

// Reaps the process as well as signalling it, so the old instance is gone before the test starts
// the next one in the same directory. An exit code other than 0 fails the test.
void stop_product(int pid) {
  vorn::testing::signal_process(pid, SIGINT);
  EXPECT_EQ(wait_program(pid), 0);
}

// Makes a path usable as literal text inside a pattern: $& stands for the matched character, so
// "/a.b" becomes "/a\.b" and the dot no longer matches any character.
std::string regex_escape(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(HostProcess, AKilledRunIsReportedOnceAtTheNextStartAndACleanStopIsNot) {
  TempProgramDir dir;
  // No watchdog: it would start the killed product again itself.
  dir.write_cfg("<exit_delay_s>0</exit_delay_s><self_protect><zrp_scp>0</zrp_scp></self_protect>");
  const fs::path log = dir / "log/vorn.log";
  const std::string detected = "Detect program illegal exit!";

  stop_product(start_product(dir, 1));
  int pid = start_product(dir, 2);
  EXPECT_TRUE(lines_with(log, detected).empty()) << "a clean stop leaves no mark";

  // The mark is made right after the product says it works.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "log/illegal_exit.mark"); })) << "no mark was made";
  // SIGKILL cannot be caught, so the product gets no chance to remove its mark.
  vorn::testing::signal_process(pid, SIGKILL);
  // The exit status of a killed run is of no interest; the wait only makes sure it has ended
  // before the next start.
  wait_program(pid);
  pid = start_product(dir, 3);
  // The mark is looked at once the product says it works: its line may follow.
  EXPECT_TRUE(eventually([&] { return !lines_with(log, detected).empty(); })) << "the killed run was not reported";
  auto reported = lines_with(log, detected);
  // Must stop the test on failure, because reported[0] is read next.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("[FATAL] [0x00039] " + detected), std::string::npos) << reported[0];

  stop_product(pid);
  EXPECT_FALSE(fs::exists(dir / "log/illegal_exit.mark")) << "the clean stop removed the mark";
  EXPECT_EQ(lines_with(log, detected).size(), 1u);
}

TEST(HostProcess, TheShippedConfigurationIsDumpedAtStart) {
  TempProgramDir dir;  // the shipped configuration: no policy
  // The product is stopped before the log is read, so the dump is complete.
  stop_product(start_product(dir, 1));

  const std::string p = regex_escape(dir.path().string());
  // Pairs of level and pattern, in the order in which the lines must appear.
  const std::pair<const char*, std::string> expected[] = {
      {"NOTICE", R"(\+{56})"},
      {"NOTICE", "Ex-Config=" + p + "/cfg/a_tunables\\.xml"},
      {"INFO", "Use Kernbridge=1"},
      {"INFO", "Kernbridge arp queue max value=100000"},
      {"INFO", R"(Kernbridge arp wait queue timeout\(ms\)=1200000)"},
      {"INFO", "Kernbridge Actions On Kernel Data Thread Count=[1-9][0-9]*"},
      {"INFO", "Enum Dir Helper Thread Pool Max Threads=4"},
      {"NOTICE", "Get Accurate Src Process info=0"},
      {"NOTICE", "Get Accurate Src Thread User Name=0"},
      {"NOTICE", "Enable WCM=0"},
      {"INFO", "Host A Restore Thread Pool Max Threads=64"},
      {"INFO", "Host A Restore Queue Max Value=100000"},
      {"INFO", R"(Host A Restore Wait Queue Timeout\(ms\)=30000)"},
      {"INFO", "Host A Restore Use Local Same Hash File=1"},
      {"NOTICE", "Main Evidence Dir=" + p + "/cfg/evidence"},
      {"NOTICE", "Printvault Hash Algorithm=SHA256"},
      {"NOTICE", "Printvault Main Dir=" + p + "/cfg/print_vault"},
      {"NOTICE", "Evidence Main Dir=" + p + "/cfg/evidence"},
      {"NOTICE", "Sync Overwrite Backup Main Dir=" + p + "/cfg/sync_overwrite_backup"},
      {"NOTICE", R"(0 monitor policy read\.)"},
      {"NOTICE", R"(\+{56})"},
  };
  auto dump = lines_with(dir / "log/vorn.log", "] [0x0000e] ");
  ASSERT_EQ(dump.size(), std::size(expected));
  for (std::size_t i = 0; i < dump.size(); ++i) {
    // regex_match has to cover the whole line, so the leading .* takes up whatever stands before
    // the level, and extra text at the end fails.
    std::regex line(".* \\[" + std::string(expected[i].first) + "\\] \\[0x0000e\\] " + expected[i].second);
    EXPECT_TRUE(std::regex_match(dump[i], line)) << "line " << i + 1 << ": " << dump[i];
  }
}

}  // namespace
