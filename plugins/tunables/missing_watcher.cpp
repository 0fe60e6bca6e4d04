// The watcher of monitored directories that did not exist when their policy
// was loaded: it reminds the operator of them and, once one appears, has the
// configuration loaded again so that the policy gets its engine.
//
// The thread holds only a link to the object: the object ends the thread when
// it goes (the plug-in's object lives as long as the process; tests make many).
#include <filesystem>
#include <thread>

#include "tunables_impl.h"
#include "vorn/kernbridge.h"
#include "vorn/log_ids.h"
#include "vorn/policy.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;

struct CTunablesImpl::WatcherLink {
  std::mutex mutex;
  std::condition_variable cv;
  // Null once the object goes; the object waits while a round runs.
  CTunablesImpl* owner = nullptr;
  bool busy = false;
};

void CTunablesImpl::start_missing_watcher() {
  if (watcher_) return;
  watcher_ = std::make_shared<WatcherLink>();
  watcher_->owner = this;
  std::thread(watch_missing_monitor_dirs, watcher_).detach();
}

void CTunablesImpl::stop_missing_watcher() {
  if (!watcher_) return;
  std::unique_lock<std::mutex> lock(watcher_->mutex);
  watcher_->owner = nullptr;
  watcher_->cv.notify_all();
  watcher_->cv.wait(lock, [&] { return !watcher_->busy; });
}

// Each round begins after one interval: the list is filled by the full loads,
// the first of which the host runs after constructing the object.
void CTunablesImpl::watch_missing_monitor_dirs(const std::shared_ptr<WatcherLink>& link) {
  std::vector<std::string> names;
  for (std::uint64_t cycle = 0;; ++cycle) {
    std::unique_lock<std::mutex> lock(link->mutex);
    if (!link->owner || link->owner->recheck_interval_ == 0) return;
    const std::chrono::milliseconds interval(link->owner->recheck_interval_);
    const CClockPtr clock = link->owner->utility_->util_clock();
    clock->wait_for(link->cv, lock, interval, [&] { return link->owner == nullptr; });
    CTunablesImpl* self = link->owner;
    if (!self || self->recheck_interval_ == 0) return;
    link->busy = true;
    lock.unlock();

    self->check_missing_objects(names, cycle);
    if (!names.empty()) self->pick_up_appeared(names);
    names.clear();

    lock.lock();
    link->busy = false;
    link->cv.notify_all();
  }
}

void CTunablesImpl::check_missing_objects(std::vector<std::string>& names, std::uint64_t cycle) {
  std::lock_guard<std::mutex> lock(missing_mutex_);
  try {
    for (auto it = missing_objects_.begin(); it != missing_objects_.end();) {
      try {
        std::error_code ec;
        const auto type = fs::status(vorn::to_fs_path(it->second), ec).type();
        if (!ec && type != fs::file_type::not_found && type != fs::file_type::none) {
          names.push_back(it->first);
          it = missing_objects_.erase(it);
          continue;
        }
        if (cycle % 12 == 0)
          log_->log_critical(vorn::log_id::TUNABLES, translate("Monitor object NOT exist! [policy]=") +
                                                         it->first + translate(" [path]=") +
                                                         utility_->util_wide_to_utf8(it->second));
      } catch (...) {
        log_->log_critical(vorn::log_id::TUNABLES, vorn::failure_text(*utility_, "cei,tmneo"));
      }
      ++it;
    }
  } catch (...) {
    // Ends this round's look at the list; the names gathered so far are still picked up.
  }
}

void CTunablesImpl::pick_up_appeared(const std::vector<std::string>& names) {
  try {
    auto policy = registry_->get_policy();
    auto kernbridge = registry_->get_kernbridge();
    if (!policy || !kernbridge) return;
    // The policies that run go on running: only those that appeared start.
    reload_keeping_unchanged();
    policy->policy_dirs_appeared(names);
    kernbridge->wake();
  } catch (...) {
    // The watcher runs for the life of the process; the next round goes on.
    log_->log_critical(vorn::log_id::TUNABLES, vorn::failure_text(*utility_, "cei,tmneo"));
  }
}
