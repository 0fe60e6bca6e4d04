// The process information cache: reads on a miss only, accurate mode, the
// refresh that drops ended processes, the user of the SID, and the real /proc.
#include "process_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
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

}  // namespace
