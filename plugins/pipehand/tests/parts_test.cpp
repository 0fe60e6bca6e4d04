#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "pipehand_parts.h"

extern char** environ;

using namespace vorn::pipehand;
using namespace std::chrono_literals;

TEST(PipehandParts, ACrashLoopWaitsUntilTheWindowHasRoom) {
  RestartGuard guard(3, 60s);
  const auto t0 = RestartGuard::clock::time_point{} + 1000s;
  EXPECT_EQ(guard.admit(HelperKind::watchdog, t0), 0ms);
  EXPECT_EQ(guard.admit(HelperKind::watchdog, t0 + 1s), 0ms);
  EXPECT_EQ(guard.admit(HelperKind::watchdog, t0 + 2s), 0ms);
  EXPECT_EQ(guard.admit(HelperKind::scanner, t0 + 2s), 0ms);   // each kind counts alone
  EXPECT_EQ(guard.admit(HelperKind::watchdog, t0 + 3s), 57s);  // the start of t0 leaves the window at t0 + 60
  EXPECT_EQ(guard.admit(HelperKind::watchdog, t0 + 4s), 57s);  // after the one of t0 + 1, queued behind
  EXPECT_EQ(guard.admit(HelperKind::watchdog, t0 + 200s), 0ms);
}

TEST(PipehandParts, TheHelperOfAConnectionIsFoundAndReleasedOnce) {
  HelperTable table;
  auto peer = std::shared_ptr<CIpcPeer>(reinterpret_cast<CIpcPeer*>(0x10), [](CIpcPeer*) {});
  auto other = std::shared_ptr<CIpcPeer>(reinterpret_cast<CIpcPeer*>(0x20), [](CIpcPeer*) {});
  table.set(HelperKind::os_info, 11, peer);
  table.set(HelperKind::watchdog, 12, other);
  EXPECT_EQ(table.release(nullptr), std::nullopt);
  EXPECT_EQ(table.release(peer), HelperKind::os_info);
  EXPECT_EQ(table.release(peer), std::nullopt);
  EXPECT_EQ(table.get(HelperKind::os_info).pid, kNoPid);  // the reporter's pid goes with it
  EXPECT_EQ(table.release(other), HelperKind::watchdog);
  EXPECT_EQ(table.get(HelperKind::watchdog).pid, 12u);  // the watchdog's stays, as its record does
}

TEST(PipehandParts, TheStopRecordKeepsTheHighestNumberOrRefusesToGuess) {
  vorn::testing::TempDir dir;
  StopRecord record(dir / "stop.no");
  EXPECT_EQ(record.highest(), std::nullopt);
  record.keep(41);
  record.keep(0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(StopRecord(dir / "stop.no").highest(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_FALSE(std::filesystem::exists(dir / "stop.no.new"));
  for (const char* bad : {"", "12x\n", "-1\n", "123456789012345678901\n"}) {
    std::ofstream(dir / "stop.no") << bad;
    EXPECT_THROW(record.highest(), std::runtime_error) << bad;
  }
  StopRecord unwritable(dir / "missing-dir" / "stop.no");
  EXPECT_THROW(unwritable.keep(1), std::system_error);
}

TEST(PipehandParts, TheStopWaitsForRunningChildrenAndNamesThoseThatStay) {
  auto spawn = [](const char* program, std::vector<const char*> args) {
    args.insert(args.begin(), program);
    args.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawnp(&pid, program, nullptr, nullptr, const_cast<char* const*>(args.data()), environ), 0);
    // Reaped as the launcher does, so that an ended child leaves no zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return static_cast<std::uint32_t>(pid);
  };
  ChildSet children;
  const std::uint32_t quick = spawn("sh", {"-c", "exit 0"});
  const std::uint32_t stays = spawn("sleep", {"60"});
  children.add(quick);
  children.add(stays);
  children.add(1);  // not a child of this process: never waited for, never named
  EXPECT_EQ(children.wait_all_gone(300ms), std::vector<std::uint32_t>{stays});
  vorn::testing::signal_process(static_cast<pid_t>(stays), SIGKILL);
  EXPECT_TRUE(children.wait_all_gone(0ms).empty()) << "the set is emptied by a wait";
}

TEST(PipehandParts, WhoMayConnectAndSendByTheKernelsUid) {
  const PeerRules rules(1000, 33);
  using A = CIpcGuard::Admit;
  struct Case {
    std::optional<std::uint32_t> uid;
    A admit;
    bool query, hello;
  } cases[] = {{0, A::await_message, true, true},
               {1000, A::await_message, true, true},
               {33, A::known, true, false},
               {65534, A::refuse, false, false},
               {std::nullopt, A::refuse, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid ? std::to_string(*c.uid) : "unknown");
    EXPECT_EQ(rules.admit(c.uid), c.admit);
    EXPECT_EQ(rules.may_send(c.uid, code(IpcCmd::access_query)), c.query);
    EXPECT_EQ(rules.may_send(c.uid, code(IpcCmd::web_alert)), c.query);
    EXPECT_EQ(rules.may_send(c.uid, code(IpcCmd::hello_watchdog)), c.hello);
    EXPECT_EQ(rules.may_send(c.uid, code(IpcCmd::exit)), c.hello);
  }
  EXPECT_FALSE(PeerRules::handled(code(IpcCmd::watchdog_master_info))) << "a code only the master sends";
}
