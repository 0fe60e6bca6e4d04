// The process information cache: reads on a miss only, accurate mode, the
// refresh that drops ended processes, the user of the SID, and the real /proc.
#include "process_cache.h"
#include "process_contexts.h"
#include "driver/port_codec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/signals.h"
#include "fakes/stub_arp.h"

using namespace std::chrono_literals;
using vorn::kernbridge::CAutoRefreshProcessInfo;
using vorn::kernbridge::ProcessReader;

namespace {

class AccurateTunables : public vorn::testing::FakeTunables {
 public:
  bool get_accurate_src_process_info() override { return accurate; }
  bool get_accurate_src_thread_user_name() override { return user_names; }
  bool accurate = false, user_names = false;
};

// Holds over a table of start times, as the kernel keeps them: a hold ends
// once its pid's start is another; none for a pid whose start is 0 or that
// the table lacks, unless every pid runs (then started at 1).
vorn::kernbridge::CProcessContexts::HoldOf holds_over(std::map<std::uint32_t, std::uint64_t>& starts,
                                                      bool every_pid_runs = false) {
  struct Hold : vorn::kernbridge::CProcessHold {
    Hold(std::uint64_t& now, std::uint64_t then) : now(now), then(then) {}
    bool ended() override { return now != then; }
    std::uint64_t& now;
    std::uint64_t then;
  };
  return [&starts, every_pid_runs](std::uint32_t pid) -> vorn::kernbridge::CProcessHoldPtr {
    auto it = starts.find(pid);
    if (it == starts.end() && every_pid_runs) it = starts.emplace(pid, 1).first;
    return it == starts.end() || it->second == 0 ? nullptr : std::make_shared<Hold>(it->second, it->second);
  };
}

struct Machine {
  std::mutex m;
  std::set<std::uint32_t> alive{10, 11};
  std::map<std::uint32_t, int> reads;
  ProcessReader reader() {
    ProcessReader r;
    r.value = [this](std::uint32_t pid) -> std::uint32_t {
      std::lock_guard<std::mutex> lock(m);
      ++reads[pid];
      return alive.count(pid) ? 1000 + pid : 0xFFFFFFFF;
    };
    r.text = [](std::uint32_t pid) { return "cmd " + std::to_string(pid); };
    r.image = [](std::uint32_t pid) { return L"/usr/bin/p" + std::to_wstring(pid); };
    r.running = [this] {
      std::lock_guard<std::mutex> lock(m);
      return alive;
    };
    r.user_of_sid = [](const std::uint8_t* sid, std::size_t n) {
      return "user-" + std::to_string(sid[0]) + "/" + std::to_string(n);
    };
    return r;
  }
};

TEST(ProcessCache, ReadsOnAMissAndFills) {
  auto tunables = std::make_shared<AccurateTunables>();
  Machine machine;
  auto cache = std::make_shared<CAutoRefreshProcessInfo>(
      tunables, std::make_shared<vorn::testing::ManualClock>(), machine.reader());
  vorn::testing::StubArp record;
  vorn::testing::FakeContext context;
  context.pid = 10;
  const auto& value = context.value;
  const auto& text = context.info_text;
  const auto& user = context.user_name;
  std::vector<std::uint8_t> message(156, 0);
  cache->fill(record, context, message.data(), message.size());
  EXPECT_EQ(value, 0u);  // not started: nothing
  cache->start();
  cache->fill(record, context, message.data(), message.size());
  cache->fill(record, context, message.data(), message.size());
  EXPECT_EQ(value, 1010u);
  EXPECT_EQ(text, "cmd 10");
  EXPECT_EQ(record.get_src_process_w(), L"/usr/bin/p10");
  EXPECT_EQ(machine.reads[10], 1);
  EXPECT_TRUE(user.empty());
  // A process that does not exist leaves the record alone.
  vorn::testing::StubArp other;
  vorn::testing::FakeContext gone;
  gone.pid = 99;
  cache->fill(other, gone, message.data(), message.size());
  EXPECT_TRUE(other.get_src_process_w().empty());
  EXPECT_EQ(cache->size(), 1u);

  // The user of the SID, only when asked for and when the SID is there.
  tunables->user_names = true;
  cache->fill(record, context, message.data(), message.size());
  EXPECT_TRUE(user.empty());
  message[46] = 4;
  message[50] = 7;
  cache->fill(record, context, message.data(), message.size());
  EXPECT_EQ(user, "user-7/4");

  // Accurate mode reads every time and keeps nothing.
  tunables->accurate = true;
  cache->get(11);
  cache->get(11);
  EXPECT_EQ(machine.reads[11], 2);
  EXPECT_EQ(cache->size(), 1u);
  cache->request_stop();
}

// sh -c '...; exec python3 ...': the start report of the new program
// replaces what was kept of the process, so that its next record names it.
TEST(ProcessCache, AProcessStartReportRefreshesTheProcessOnExec) {
  auto tunables = std::make_shared<AccurateTunables>();
  Machine machine;
  std::wstring image = L"/usr/bin/dash";
  ProcessReader reader = machine.reader();
  reader.image = [&](std::uint32_t) { return image; };
  auto cache = std::make_shared<CAutoRefreshProcessInfo>(tunables, std::make_shared<vorn::testing::ManualClock>(),
                                                         reader);
  cache->start();
  auto report = [](std::uint32_t code, std::uint64_t source, std::uint64_t reported) {
    vorn::drv::EventMessage m;
    m.header.event_code = code;
    m.header.process_id = source;
    vorn::drv::ProcessArea a;
    a.pid = reported;
    vorn::drv::put_process_area(m.header, a);
    return vorn::drv::encode_event(m);
  };
  vorn::testing::FakeContext context;
  context.pid = 10;
  std::vector<std::uint8_t> write(156, 0);
  vorn::testing::StubArp before;
  cache->fill(before, context, write.data(), write.size());
  EXPECT_EQ(before.get_src_process_w(), L"/usr/bin/dash");

  image = L"/usr/bin/python3";
  const auto exec = report(vorn::drv::DRV_EVT_PROCESS_CREATE, 10, 10);
  vorn::testing::StubArp started;
  cache->fill(started, context, exec.data(), exec.size());
  EXPECT_EQ(started.get_src_process_w(), L"/usr/bin/python3");
  vorn::testing::StubArp after;
  cache->fill(after, context, write.data(), write.size());
  EXPECT_EQ(after.get_src_process_w(), L"/usr/bin/python3");
  // An exit report or another process's start keeps what is kept.
  const auto reads = machine.reads[10];
  const auto other = report(vorn::drv::DRV_EVT_PROCESS_CREATE, 10, 11);
  cache->fill(after, context, other.data(), other.size());
  EXPECT_EQ(machine.reads[10], reads);
  // A start whose source no line shows reads nothing, yet drops what was kept.
  image = L"/usr/bin/perl";
  vorn::testing::StubArp unread;
  cache->fill(unread, context, exec.data(), exec.size(), false);
  EXPECT_EQ(machine.reads[10], reads);
  EXPECT_TRUE(unread.get_src_process_w().empty());
  cache->fill(after, context, write.data(), write.size());
  EXPECT_EQ(after.get_src_process_w(), L"/usr/bin/perl");
  cache->request_stop();
}

TEST(ProcessCache, RefreshDropsEndedProcessesOnTheClock) {
  auto tunables = std::make_shared<AccurateTunables>();
  auto clock = std::make_shared<vorn::testing::ManualClock>();
  Machine machine;
  auto cache = std::make_shared<CAutoRefreshProcessInfo>(tunables, clock, machine.reader());
  cache->start();
  cache->start();  // a second start runs no second refresher
  cache->get(10);
  cache->get(11);
  {
    std::lock_guard<std::mutex> lock(machine.m);
    machine.alive.erase(11);
  }
  clock->await_waiters(1);
  clock->advance(3000ms);  // the configured period
  EXPECT_TRUE(vorn::testing::eventually([&] { return cache->size() == 1; }))
      << "the ended process was not dropped";
  EXPECT_TRUE(cache->get(10));
  clock->await_waiters(1);
  EXPECT_EQ(clock->waiters(), 1);  // one refresher only
  cache->request_stop();
  clock->advance(3000ms);
}

// A process that ends and is reaped between the open of its command line and
// the read gives what was read, never an exception (which left the driver's
// event unanswered until its time-out, holding every later process report).
TEST(ProcessCache, ACommandLineWhoseProcessWentAway) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string path = "/proc/" + std::to_string(child) + "/cmdline";
  auto read_whole = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text = fd >= 0 ? vorn::kernbridge::command_line_text(fd) : std::string();
    if (fd >= 0) ::close(fd);
    return text;
  };
  EXPECT_TRUE(vorn::testing::eventually([&] { return read_whole() == "sleep 30"; }));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  vorn::testing::signal_process(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::string text = "unread";
  EXPECT_NO_THROW(text = vorn::kernbridge::command_line_text(fd));
  EXPECT_EQ(text, "");
  ::close(fd);
  EXPECT_EQ(vorn::kernbridge::proc_reader().text(static_cast<std::uint32_t>(child)), "");
}

TEST(ProcessCache, ThisProcessFromProc) {
  auto reader = vorn::kernbridge::proc_reader();
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(reader.value(self), static_cast<std::uint32_t>(::getuid()));
  EXPECT_NE(reader.image(self).find(L"kernbridge_procinfo_test"), std::wstring::npos);
  EXPECT_NE(reader.text(self).find("kernbridge_procinfo_test"), std::string::npos);
  EXPECT_TRUE(reader.running().count(self));
  EXPECT_EQ(reader.value(0x7FFFFFF0), 0xFFFFFFFFu);
  const std::uint8_t root[4] = {0, 0, 0, 0};
  EXPECT_EQ(reader.user_of_sid(root, 4), "root");
}

// What was read of a process serves its later events until it is forgotten,
// the refresh period has passed, or its pid names a process started at
// another time; each record's context is its own; a process that cannot be
// read, or whose pid was used again while it was read, is read every time.
TEST(ProcessContexts, KeptUntilForgottenOldOrAnotherProcess) {
  auto clock = std::make_shared<vorn::testing::ManualClock>();
  std::map<std::uint32_t, int> reads;
  std::map<std::uint32_t, std::uint64_t> starts{{10, 500}, {11, 700}, {99, 900}};
  vorn::kernbridge::CProcessContexts contexts(
      clock, [] { return std::chrono::milliseconds(3000); },
      [&](std::uint32_t pid) {
        ++reads[pid];
        if (pid == 11) ++starts[11];  // 11 ends and its pid is used again while it is read
        auto c = std::make_shared<vorn::testing::FakeContext>("[pid]=" + std::to_string(pid));
        c->pid = pid == 99 ? 0 : pid;  // 99 cannot be read
        c->process_user = c->thread_user = "u" + std::to_string(pid) + "@" + std::to_string(starts[pid]);
        return c;
      },
      holds_over(starts));
  auto first = contexts.context_for(10);
  auto second = contexts.context_for(10);
  EXPECT_EQ(reads[10], 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->context_get_pid(), 10u);
  EXPECT_EQ(second->context_text(), "[pid]=10");
  first->context_set_user_name("thread user");
  EXPECT_EQ(first->context_get_thread_user(), "thread user");
  EXPECT_EQ(second->context_get_thread_user(), "u10@500");
  EXPECT_EQ(contexts.context_for(10)->context_get_thread_user(), "u10@500");
  EXPECT_EQ(reads[10], 1);

  contexts.forget(10);
  contexts.context_for(10);
  EXPECT_EQ(reads[10], 2);
  clock->advance(2999ms);
  contexts.context_for(10);
  EXPECT_EQ(reads[10], 2);
  clock->advance(1ms);
  contexts.context_for(10);
  EXPECT_EQ(reads[10], 3);

  // 10 ended unreported and a new process has its pid.
  starts[10] = 501;
  EXPECT_EQ(contexts.context_for(10)->context_get_process_user(), "u10@501");
  EXPECT_EQ(contexts.context_for(10)->context_get_process_user(), "u10@501");
  EXPECT_EQ(reads[10], 4);

  for (std::uint32_t pid : {11u, 99u, 12u}) {  // reused while read, unreadable, gone
    contexts.context_for(pid);
    contexts.context_for(pid);
    EXPECT_EQ(reads[pid], 2) << pid;
  }
  EXPECT_EQ(contexts.size(), 1u);
}

// This process's start time, a running child's, and none for a reaped one.
TEST(ProcessContexts, StartTimesFromProc) {
  using vorn::kernbridge::CProcessContexts;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t own = CProcessContexts::process_start_time(self);
  EXPECT_NE(own, 0u);
  EXPECT_EQ(CProcessContexts::process_start_time(self), own);
  EXPECT_EQ(CProcessContexts::process_start_time(0), 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto child_start = CProcessContexts::process_start_time(static_cast<std::uint32_t>(child));
  EXPECT_GE(child_start, own);
  vorn::testing::signal_process(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(CProcessContexts::process_start_time(static_cast<std::uint32_t>(child)), 0u);
}

// A hold on a running child, by its pidfd and (past the limit of open
// pidfds) by its start time, lasts until the child ends, reaped or not; none
// is had of a reaped child or of pid 0; this process's own never ends.
TEST(ProcessContexts, HoldsEndWithTheirProcess) {
  using vorn::kernbridge::CProcessContexts;
  for (int limit : {CProcessContexts::kHeldLimit, 0}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(CProcessContexts::process_hold(0, limit), nullptr);
    auto self = CProcessContexts::process_hold(static_cast<std::uint32_t>(::getpid()), limit);
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->ended());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    auto hold = CProcessContexts::process_hold(static_cast<std::uint32_t>(child), limit);
    ASSERT_TRUE(hold);
    EXPECT_FALSE(hold->ended());
    EXPECT_FALSE(hold->ended());
    vorn::testing::signal_process(child, SIGKILL);
    siginfo_t info{};
    // Exited, not yet reaped: the pid is still the child's.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    if (limit != 0) {
      EXPECT_TRUE(hold->ended());
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(hold->ended());
    EXPECT_EQ(CProcessContexts::process_hold(static_cast<std::uint32_t>(child), limit), nullptr);
  }
}

// File events and process reports take the kept context of their process;
// a start forgets the started process, an exit the ended one; an exit reads
// nothing; a listen, and every event with accurate source information, reads
// every time.
TEST(ProcessContexts, RecordContextsOfEvents) {
  struct CountingUtility : vorn::testing::FakeUtility {
    CProcessContextPtr util_make_process_context(std::uint32_t pid, std::uint32_t tid) override {
      ++reads[pid];
      return FakeUtility::util_make_process_context(pid, tid);
    }
    std::map<std::uint32_t, int> reads;
  } utility;
  AccurateTunables tunables;
  std::map<std::uint32_t, std::uint64_t> starts;
  vorn::kernbridge::CProcessContexts contexts(
      utility.clock, [] { return std::chrono::milliseconds(3000); },
      [&](std::uint32_t pid) { return utility.util_make_process_context(pid, 0); }, holds_over(starts, true));
  auto event = [](std::uint32_t code, std::uint64_t source, std::uint64_t reported, bool write = false) {
    vorn::drv::EventMessage m;
    m.header.event_code = code;
    m.header.process_id = source;
    m.header.write_access = write;
    vorn::drv::ProcessArea a;
    a.exit = code == vorn::drv::DRV_EVT_PROCESS_EXIT;
    a.pid = reported;
    vorn::drv::put_process_area(m.header, a);
    return vorn::drv::encode_event(m);
  };
  auto record = [&](std::uint32_t code, std::uint32_t source, std::uint64_t reported, bool write = false) {
    const auto m = event(code, source, reported, write);
    auto context = vorn::kernbridge::record_context(contexts, utility, tunables, source, m.data(), m.size());
    EXPECT_TRUE(context && context->context_get_pid() == source);
  };
  using namespace vorn::drv;
  record(DRV_EVT_PROCESS_CREATE, 10, 20);  // 10 starts 20 and 21
  record(DRV_EVT_PROCESS_CREATE, 10, 21);
  EXPECT_EQ(utility.reads[10], 1);
  record(DRV_EVT_PROCESS_CREATE, 20, 30);  // 20 starts 30, then begins another program
  record(DRV_EVT_PROCESS_CREATE, 10, 20);
  record(DRV_EVT_PROCESS_CREATE, 20, 31);
  EXPECT_EQ(utility.reads[20], 2);
  record(DRV_EVT_PROCESS_EXIT, 10, 10);  // 10 ends: its exit takes what was kept
  EXPECT_EQ(utility.reads[10], 1);
  record(DRV_EVT_PROCESS_CREATE, 10, 22);  // a new 10
  EXPECT_EQ(utility.reads[10], 2);
  record(DRV_EVT_PROCESS_EXIT, 40, 40);  // an exit of a process never kept: nothing read
  EXPECT_EQ(utility.reads[40], 0);
  // Opens to read or write, removals and renames: kept.
  for (auto code : {DRV_EVT_PRE_CREATE, DRV_EVT_POST_CREATE}) {
    record(code, 10, 0);
    record(code, 10, 0, true);
  }
  for (auto code : {DRV_EVT_POST_RENAME, DRV_EVT_POST_SET_DISPOSITION}) record(code, 10, 0);
  EXPECT_EQ(utility.reads[10], 2);
  starts[10] = 2;  // 10 ended unreported, its pid used again
  record(DRV_EVT_POST_SET_DISPOSITION, 10, 0);
  record(DRV_EVT_POST_SET_DISPOSITION, 10, 0);
  EXPECT_EQ(utility.reads[10], 3);
  record(DRV_EVT_LISTEN, 10, 0);
  record(DRV_EVT_NETWORK_QUERY_OPEN, 10, 0);
  EXPECT_EQ(utility.reads[10], 5);
  tunables.accurate = true;
  record(DRV_EVT_PROCESS_CREATE, 10, 23);
  record(DRV_EVT_POST_CREATE, 10, 0);
  record(DRV_EVT_POST_SET_DISPOSITION, 10, 0);
  EXPECT_EQ(utility.reads[10], 8);

  // A start whose facts no line shows reads nothing of its maker, accurate
  // or not, and still forgets the started process.
  auto unread = [&](std::uint32_t source, std::uint64_t reported) {
    const auto m = event(DRV_EVT_PROCESS_CREATE, source, reported);
    auto context = vorn::kernbridge::record_context(contexts, utility, tunables, source, m.data(), m.size(), false);
    EXPECT_TRUE(context && context->context_get_pid() == source);
  };
  unread(50, 51);
  EXPECT_EQ(utility.reads[50], 0);
  tunables.accurate = false;
  unread(50, 52);
  EXPECT_EQ(utility.reads[50], 0);
  record(DRV_EVT_POST_CREATE, 10, 0);  // kept
  EXPECT_EQ(utility.reads[10], 8);
  unread(60, 10);  // 10 begins another program
  record(DRV_EVT_POST_CREATE, 10, 0);
  EXPECT_EQ(utility.reads[10], 9);
}

}  // namespace
