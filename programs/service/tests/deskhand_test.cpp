// The launcher and the whole start-up, run as a real process in a throw-away
// program directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "vorn/load_main.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

const char* kQuickExit = "<exit_delay_s>0</exit_delay_s>";

TEST(Deskhand, OptionsPrintAndLoadNothing) {
  TempProgramDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int exit_code = 0;
  } cases[] = {
      {{"--v", "--d"},
       "[Attention]User force NOT update program when start!\nCurrent product version: V2.0 (19080102)\n"},
      {{"--help", "--v"}, "Current product version: V2.0 (19080102)\n"},
      {{"--bogus"}, "deskhand: unrecognised option '--bogus'\nusage: deskhand", 2},
      {{"--v=1"}, "deskhand: ", 2},
  };
  for (const auto& c : cases) {
    auto r = run_program(dir / "deskhand", c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
  }
  auto help = run_program(dir / "deskhand", {"--help"});
  EXPECT_NE(help.out.find("VORN Options"), std::string::npos);
  EXPECT_NE(help.out.find("Do NOT update program."), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "log")) << "nothing was loaded";
}

TEST(Deskhand, StartsWorksAndStopsOnSignal) {
  TempProgramDir dir;
  dir.write_cfg(kQuickExit);
  int pid = spawn_program(dir / "deskhand", {}, dir.path(), dir / "out.txt");
  ASSERT_TRUE(wait_for_text(dir / "log/vorn.log", "The process is working."));
  std::string log = dir.read("log/vorn.log");
  EXPECT_NE(log.find("[SM3-Testing] string=abc, [SM3 Hash]="
                     "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"),
            std::string::npos);
  EXPECT_NE(log.find("[SM3-Testing] data=abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd, "
                     "[SM3 Hash]=debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"),
            std::string::npos);
  EXPECT_LT(log.find("[SM3-Testing] data="), log.find("The process is working."));

  // A second instance from the same directory refuses and returns after the
  // delay, with a failure status.
  auto second = run_program(dir / "deskhand", {}, dir.path());
  EXPECT_EQ(second.exit_code, 1);
  log = dir.read("log/vorn.log");
  EXPECT_NE(
      log.find("[CRITICAL] [0x10001] [MP,STDE] info=Only one instance can be run at a time. We must exit."),
      std::string::npos);
  EXPECT_NE(log.find("Exit process after 0 second(s)."), std::string::npos);

  vorn::testing::signal_process(pid, SIGINT);
  EXPECT_EQ(wait_program(pid), 0);
  log = dir.read("log/vorn.log");
  EXPECT_NE(log.find("Process need exit because of"), std::string::npos);
  EXPECT_NE(log.find("Process is exiting."), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "log/illegal_exit.mark")) << "a clean stop clears the mark";
}

// Web sites and installations often live under names outside ASCII; the C
// locale must not matter.
// --d keeps the product from updating at start; without it the configured
// start-up update runs (here against a port nobody listens on).
TEST(Deskhand, DeclinedUpdateAtStartIsNotRun) {
  for (bool declined : {true, false}) {
    TempProgramDir dir;
    dir.write_cfg(
        std::string(kQuickExit) +
        "<update><at_start>1</at_start><use_http>1</use_http><host>127.0.0.1</host><port>1</port></update>");
    std::vector<std::string> args;
    if (declined) args.push_back("--d");
    int pid = spawn_program(dir / "deskhand", args, dir.path(), dir / "out.txt");
    ASSERT_TRUE(wait_for_text(dir / "log/vorn.log", "The process is working.")) << read_file(dir / "out.txt");
    vorn::testing::signal_process(pid, SIGINT);
    EXPECT_EQ(wait_program(pid), 0);
    const std::string log = dir.read("log/vorn.log");
    EXPECT_EQ(log.find("Connect to update server") == std::string::npos, declined) << log;
    EXPECT_EQ(log.find("Do not update at start: the launcher was told not to.") != std::string::npos,
              declined)
        << log;
  }
}

TEST(Deskhand, RunsFromADirectoryNamedOutsideAscii) {
  TempProgramDir dir("\xE7\xAB\x99\xE7\x82\xB9-st\xC3\xA4ge");
  dir.write_cfg(kQuickExit);
  setenv("LC_ALL", "C", 1);
  int pid = spawn_program(dir / "deskhand", {}, dir.path(), dir / "out.txt");
  unsetenv("LC_ALL");
  ASSERT_TRUE(wait_for_text(dir / "log/vorn.log", "The process is working.")) << read_file(dir / "out.txt");
  vorn::testing::signal_process(pid, SIGINT);
  EXPECT_EQ(wait_program(pid), 0);
  EXPECT_NE(dir.read("log/vorn.log").find("Process is exiting."), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "log/illegal_exit.mark"));
  EXPECT_EQ(read_file(dir / "out.txt").find("STDE"), std::string::npos) << read_file(dir / "out.txt");
}

TEST(Deskhand, MissingPluginEndsStartUpAtOnceWithItsName) {
  TempProgramDir dir;
  fs::remove(dir / "sql.so");
  // Started by its bare name from its own directory: main is still found beside it.
  auto r = run_program("deskhand", {}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  const std::string prefix = "[product,STDE] info=[sql][gci,laids,PCE] code=";
  EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  std::string native = dir.read("log/native_err.log");
  EXPECT_NE(native.find(" " + prefix), std::string::npos) << native;
  EXPECT_EQ(native.find("\r\n"), native.size() - 2) << "one line";
}

// An instance lock that cannot be taken for another cause than a running
// instance (another user than root, a path that cannot be made) is said as it
// is, not taken for a second instance.
TEST(Deskhand, ALockThatCannotBeTakenIsNotTakenForASecondInstance) {
  TempProgramDir dir;
  std::ofstream(dir / "a-file") << "not a directory\n";
  const fs::path lock = dir / "a-file" / "main.lck";
  dir.write_cfg(std::string(kQuickExit) + "<instance_lock>" + lock.string() + "</instance_lock>");
  auto r = run_program(dir / "deskhand", {"--d"}, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  const std::string log = dir.read("log/vorn.log");
  EXPECT_EQ(log.find("Only one instance"), std::string::npos) << log;
  EXPECT_NE(log.find("The instance lock cannot be taken: Not a directory [path]=" + lock.string()),
            std::string::npos)
      << log << r.out;
}

TEST(Deskhand, MissingMainIsReported) {
  TempProgramDir dir;
  fs::remove(dir / "main.so");
  auto r = run_program(dir / "deskhand", {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("[console,PCE] info=", 0), 0u) << r.out;
}

TEST(LoadMain, ModulePathHasOneSeparator) {
  std::wstring a = L"/p", b = L"/p/", c;
  main_module_path(a);
  main_module_path(b);
  main_module_path(c);
  EXPECT_EQ(a, L"/p/main.so");
  EXPECT_EQ(b, L"/p/main.so");
  EXPECT_EQ(c, L"main.so");
}

}  // namespace
