// vornlaunch: runs the product until it is closed; a failure is a message box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fakes/update_fixture.h"

using namespace std::chrono_literals;
using vorn::testing::read_file;
using vorn::testing::TempProgramDir;

namespace {

TEST(Vornlaunch, WithoutMainShowsOneExceptionBoxAndEnds) {
  TempProgramDir program;
  std::filesystem::remove(program / "main.so");
  auto run = vorn::testing::run_program(program / "vornlaunch", {});
  EXPECT_EQ(run.exit_code, 1) << "a product that cannot start is a failure";
  // The message box stand-in shows its caption before the text.
  EXPECT_EQ(run.out.rfind("[MessageBox:Exception] [WM-exe,PCE] code=", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("main.so"), std::string::npos);
  EXPECT_EQ(run.out.find("[MessageBox:", 1), std::string::npos);
}

// An upgrade killed between two replacements leaves its journal: the next
// start has the upgrade program finish the set before anything of it is
// loaded, and says so.
TEST(Vornlaunch, AnUpgradeKilledMidwayIsFinishedBeforeTheProductStarts) {
  namespace fs = std::filesystem;
  TempProgramDir program;
  fs::remove(program / "main.so");
  fs::copy(fs::path(VORN_STAGE_DIR) / "update", program / "update", fs::copy_options::recursive);
  auto put = [&](const std::string& name, const std::string& text) { std::ofstream(program / name) << text; };
  put("x.so", "old x");
  put("x.so.old", "old x");
  put("x.so.unpack", "new x");
  put("y.so", "new y");
  put("update/upgrade.journal",
      "forward\nR " + (program / "y.so").string() + "\nR " + (program / "x.so").string() + "\n");
  auto run = vorn::testing::run_program(program / "vornlaunch", {});
  EXPECT_EQ(read_file(program / "x.so"), "new x");
  EXPECT_EQ(read_file(program / "y.so"), "new y");
  EXPECT_FALSE(fs::exists(program / "update" / "upgrade.journal"));
  EXPECT_NE(run.out.find("[Upgrade] An upgrade ended midway (its journal " +
                         (program / "update" / "upgrade.journal").string() +
                         " is there): finished by the upgrade program, the installation is the new one."),
            std::string::npos)
      << run.out;
  // Only then the product: here without its main module.
  EXPECT_NE(run.out.find("main.so"), std::string::npos) << run.out;
  // A start without a journal says nothing of upgrades.
  run = vorn::testing::run_program(program / "vornlaunch", {});
  EXPECT_EQ(run.out.find("[Upgrade]"), std::string::npos) << run.out;
}

// Killed before its journal, the upgrade program leaves the set it was handed
// (checked, not begun) and the update plug-in's mark of it: the next start
// has the set carried out before anything of it is loaded. When the set
// holds the starting program itself (the launcher; the service program, run
// as the service or with its start command), its new version runs in its
// place.
TEST(Vornlaunch, AnUpgradeKilledBeforeItsJournalIsCarriedOutBeforeTheProductStarts) {
  namespace fs = std::filesystem;
  using namespace vorn::testing;
  struct Start {
    std::string program;
    std::vector<std::string> args;
  };
  for (const Start& start : {Start{"vornlaunch", {}}, Start{"vorn_svc", {"start_svc"}}}) {
    SCOPED_TRACE(start.program);
    if (start.program == "vorn_svc" && ::geteuid() != 0) continue;  // it runs as root alone
    TempProgramDir program;
    fs::remove(program / "main.so");
    fs::copy(fs::path(VORN_STAGE_DIR) / "update", program / "update", fs::copy_options::recursive);
    write_text(program / "x.so", "old x");
    write_text(program / "x.so.bin", gzip_bytes("new x"));
    TestPki pki;
    const TestCert ca = pki.make_ca("update-sign-ca");
    write_text(program / "cfg" / "update_ca.pem", read_file(ca.cert));
    const std::string new_program = "#!/bin/sh\necho the new " + start.program + " runs \"$@\"\n";
    write_text(program / (start.program + ".bin"), gzip_bytes(new_program));
    const std::string list =
        update_list_xml({release_entry("x.so", "", "new x"), release_entry(start.program, "", new_program)});
    write_text(program / "update.xml", list);
    write_text(program / "update.xml.p7", sign_detached(pki, list, pki.make_cert(ca, "update-signer")));
    write_text(program / "update" / "upgrade.handover", "handed over\n");
    auto run = run_program(program / start.program, start.args);
    EXPECT_EQ(read_file(program / "x.so"), "new x");
    EXPECT_FALSE(fs::exists(program / "x.so.bin"));
    EXPECT_FALSE(fs::exists(program / "update" / "upgrade.handover"));
    EXPECT_NE(run.out.find("[Upgrade] An upgrade handed over did not come to its end (its mark " +
                           (program / "update" / "upgrade.handover").string() +
                           " is there): finished by the upgrade program, the installation is the new one."),
              std::string::npos)
        << run.out;
    std::string said = "the new " + start.program + " runs";
    for (const auto& a : start.args) said += " " + a;
    EXPECT_NE(run.out.find("the new one is started in its place.\n" + said + "\n"), std::string::npos) << run.out;
    // The upgrade program's own lines stay in its log: run with no program
    // to start, it would say there is none, while this start is that program.
    EXPECT_EQ(run.out.find("Main program NOT exist!"), std::string::npos) << run.out;
    // A start nobody watches (a service's) leaves the outcome there too.
    EXPECT_NE(read_file(program / "update" / "log" / "patchrunner.log").find("is there): finished by the upgrade program"),
              std::string::npos);
  }
}

TEST(Vornlaunch, RunsTheProductUntilItIsClosed) {
  TempProgramDir program;
  program.write_cfg("<exit_delay_s>0</exit_delay_s>");
  std::string exe = (program / "vornlaunch").string();
  std::string out = (program / "out.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  ASSERT_TRUE(vorn::testing::wait_for_text(program / "log" / "vorn.log", "The process is working."))
      << read_file(out);
  vorn::testing::signal_process(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string log = program.read("log/vorn.log");
  EXPECT_NE(log.find("Process need exit because of "), std::string::npos);
  EXPECT_NE(log.find("Process is exiting."), std::string::npos);
  EXPECT_EQ(read_file(out), "");
}

}  // namespace

namespace {

// The entries host B of the demo pairs its policies with: the program must print them as they stand.
TEST(MatchA, PrintsTheEntriesThatPairTheDemoPolicies) {
  std::ifstream in(std::filesystem::path(VORN_SOURCE_DIR) / "demo" / "b_tunables.xml");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::regex entry("<match_a>([0-9a-f]{16}\\|([^<]+))</match_a>");
  int seen = 0;
  TempProgramDir program;
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it, ++seen) {
    auto run = vorn::testing::run_program(program / "vorn_svc", {"--match-a", (*it)[2].str()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, (*it)[1].str() + "\n");
  }
  EXPECT_EQ(seen, 2) << "the demo's B policies each name the A policy they serve";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--match-a"}, {"--match-a", ""}}) {
    auto run = vorn::testing::run_program(program / "vorn_svc", args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.out.find("vorn_svc --match-a <policy>"), std::string::npos) << run.out;
  }
}

}  // namespace
