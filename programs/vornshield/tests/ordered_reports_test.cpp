// Reports told by several threads: removals of files overlap, a report told
// alone waits for everything before it and holds back everything after it,
// and stop drops what still waits.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "ordered_reports.h"

using vorn::shield::COrderedReports;
using vorn::testing::eventually;

namespace {

// A report that records its start and end and, if given a gate, waits for it.
struct Steps {
  std::mutex mutex;
  std::vector<std::string> log;
  std::atomic<int> running{0};
  void note(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(s);
  }
  std::size_t at(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i] == s) return i;
    return log.size();
  }
  bool has(const std::string& s) { return at(s) != size(); }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return log.size();
  }
  std::function<void()> report(const std::string& name, std::shared_future<void> gate = {}) {
    return [this, name, gate] {
      ++running;
      note(name + "+");
      if (gate.valid()) gate.wait();
      note(name + "-");
      --running;
    };
  }
};

TEST(OrderedReports, RemovalsOverlapAndOneToldAloneKeepsTheOrder) {
  Steps steps;
  std::promise<void> first, second, alone;
  COrderedReports reports(4, 64);
  ASSERT_TRUE(reports.post(steps.report("p1", first.get_future().share()), false));
  ASSERT_TRUE(reports.post(steps.report("p2", second.get_future().share()), false));
  ASSERT_TRUE(reports.post(steps.report("a", alone.get_future().share()), true));
  ASSERT_TRUE(reports.post(steps.report("p3"), false));
  ASSERT_TRUE(eventually([&] { return steps.running == 2; })) << "the two removals did not run at once";
  EXPECT_FALSE(steps.has("a+")) << "told alone while others ran";
  first.set_value();
  ASSERT_TRUE(eventually([&] { return steps.has("p1-"); }));
  EXPECT_FALSE(steps.has("a+")) << "told alone before every report before it ended";
  second.set_value();
  ASSERT_TRUE(eventually([&] { return steps.has("a+"); })) << "the report told alone never started";
  EXPECT_FALSE(steps.has("p3+")) << "a later report ran beside one told alone";
  alone.set_value();
  ASSERT_TRUE(reports.drain());
  EXPECT_LT(steps.at("p2-"), steps.at("a+"));
  EXPECT_LT(steps.at("a-"), steps.at("p3+"));
  EXPECT_EQ(steps.size(), 8u);
}

TEST(OrderedReports, StopDropsWhatWaitsAndRefusesMore) {
  Steps steps;
  std::promise<void> gate;
  auto reports = std::make_unique<COrderedReports>(1, 64);
  ASSERT_TRUE(reports->post(steps.report("running", gate.get_future().share()), false));
  ASSERT_TRUE(reports->post(steps.report("waiting"), false));
  ASSERT_TRUE(eventually([&] { return steps.has("running+"); }));
  auto stopped = std::async(std::launch::async, [&] { reports->stop(); });
  // The running report ends first; the waiting one is dropped, not run.
  ASSERT_TRUE(eventually([&] { return !reports->post(steps.report("late"), false); }))
      << "posting went on after stop";
  gate.set_value();
  vorn::testing::await_ready(stopped, "stop did not return once the running report ended");
  EXPECT_TRUE(steps.has("running-"));
  EXPECT_FALSE(steps.has("waiting+"));
  EXPECT_FALSE(steps.has("late+"));
}

// A full queue makes the poster wait (the kernel's queue holds the rest)
// until a report ends.
TEST(OrderedReports, AFullQueueHoldsThePoster) {
  Steps steps;
  std::promise<void> gate;
  COrderedReports reports(1, 1);
  ASSERT_TRUE(reports.post(steps.report("running", gate.get_future().share()), false));
  ASSERT_TRUE(eventually([&] { return steps.has("running+"); }));
  ASSERT_TRUE(reports.post(steps.report("queued"), false));
  std::atomic<bool> released{false};
  auto poster = std::async(std::launch::async, [&] {
    const bool ok = reports.post(steps.report("third"), false);
    return ok && released.load();
  });
  EXPECT_NE(poster.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  released = true;
  gate.set_value();
  vorn::testing::await_ready(poster, "the poster was not let in once a report ended");
  EXPECT_TRUE(poster.get()) << "the poster went on while the queue was full";
  ASSERT_TRUE(reports.drain());
  EXPECT_TRUE(steps.has("third-"));
}

}  // namespace
