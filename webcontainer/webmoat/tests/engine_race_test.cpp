// 64 request threads against reloads from the connector's thread and from
// the master at once: every refused request reads a whole deny page, never
// a mix of two (for ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_dir.h"
#include "fake_master.h"
#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "vorn/text.h"
#include "webmoat_impl.h"

using namespace vorn::testing;

namespace {

TEST(EngineRaceTest, RequestsAndReloadsAtOnce) {
  if (auto why = loopback_problem(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  copy_engine_modules(dir.path());
  FakeMaster master;
  master.decide([](const std::string& path) {
    return path.find("bad") != std::string::npos ? FakeMaster::Answer::refuse : FakeMaster::Answer::allow;
  });
  // Two pages of different lengths and letters: a torn copy shows.
  const std::string page_a(200, 'a'), page_b(120, 'b');
  WcmSettings settings;
  settings.port_text = std::to_string(master.port());
  settings.deny_page = page_a;
  settings.rules = "<non_para_url/><para_url><item>DROP</item></para_url>";
  write_engine_config(dir.path(), settings);

  // The connector's page outlives the engine: a reload the master sent may
  // still be copying into it on the link's thread as the test lets go.
  static char page[256] = {};
  auto e = std::make_shared<CWebmoatImpl>(vorn::from_fs_path(dir.path() / "webmoat.so"));
  ASSERT_TRUE(e->init());
  // A question whose link a reload closed waits out its 5 s: a thousandth of it here.
  e->registry()->get_utility()->util_set_clock(std::make_shared<QuickClock>());
  ASSERT_TRUE(e->load_config(page, sizeof page));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, errors{0}, refused{0};
  std::vector<std::thread> requests;
  for (int t = 0; t < 64; ++t)
    requests.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const bool bad = (t + i) % 3 == 0;
        const std::string url = (t + i) % 5 == 0 ? "/x?DROP" : "/x";
        const int r = e->user_access("c", "GET", "h", url, vorn::from_utf8(bad ? "/www/bad" : "/www/good"));
        if (r == 2) ++errors;
        if (r == 1) continue;
        ++refused;
        const std::string body = e->copy_deny_page();
        if (body != page_a && body != page_b) ++torn;
      }
    });
  std::thread connector_reloads([&] {
    for (int i = 0; !stop; ++i) {
      settings.deny_page = i % 2 ? page_a : page_b;
      write_engine_config(dir.path(), settings);
      e->load_config(page, sizeof page);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread master_reloads([&] {
    while (!stop) {
      master.send_reload();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& t : requests) t.join();
  stop = true;
  connector_reloads.join();
  master_reloads.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(refused.load(), 0);
}

}  // namespace
