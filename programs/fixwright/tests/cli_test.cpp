// The frame and the command line, run as the built program: help, parser
// failures, plug-in failures, the native log and the run condition.
#include <gtest/gtest.h>

#include <filesystem>

#include "tool_env.h"

namespace fs = std::filesystem;
using vorn::testing::read_file;
using vorn::testing::RunResult;
using vorn::testing::ToolDir;

namespace {

std::string golden_help() { return read_file(fs::path(FIXWRIGHT_TEST_DATA) / "help.txt"); }

TEST(FixwrightCli, HelpIsPrintedVerbatimWhenNoCommandMatches) {
  ToolDir t;
  const std::string help = golden_help();
  ASSERT_FALSE(help.empty());
  // No option, --help, an incomplete wicket pair, and a restore without a backup to take it from.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--help"}, {"--wk_r=/x"}, {"--www_restore=/x"}, {"--stop_prdt_rma=127.0.0.1"}}) {
    RunResult r = t.run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, help) << (args.empty() ? "" : args[0]);
  }
}

TEST(FixwrightCli, ParserFailuresAreReportedAndLoggedBeforeAnyPlugInLoads) {
  ToolDir t;
  // Without utility.so a run that got past the parser would report the plug-in.
  fs::remove(t.dir() / "utility.so");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--nope"}, "unrecognised option '--nope'"},
      {{"--stop_prdt_rmp=65536"}, "the argument ('65536') for option '--stop_prdt_rmp' is invalid"},
      {{"--port=http"}, "the argument ('http') for option '--port' is invalid"},
      {{"--sha=x"}, "option '--sha=x' is ambiguous and matches '--sha1', '--sha256', '--sha384', and '--sha512'"},
      {{"--help=1"}, "option '--help' does not take any arguments"},
      {{"--md5=a", "--md5=b"}, "option '--md5' cannot be specified more than once"},
  };
  for (const auto& c : cases) {
    RunResult r = t.run(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out.find("fixwright: " + std::string(c.message) + "\nusage: fixwright"), 0u) << r.out;
    EXPECT_EQ(r.out.find("[utility]"), std::string::npos) << r.out;
    EXPECT_NE(t.log().find(std::string("[fxw,STDE] info=") + c.message), std::string::npos) << c.message;
  }
  // A value the parser takes gets as far as loading the plug-ins.
  RunResult r = t.run({"--stop_prdt_rmp=65535"});
  EXPECT_EQ(r.out.find("[fxw,STDE] info=[utility]"), 0u) << r.out;
}

TEST(FixwrightCli, AMissingPlugInIsNamedInsteadOfTheHelp) {
  for (const char* name : {"utility", "winchore", "crypto", "compress", "ipc"}) {
    ToolDir t;
    fs::remove(t.dir() / (std::string(name) + ".so"));
    RunResult r = t.run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("[fxw,STDE] info=[" + std::string(name) + "]"), 0u) << name << ": " << r.out;
    EXPECT_EQ(r.out.find("General fixwright Help Info"), std::string::npos) << name;
  }
}

TEST(FixwrightCli, StartedByARelativePathItLogsBesideItself) {
  ToolDir t;
  // From the working directory, the program one level up.
  RunResult r = vorn::testing::run_program("../fixwright", {"--nope"}, t.work());
  EXPECT_NE(r.out.find("unrecognised option"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(t.dir() / "log" / "fixwright.log"));
  EXPECT_FALSE(fs::exists(t.work() / "log"));
}

TEST(FixwrightCli, CommandsOnTheRunningProductRefuseOutsideTheInstalledDirectory) {
  ToolDir t;
  const std::string refusal =
      "[fxw,STDE] info=You MUST run current program under /vorn directory! [crt]=" + t.dir().path().string();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--stop_prdt", "--stop_prdt_p7_file=/x"},
                                             {"--nc_da"},
                                             {"--fwall"},
                                             {"--cfwall"},
                                             {"--update"},
                                             {"--drv_win_stop=vornshield"},
                                             {"--dsrr_src=/tmp"},
                                             {"--fos_src=/tmp"}}) {
    RunResult r = t.run(args);
    EXPECT_EQ(r.out, refusal + "\n") << args[0];
  }
}

TEST(FixwrightCli, TheFirstCommandInOrderOfPrecedenceRuns) {
  ToolDir t;
  vorn::testing::write_bytes(t.work() / "a.txt", "abc");
  // A digest comes before compression and Base64; md2 before the later digests.
  RunResult r = t.run({"--b64_enc=x", "--compress=a.txt", "--sha1=a.txt", "--md2=a.txt"});
  EXPECT_EQ(r.out, "MD2: da853b0d3f88d99b30283a69e6ded6bb\n");
  EXPECT_FALSE(fs::exists(t.work() / "a.txt.bin"));
  // A unique prefix names its option: sm is sm3.
  r = t.run({"--sm=a.txt"});
  EXPECT_EQ(r.out, "SM3: 66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0\n");
}

}  // namespace
