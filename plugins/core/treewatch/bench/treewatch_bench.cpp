// A burst of 10,000 file creations in a watched tree: how many changes per
// second reach the callback as records, and whether any were lost.
// "live": records arrive while the files are being made, so the rate is
// bounded by how fast they are made. "backlog": the callback holds the first
// record until every file exists, then the queued changes are timed alone.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "deedbook_impl.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "treewatch_impl.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr int kRuns = 5;

struct Result {
  double create_s;   // time to make the files
  double deliver_s;  // first creation (live) or release (backlog) to last record
  int delivered;
  int lost;
};

Result run_once(const CGlobalClsPtr& registry, vorn::testing::WaitableUtility& utility, bool backlog) {
  vorn::testing::TempDir tree;
  const std::string prefix = (tree / "f").string();
  std::vector<char> seen(kFiles, 0);
  std::atomic<int> delivered{0};
  std::atomic<Clock::rep> last{0};
  std::atomic<bool> released{!backlog};

  auto watcher = std::make_shared<CTreewatchImpl>(registry);
  watcher->set_monitor_dir(vorn::from_fs_path(tree.path()) + L"/");
  watcher->set_event_callback(std::make_shared<CTreewatchCallback>([&](CARPPtr& r) {
    const std::string& path = r->get_obj_path();
    if (r->get_fop() == ARP_FOP_CREATE && path.compare(0, prefix.size(), prefix) == 0) {
      int i = std::stoi(path.substr(prefix.size()));
      if (i >= 0 && i < kFiles) seen[i] = 1;
    }
    while (!released) std::this_thread::yield();
    ++delivered;
    last = Clock::now().time_since_epoch().count();
  }));
  const std::size_t stops = utility.count("Monitor stopped.");
  watcher->start();
  utility.wait_for("Monitor directory begin...", stops + 1);

  const auto t0 = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    int fd = ::open((prefix + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  const auto t1 = Clock::now();
  released = true;

  // Done when every record has come, or when none has come for two seconds.
  int before = -1;
  auto progress = Clock::now();
  while (delivered < kFiles && Clock::now() - progress < std::chrono::seconds(2)) {
    if (delivered != before) {
      before = delivered;
      progress = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  watcher->stop();
  utility.wait_for("Monitor stopped.", stops + 1);

  Result r;
  r.create_s = std::chrono::duration<double>(t1 - t0).count();
  r.deliver_s =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(last.load())) - (backlog ? t1 : t0))
          .count();
  r.delivered = delivered;
  r.lost = kFiles - static_cast<int>(std::count(seen.begin(), seen.end(), 1));
  return r;
}

}  // namespace

int main() {
  auto registry = std::make_shared<CGlobalClsImp>();
  auto utility = std::make_shared<vorn::testing::WaitableUtility>();
  registry->set_utility(utility);
  registry->set_cfg(std::make_shared<vorn::testing::FakeCfg>());
  registry->set_locale(std::make_shared<vorn::testing::FakeLocale>());
  registry->set_deedbook(std::make_shared<CDeedbookImpl>(registry));

  int lost_total = 0;
  std::printf("burst of %d file creations, %d runs each\n", kFiles, kRuns);
  for (bool backlog : {false, true}) {
    std::vector<double> rates;
    for (int run = 1; run <= kRuns; ++run) {
      Result r = run_once(registry, *utility, backlog);
      double rate = r.delivered / r.deliver_s;
      rates.push_back(rate);
      lost_total += r.lost;
      std::printf("%s run %d: created in %.3f s, %d records in %.3f s = %.0f events/s, lost %d\n",
                  backlog ? "backlog" : "live", run, r.create_s, r.delivered, r.deliver_s, rate, r.lost);
    }
    std::sort(rates.begin(), rates.end());
    std::printf("%s median %.0f events/s\n", backlog ? "backlog" : "live", rates[rates.size() / 2]);
  }
  std::printf("lost %d of %d\n", lost_total, 2 * kFiles * kRuns);
  return lost_total == 0 ? 0 : 1;
}
