// eventglass beside a fake master, in the test process, on log files of the
// test; its pauses driven by a manual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "event_monitor.h"
#include "fake_master.h"
#include "fakes/fakes.h"
#include "helper_harness.h"
#include "helper_messages.h"
#include "vorn/byte_order.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn::testing;

namespace {

// Follows log lines from the test's files through COSEventMonitor to the 4111 messages a
// FakeMaster receives. The order matters: the monitor links and sends its process id (4109), the
// test answers with start positions (4110), and only then do events flow, history first and new
// lines after it. Time moves through pump_until on the run's clock, so each wait both advances the
// monitor and checks a condition. A 4102 ends the run.
void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

// Decodes everything received so far anew at each call, so a wait can simply poll the size. Each
// payload must be 17 bytes plus its text: "s1" makes 19. One that does not decode fails the test
// and is left out.
std::vector<vorn::helper::OsEvent> events(FakeMaster& master) {
  std::vector<vorn::helper::OsEvent> out;
  for (const auto& m : master.messages(4111)) {
    auto e = vorn::helper::decode_os_event(m.payload.data(), m.payload.size());
    EXPECT_TRUE(e);
    EXPECT_EQ(m.payload.size(), 17 + (e ? e->text.size() : 0));
    if (e) out.push_back(*e);
  }
  return out;
}

// The search moves on by one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_text(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(Eventglass, FromTheStartPositionsThenLiveWithAFailedLoginMarked) {
  if (!loopback_problem().empty()) GTEST_SKIP() << loopback_problem();
  TempDir logs;
  append(logs / "auth.log", "session opened for user a\nFailed password for root from 10.0.0.9 port 22 ssh2\n"
                            "session closed for user a\n");
  append(logs / "syslog", "s1\ns2\n");
  TempProgramDir dir;
  FakeMaster master;
  auto kernel = std::make_shared<vorn::eventglass::COSEventMonitor>(
      vorn::eventglass::CLinuxOSEventLog::Sources{logs.path(), logs / "kmsg", false});
  const std::string prefix = "e" + std::to_string(::getpid());
  KernelRun run(kernel, {(dir / "eventglass").string(), "--port=" + std::to_string(master.port()), "--prefix=" + prefix});
  const fs::path log = dir / ("log/os_event_monitor_" + prefix + ".log");

  // The workers start, and two seconds later the link.
  ASSERT_TRUE(pump_until(run.clock(), [&] { return master.count(4109) > 0; }, 500ms, 20)) << read_file(log);
  EXPECT_EQ(vorn::read_be(master.messages(4109)[0].payload.data(), 8), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(events(master).size(), 0u) << "nothing before the start positions";

  // secure: line 1 reported already; syslog: none.
  std::uint64_t start[10] = {};
  start[4] = 1;
  ASSERT_TRUE(master.send(4110, vorn::helper::encode_event_start(start)));
  ASSERT_TRUE(pump_until(run.clock(), [&] { return events(master).size() >= 4; }, 500ms, 40)) << read_file(log);
  auto sent = events(master);
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> secure, syslog;
  for (const auto& e : sent) {
    // Split by kind, so that the check does not depend on how the events of the two logs
    // interleave.
    if (e.kind == 50) secure.emplace_back(e.kind, e.value, e.flag);
    if (e.kind == 53) syslog.emplace_back(e.kind, e.value, e.flag);
  }
  EXPECT_EQ(secure, (decltype(secure){{50, 2, 0}, {50, 3, 0}})) << "the history is sent unmarked";
  EXPECT_EQ(syslog, (decltype(syslog){{53, 1, 0}, {53, 2, 0}}));
  ASSERT_TRUE(pump_until(run.clock(), [&] {
    return read_file(log).find("[secure] [info]=Events found and send to cloud=2 [start line]=2") != std::string::npos;
  }, 500ms, 20)) << read_file(log);
  EXPECT_NE(read_file(log).find("[secure] [info]=Events found=2 [start line]=2"), std::string::npos);

  append(logs / "auth.log", "Failed password for invalid user x from 10.0.0.7 port 22 ssh2\n");
  ASSERT_TRUE(pump_until(run.clock(), [&] { return events(master).size() >= 5; }, 500ms, 20)) << read_file(log);
  const auto live = events(master).back();
  // The same sort of line, written after the history was sent, comes as kind 75 with flag 1, and
  // its number goes on from the three lines before it.
  EXPECT_EQ(live.kind, 75u);
  EXPECT_EQ(live.flag, 1u);
  EXPECT_EQ(live.value, 4u);
  EXPECT_EQ(live.text, "Failed password for invalid user x from 10.0.0.7 port 22 ssh2");

  // A missing log is one line, however long it stays missing.
  pump_until(
      run.clock(), [] { return false; }, 1s, 10, false);
  EXPECT_EQ(count_text(read_file(log), "[mail] [info]=Log NOT found, waiting for it: " + (logs / "mail.log").string()),
            1u)
      << read_file(log);

  ASSERT_TRUE(master.send(4102, {}));
  ASSERT_TRUE(run.ended_within_limit());
  EXPECT_NE(read_file(log).find("We should exit process now..."), std::string::npos);
}

}  // namespace
