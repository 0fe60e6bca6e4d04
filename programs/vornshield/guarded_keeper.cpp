#include "guarded_keeper.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "winsys/base.h"
#include "winsys/registry_paths.h"

namespace vorn::shield {

using namespace vorn::drv;

namespace {
// The process connector reads an end at most a tenth of a second late; a
// loaded machine gets more.
constexpr auto kEndRead = std::chrono::milliseconds(500);
constexpr auto kEndPoll = std::chrono::milliseconds(5);

bool gone(int pid) {
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}
}  // namespace

CGuardedKeeper::CGuardedKeeper(CFilterDriver& driver, CGuardedTrees::Logger log, std::string registry_dir,
                               CProcessFacts& facts, std::function<bool(int pid)> products_own)
    : driver_(driver),
      log_(std::move(log)),
      registry_dir_(std::move(registry_dir)),
      facts_(facts),
      products_own_(std::move(products_own)),
      trees_(log_) {}

void CGuardedKeeper::stop() {
  {
    // Set under the lock: the thread cannot miss it between its look and its wait.
    vorn::Lock lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CGuardedKeeper::changed(const std::string& root, std::vector<CGuardedTrees::Taken> changed, int pid,
                             int tid) {
  if (changed.empty() || (tid > 0 && tid == tid_.load())) return;
  const std::string& path = changed.front().path;
  Task task;
  task.root = root;
  task.pid = pid;
  const bool registry = !registry_dir_.empty() && root.compare(0, registry_dir_.size(), registry_dir_) == 0;
  if (!products_own_(pid)) {
    // A stranger's change while the guard is on: put back.
    const bool on =
        driver_.core().any_client_present() && (!registry || driver_.core().switches().registry_guard);
    task.put_back = on;
    if (on && registry) task.registry_key = winsys::registry_key_of(registry_dir_, path).value_or(u"");
  }
  task.taken = std::move(changed);
  {
    vorn::Lock lock(mutex_);
    if (!queue_.empty() && queue_.back().root == root && queue_.back().put_back == task.put_back &&
        task.registry_key.empty()) {
      auto& taken = queue_.back().taken;
      taken.insert(taken.end(), task.taken.begin(), task.taken.end());
      return;
    }
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void CGuardedKeeper::loop() {
  tid_ = static_cast<int>(::gettid());
  for (;;) {
    Task task;
    {
      vorn::Lock lock(mutex_);
      while (!stopping_.load() && queue_.empty()) cv_.wait(mutex_);
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      if (task.put_back && gone(task.pid)) {
        // Gone before its change was read: judged by who started it, which
        // the process connector tells with its end, read a moment later.
        const auto until = std::chrono::steady_clock::now() + kEndRead;
        while (!facts_.end_known(task.pid) && std::chrono::steady_clock::now() < until && !stopping_)
          std::this_thread::sleep_for(kEndPoll);
        if (products_own_(task.pid)) {
          task.put_back = false;
          task.registry_key.clear();
        }
      }
      if (!task.registry_key.empty()) {
        // Told to client 1 (else client 2) as a refused registry change is.
        RegistryOp op;
        op.notify_class = RegNtPreSetValueKey;
        op.key_object_name = task.registry_key;
        driver_.guards().registry(static_cast<std::uint64_t>(task.pid), op);
      }
      if (!task.put_back) {
        trees_.take_in(task.root, task.taken);
        continue;
      }
      const auto done = trees_.put_back(task.root);
      if (!done.empty()) {
        std::string text =
            "Changed by process " + std::to_string(task.pid) + ", put back under " + task.root + ":";
        for (const auto& line : done) text += " " + line + ";";
        log_(text);
      }
    } catch (const std::exception& e) {
      log_(std::string("guarded tree ") + task.root + ": " + e.what());
    }
  }
}

}  // namespace vorn::shield
