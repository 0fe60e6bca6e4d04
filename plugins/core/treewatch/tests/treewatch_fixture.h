/*
 * Surrounds a watcher with fake services and the real deedbook, and collects the records it
 * delivers. A test gets a watcher from make_watcher, feeds it through process_buffer or lets its
 * own thread run, then reads the collector as texts or as short operation-and-path entries.
 * Records may arrive on the watch thread, so one mutex guards both lists and a condition variable
 * wakes a waiting test. The registry has to be filled before a watcher is built, since the watcher
 * copies its services in the constructor.
 */
#pragma once
// A registry of fakes with a real record factory, a utility whose log lines
// can be waited for, and a callback that collects what it is given.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "deedbook_impl.h"
#include "fakes/fakes.h"
#include "treewatch_impl.h"
#include "vorn/registry.h"

namespace treewatch_test {

struct Seen {
  std::uint32_t fop;
  std::string path;
  std::string path_new;
  bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.fop << "," << s.path << "," << s.path_new << "}";
}

class Collector {
 public:
  CTreewatchCallbackPtr callback() {
    // Holds a bare pointer to the collector, which therefore has to outlive any watcher that can
    // still deliver.
    return std::make_shared<CTreewatchCallback>([this](CARPPtr& r) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(r->to_text());
        seen_.push_back({r->get_fop(), r->get_obj_path(), r->get_obj_path_new()});
      }
      // Signalled after the lock is released, so a woken test can take it at once.
      cv_.notify_all();
    });
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  std::vector<Seen> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
    return std::exchange(seen_, {});
  }
  // Waits for a record that pred accepts, then takes everything before it.
  std::vector<Seen> take_until(const std::function<bool(const Seen&)>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = [&] { return std::find_if(seen_.begin(), seen_.end(), pred) != seen_.end(); };
    // The condition is tested before the first wait too, so a record that came early is found. A
    // missing one fails the test after 30 seconds instead of hanging it.
    if (!cv_.wait_for(lock, std::chrono::seconds(30), found)) throw std::runtime_error("record never came");
    auto at = std::find_if(seen_.begin(), seen_.end(), pred);
    std::vector<Seen> before(seen_.begin(), at);
    // Drops the accepted record as well; later ones stay for the next call.
    seen_.erase(seen_.begin(), at + 1);
    texts_.clear();
    return before;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::vector<Seen> seen_;
};

class TreewatchTest : public ::testing::Test {
 protected:
  TreewatchTest() {
    registry->set_utility(utility);
    registry->set_cfg(cfg);
    registry->set_locale(locale);
    registry->set_deedbook(std::make_shared<CDeedbookImpl>(registry));
    locale->prefix = "";
  }

  std::shared_ptr<CTreewatchImpl> make_watcher() {
    auto w = std::make_shared<CTreewatchImpl>(registry);
    w->set_event_callback(collector.callback());
    return w;
  }

  std::shared_ptr<CGlobalClsImp> registry = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<vorn::testing::WaitableUtility> utility =
      std::make_shared<vorn::testing::WaitableUtility>();
  std::shared_ptr<vorn::testing::FakeCfg> cfg = std::make_shared<vorn::testing::FakeCfg>();
  std::shared_ptr<vorn::testing::FakeLocale> locale = std::make_shared<vorn::testing::FakeLocale>();
  Collector collector;
};

}  // namespace treewatch_test
