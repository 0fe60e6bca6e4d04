// masterwatch run as a program beside a fake master: the master info it
// takes and refuses, and the master's program started again when the master
// goes away.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iomanip>
#include <iostream>

#include "fake_master.h"
#include "fakes/arg_records.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fakes/small_file_system.h"
#include "helper_messages.h"
#include "process_monitor.h"
#include "vorn/byte_order.h"

namespace fs = std::filesystem;
using namespace vorn::testing;
using vorn::testing::SmallFileSystem;

namespace {

TEST(Masterwatch, RestartsOnlyItsOwnMasterProgramWithTheArgumentsOfItsMode) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  TempProgramDir dir;
  // The master's program: a service program by its name, recording how it was started.
  const fs::path master_program = dir / "fake_svc";
  fs::copy_file(ARG_RECORDER, master_program);
  const fs::path other = dir / "other_svc";
  FakeMaster master;
  const int pid = spawn_program(dir / "masterwatch",
                                {"--port=" + std::to_string(master.port()), "--prefix=m",
                                 "--master=" + master_program.string()},
                                dir.path(), dir / "out.txt");
  struct Cleanup {
    int pid;
    ~Cleanup() {
      vorn::testing::signal_process(pid, SIGKILL);
      wait_program(pid);
    }
  } cleanup{pid};
  const fs::path log = dir / "log" / "masterwatch_m.log";
  ASSERT_TRUE(master.wait_for(4120)) << read_file(dir / "out.txt") << read_file(log);
  EXPECT_EQ(vorn::read_be(master.messages(4120)[0].payload.data(), 8), static_cast<std::uint64_t>(pid));

  auto info = vorn::helper::encode_master_info({true, other.string()});
  ASSERT_TRUE(master.send(4121, {info.begin(), info.end() - 1}));
  ASSERT_TRUE(wait_for_text(log, "[pm,smpi] bad append data size!")) << read_file(log);
  ASSERT_TRUE(master.send(4121, info));
  ASSERT_TRUE(wait_for_text(log, "[pm,smpi] master path refused! [path]=" + other.string())) << read_file(log);
  ASSERT_TRUE(master.send(4121, vorn::helper::encode_master_info({true, master_program.string()})));
  ASSERT_TRUE(wait_for_text(log, "Master process path=" + master_program.string())) << read_file(log);

  master.close();
  ASSERT_TRUE(wait_for_text(log, "VORN Process Monitor Program is disconnected.")) << read_file(log);
  ASSERT_TRUE(eventually([&] { return !recorded_runs(master_program).empty(); })) << read_file(log);
  EXPECT_EQ(recorded_runs(master_program)[0].args, (std::vector<std::string>{"start_svc", "--d"}));
  ASSERT_TRUE(wait_for_text(log, "Re-Launching main program finished. [pid]=")) << read_file(log);
  EXPECT_NE(read_file(log).find(" [path]=" + master_program.string()), std::string::npos);
  EXPECT_TRUE(recorded_runs(other).empty());
}

// A master that ends before it links is started again within seconds, not
// after the minute's retry, and while its program still runs it is not: each
// such death doubles the wait up to a few seconds, so a master that cannot
// start is not started without pause, nor left down long once it can.
TEST(Masterwatch, AMasterThatEndsBeforeItLinksIsStartedAgainSoonBackingOff) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  using Clock = std::chrono::steady_clock;
  // The gaps between the runs of a master that stays stay_ms and never links.
  auto gaps_of = [](int stay_ms, std::size_t runs) {
    TempProgramDir dir;
    const fs::path master_program = dir / "fake_svc";
    fs::copy_file(ARG_RECORDER, master_program);
    FakeMaster master;
    ::setenv("VORN_RECORDER_STAY_MS", std::to_string(stay_ms).c_str(), 1);
    const int pid = spawn_program(dir / "masterwatch",
                                  {"--port=" + std::to_string(master.port()), "--prefix=m",
                                   "--master=" + master_program.string()},
                                  dir.path(), dir / "out.txt");
    ::unsetenv("VORN_RECORDER_STAY_MS");
    std::vector<double> gaps;
    if (master.wait_for(4120) && master.send(4121, vorn::helper::encode_master_info({false, master_program.string()})) &&
        wait_for_text(dir / "log" / "masterwatch_m.log", "Master process path=")) {
      master.close();
      std::vector<Clock::time_point> seen;
      eventually([&] {
        const std::size_t now = recorded_runs(master_program).size();
        while (seen.size() < now) seen.push_back(Clock::now());
        return seen.size() >= runs;
      });
      for (std::size_t i = 1; i < seen.size(); ++i)
        gaps.push_back(std::chrono::duration<double>(seen[i] - seen[i - 1]).count());
    }
    vorn::testing::signal_process(pid, SIGKILL);
    wait_program(pid);
    return gaps;
  };
  const auto quick = gaps_of(0, 5);
  std::cout << "a master that ends at once, started again after:";
  for (const double gap : quick) std::cout << " " << std::fixed << std::setprecision(1) << gap << " s";
  std::cout << std::endl;
  ASSERT_EQ(quick.size(), 4u) << "the master that ends at once was not started again four times";
  EXPECT_LT(quick[0], 10.0) << "started again only after " << quick[0] << " s";
  EXPECT_GT(quick[3], quick[0]) << "the wait did not grow";
  EXPECT_LT(quick[3], 10.0) << "the fourth wait grew to " << quick[3] << " s";
  const auto staying = gaps_of(4000, 2);
  ASSERT_EQ(staying.size(), 1u);
  EXPECT_GE(staying[0], 3.9) << "started again while its program still ran";
  EXPECT_LT(staying[0], 14.0);
}

// A master that keeps ending before it links, for a cause masterwatch cannot
// see: told once (where to look for its cause), not at each start again, and
// once more when a master links, with how long the site was unprotected.
TEST(Masterwatch, AMasterThatKeepsEndingIsToldOnceAndOnceMoreWhenOneLinks) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  TempProgramDir dir;
  const fs::path master_program = dir / "fake_svc";
  fs::copy_file(ARG_RECORDER, master_program);
  auto master = std::make_unique<FakeMaster>();
  const std::uint16_t port = master->port();
  const int pid = spawn_program(dir / "masterwatch",
                                {"--port=" + std::to_string(port), "--prefix=m", "--master=" + master_program.string()},
                                dir.path(), dir / "out.txt");
  struct Cleanup {
    int pid;
    ~Cleanup() {
      vorn::testing::signal_process(pid, SIGKILL);
      wait_program(pid);
    }
  } cleanup{pid};
  const fs::path log = dir / "log" / "masterwatch_m.log";
  const fs::path product_log = dir / "log" / "vorn.log";
  ASSERT_TRUE(master->wait_for(4120)) << read_file(dir / "out.txt") << read_file(log);
  ASSERT_TRUE(master->send(4121, vorn::helper::encode_master_info({false, master_program.string()})));
  ASSERT_TRUE(wait_for_text(log, "Master process path=")) << read_file(log);
  master.reset();

  ASSERT_TRUE(eventually([&] { return recorded_runs(master_program).size() >= 4; })) << read_file(log);
  const std::string told =
      "[ERROR] [0x10001] masterwatch: The master's program ended before it connected: the cause is not known here "
      "(its own log: log/vorn_svc_debug.log). It is started again within a few seconds, each time; the site is not "
      "protected meanwhile.";
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(read_file(product_log), told), 1u) << read_file(product_log);
  EXPECT_EQ(count(read_file(product_log), "masterwatch:"), 1u) << read_file(product_log);

  // A master back on the port: masterwatch links to it and tells the end.
  FakeMaster back(port);
  ASSERT_TRUE(back.wait_for(4120)) << read_file(log);
  ASSERT_TRUE(wait_for_text(product_log,
                            "[NOTICE] [0x10001] masterwatch: The master connected again: the site was not protected for "))
      << read_file(product_log);
  EXPECT_EQ(count(read_file(product_log), "masterwatch:"), 2u) << read_file(product_log);
}

// A master that cannot start for a full state directory: the cause is told
// once, in masterwatch's log and in vorn.log, and the master is started again
// as soon as there is room, not after a back-off grown meanwhile, also after
// an operator's restart.
TEST(Masterwatch, AMasterThatCannotStartForAFullStateDirectoryIsToldAndBackOnceThereIsRoom) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own to fill needs root to mount";
  using Clock = std::chrono::steady_clock;
  TempProgramDir dir;
  SmallFileSystem state(dir / "state", "1m");
  if (!state.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << state.error();
  state.fill(dir / "state" / "filler");
  const fs::path master_program = dir / "fake_svc";
  fs::copy_file(ARG_RECORDER, master_program);
  FakeMaster master;
  ::setenv("VORN_STATE_DIR", (dir / "state").c_str(), 1);
  const int pid = spawn_program(dir / "masterwatch",
                                {"--port=" + std::to_string(master.port()), "--prefix=m",
                                 "--master=" + master_program.string()},
                                dir.path(), dir / "out.txt");
  ::unsetenv("VORN_STATE_DIR");
  struct Cleanup {
    int pid;
    ~Cleanup() {
      vorn::testing::signal_process(pid, SIGKILL);
      wait_program(pid);
    }
  } cleanup{pid};
  const fs::path log = dir / "log" / "masterwatch_m.log";
  ASSERT_TRUE(master.wait_for(4120)) << read_file(dir / "out.txt") << read_file(log);
  ASSERT_TRUE(master.send(4121, vorn::helper::encode_master_info({false, master_program.string()})));
  ASSERT_TRUE(wait_for_text(log, "Master process path=")) << read_file(log);
  master.close();

  const std::string cause = "the state directory " + (dir / "state").string() + " has no space left";
  ASSERT_TRUE(wait_for_text(log, "The master's program ended before it connected: " + cause)) << read_file(log);
  // masterwatch's own log is written first, vorn.log just after.
  EXPECT_TRUE(wait_for_text(dir / "log" / "vorn.log",
                            "[CRITICAL] [0x10001] masterwatch: The master's program ended before it connected: " + cause))
      << read_file(dir / "log" / "vorn.log");
  // Started again meanwhile, each death after the first not told again.
  const std::size_t runs = recorded_runs(master_program).size();
  ASSERT_TRUE(eventually([&] { return recorded_runs(master_program).size() >= runs + 2; })) << read_file(log);
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(read_file(log), "ended before it connected"), 1u) << read_file(log);
  // A restart asked meanwhile could start nothing: it stops nothing either,
  // so the watchdog runs on to start the master once there is room.
  const RunResult restart = run_program(
      "/usr/bin/env", {"VORN_STATE_DIR=" + (dir / "state").string(), (dir / "vornservice").string(), "restart"});
  EXPECT_EQ(restart.exit_code, 1) << restart.out;
  EXPECT_NE(restart.out.find("vornservice: restart refused: nothing was stopped or started: " + cause +
                             "; masterwatch starts the product again as soon as there is room"),
            std::string::npos)
      << restart.out;
  ASSERT_FALSE(process_ended(pid)) << "the restart ended masterwatch:\n" << restart.out;

  fs::remove(dir / "state" / "filler");
  const auto freed = Clock::now();
  const std::size_t before = recorded_runs(master_program).size();
  ASSERT_TRUE(wait_for_text(log, "No more: " + cause + ". The master's program is started again.")) << read_file(log);
  ASSERT_TRUE(eventually([&] { return recorded_runs(master_program).size() > before; })) << read_file(log);
  std::cout << "started again " << std::fixed << std::setprecision(1)
            << std::chrono::duration<double>(Clock::now() - freed).count() << " s after the room came back"
            << std::endl;
}

TEST(Masterwatch, TheArgumentsOfTheMastersModes) {
  using vorn::masterwatch::CProcessMonitor;
  using V = std::vector<std::string>;
  EXPECT_EQ(CProcessMonitor::master_arguments("/vorn/vorn_svc", false), V{"start_svc"});
  EXPECT_EQ(CProcessMonitor::master_arguments("/vorn/vorn_svc", true), (V{"start_svc", "--d"}));
  EXPECT_EQ(CProcessMonitor::master_arguments("/vorn/deskhand", true), V{"--d"});
  EXPECT_EQ(CProcessMonitor::master_arguments("/vorn_svc/deskhand", false), V{});
}

}  // namespace
