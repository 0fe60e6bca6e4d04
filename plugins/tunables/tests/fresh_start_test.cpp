// The staged program directory with its shipped configuration, as a fresh
// installation starts: quiet, with no policy, saying which configuration it
// read; and a configuration that cannot be read ends it with a failure status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/program_dir.h"
#include "fakes/signals.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

TEST(FreshStartTest, StartsQuietWithNoPolicyAndNamesItsConfiguration) {
  TempProgramDir dir;
  const int pid = spawn_program(dir / "deskhand", {"--d"}, dir.path(), dir / "console.out");
  ASSERT_GT(pid, 0);
  const bool working = wait_for_text(dir / "log" / "vorn.log", "The process is working.");
  vorn::testing::signal_process(pid, SIGTERM);
  EXPECT_EQ(wait_program(pid), 0) << dir.read("console.out");
  ASSERT_TRUE(working) << dir.read("log/vorn.log");
  const std::string log = dir.read("log/vorn.log");
  EXPECT_NE(log.find("Main configuration " + (dir / "cfg" / "a_cfg.xml").string() +
                     " (a_cfg.xml is there), host role A."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("0 monitor policy read."), std::string::npos) << log;
  // Everything up to the stop: nothing to alarm an operator. The driver
  // stand-in runs beside an installed product; not beside this test.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("cannot reach the driver port") != std::string::npos) continue;
    for (const char* level : {"[CRITICAL]", "[ERROR]", "[FATAL]"})
      EXPECT_EQ(line.find(level), std::string::npos) << line;
  }
  EXPECT_TRUE(fs::exists(dir / "cfg" / "a_tunables.xml.ori"));
}

TEST(FreshStartTest, AConfigurationThatCannotBeReadEndsWithAFailureStatus) {
  TempProgramDir dir;
  std::ofstream(dir / "cfg" / "a_tunables.xml") << "<product>\n<program>\n<unclosed></program></product>\n";
  RunResult r = run_program(dir / "deskhand", {"--d"}, dir.path());
  EXPECT_NE(r.exit_code, 0) << r.out;
  // Read before the log is up: the failure goes to the console and native_err.log.
  const std::string where = (dir / "cfg" / "a_tunables.xml").string() + ", line ";
  EXPECT_NE(r.out.find(where), std::string::npos) << r.out;
  EXPECT_NE(dir.read("log/native_err.log").find(where), std::string::npos);
}

}  // namespace
