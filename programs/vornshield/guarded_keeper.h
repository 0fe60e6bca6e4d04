#pragma once
// The guarded trees' keeper (rule list 3, the product's registry keys): on
// its own thread, a stranger's change is put back from the copy kept of the
// tree, a client's taken into it. Changes wait in its queue in the order the
// notifications came; a burst of changes of one tree is one task.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/filter_driver.h"
#include "guarded_trees.h"
#include "process_facts.h"
#include "thread_guard.h"
#include "vorn/cond_var.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

class CGuardedKeeper {
 public:
  CGuardedKeeper(drv::CFilterDriver& driver, CGuardedTrees::Logger log, std::string registry_dir,
                 CProcessFacts& facts, std::function<bool(int pid)> products_own);
  ~CGuardedKeeper() { stop(); }
  void start() {
    thread_ = std::thread([this] { run_guarded("guarded trees' keeper", [this] { loop(); }); });
  }
  void stop();

  CGuardedTrees& trees() { return trees_; }
  // A change under a guarded tree naming the paths it changed, by thread tid
  // of process pid. The keeper's own put-backs are passed over: they made the
  // tree what the copy holds, and reading it again when their notices come
  // would take in a stranger's change made since.
  void changed(const std::string& root, std::vector<CGuardedTrees::Taken> changed, int pid, int tid);

 private:
  void loop();

  drv::CFilterDriver& driver_;
  CGuardedTrees::Logger log_;
  const std::string registry_dir_;
  CProcessFacts& facts_;
  std::function<bool(int pid)> products_own_;
  CGuardedTrees trees_;
  struct Task {
    std::string root;
    bool put_back = false;
    // What a client's changes named, to be taken into the copy.
    std::vector<CGuardedTrees::Taken> taken;
    // A registry change by a stranger: the key told to client 1, and by whom.
    std::u16string registry_key;
    int pid = 0;
  };
  // Guards the tasks waiting for the keeper's thread (and the stop's hand-over).
  vorn::Mutex mutex_;
  vorn::CondVar cv_;
  std::deque<Task> queue_ VORN_GUARDED_BY(mutex_);
  std::atomic<bool> stopping_{false};
  // The keeper's thread, once it runs.
  std::atomic<int> tid_{0};
  std::thread thread_;
};

}  // namespace vorn::shield
