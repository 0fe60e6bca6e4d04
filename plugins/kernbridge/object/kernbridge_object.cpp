/*
 * Couples two detached threads through one shared link, kept under link_mutex_, and a wake counter
 * kept under wake_mutex_. The work thread makes a link, publishes it and blocks in
 * run_port_thread(); the push thread polls get_driver_link() until that link is ready, sends it
 * the directories and tables, then waits until the counter moves or the pushed rules no longer
 * hold. When a link ends, the work thread stops it and wakes the push thread, which looks for the
 * next one. A shared_ptr must own the object before start(), and shutdown() is what lets the
 * threads end.
 */
#include "kernbridge_object.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "vorn/text.h"

namespace vorn::kernbridge {

namespace {
constexpr std::uint32_t kLogId = 0x10003;  // LOG_ID_KERNBRIDGE
using namespace std::chrono_literals;
}  // namespace

// The list number is read from env_, not from the moved-from parameter; this works because env_ is
// declared before rule_list_ and so is built first.
CKernbridgeObject::CKernbridgeObject(Env env) : env_(std::move(env)), rule_list_(env_.role_a ? 1 : 2) {
  if (!env_.log) throw std::runtime_error("bad log init!");
  if (!env_.tunables) throw std::runtime_error("bad tunables init!");
}

// Running threads hold a shared pointer to the object, so this runs after they have returned or
// when none was started.
CKernbridgeObject::~CKernbridgeObject() {
  stop(true);
}

void CKernbridgeObject::start() {
  stop(true);
  if (!env_.tunables->get_use_kernbridge()) return;
  auto self = shared_from_this();
  std::thread([self] { self->driver_work_thread(); }).detach();
  std::thread([self] { self->push_config_thread(); }).detach();
}

// Clearing comes first because it needs the port that link_->stop() ends, and a std::exception
// from it is logged so that the link is still stopped. link_ stays set afterwards;
// get_driver_link() filters it out by its flags.
void CKernbridgeObject::stop(bool clear_rules) {
  std::lock_guard<std::mutex> lock(link_mutex_);
  if (!link_) return;
  if (clear_rules) {
    try {
      link_->clear_monitor_list(static_cast<std::int32_t>(rule_list_));
    } catch (const std::exception& e) {
      env_.log->log_critical(kLogId, std::string("[dci,stop,STDE] info=") + e.what());
    }
  }
  link_->stop();
}

// The counter changes under the mutex the push thread holds while it tests its condition, so a
// wake cannot fall unseen between that test and the sleep.
void CKernbridgeObject::wake() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  ++wake_generation_;
  wake_cond_.notify_all();
}

// exit_ goes first: stop() makes the work thread return from its link, and without the flag it
// would go on to make another one. The wake then gets the push thread out of its wait.
void CKernbridgeObject::shutdown() {
  exit_ = true;
  stop(false);
  wake();
}

CKDIBasePtr CKernbridgeObject::get_driver_link() {
  std::lock_guard<std::mutex> lock(link_mutex_);
  // Ready: its ready flag set and not closing.
  return link_ && link_->is_ready() && !link_->is_stop_requested() ? link_ : nullptr;
}

std::uint32_t CKernbridgeObject::get_kernel_data_thread_count() {
  auto link = get_driver_link();
  if (!link) throw std::runtime_error("DCI,Driver Interact NOT ready.");
  // The link runs this many receive threads (at least one).
  return std::max<std::uint32_t>(1, env_.tunables->get_ao_kr_dt_thread_num());
}

// Keeps the ends of the last 600 s; one exactly 600 s old is dropped. With links ending every 5 s,
// the ends at 0, 5, ... 45 s make ten, so the alarm comes at 45 s, and clearing the queue means
// ten more ends are needed for the next.
bool CKernbridgeObject::watch_driver_reconnect(std::deque<std::chrono::steady_clock::time_point>& ends) {
  const auto now = env_.clock->steady_now();
  ends.push_back(now);
  while (!ends.empty() && now - ends.front() >= 600s) ends.pop_front();
  if (ends.size() < 10) return false;
  env_.log->log_fatal(kLogId, tr("Connection with driver failed for a long time!"));
  ends.clear();
  return true;
}

void CKernbridgeObject::driver_work_thread() {
  std::deque<std::chrono::steady_clock::time_point> ends;
  while (!exit_) {
    // Held for as long as this thread works, so a thread from a second start() fails to get it and
    // returns instead of running a rival link.
    std::unique_lock<std::mutex> work(work_mutex_, std::try_to_lock);
    if (!work.owns_lock()) {
      env_.log->log_critical(kLogId, "[dci,tiwk] There is another thread doing work. We should exit.");
      return;
    }
    try {
      while (!exit_) {
        try {
          CKDIBasePtr link = env_.make_link();
          {
            std::lock_guard<std::mutex> lock(link_mutex_);
            link_ = link;
          }
          link->run_port_thread();
        } catch (const std::exception& e) {
          env_.log->log_critical(kLogId, std::string("[dci,tiwk,STDE] info=") + e.what());
        } catch (...) {
          env_.log->log_critical(kLogId, "[dci,OTHE]");
        }
        // The flags are set on the ended link so that get_driver_link() stops handing it out, and
        // the wake moves the push thread off it.
        stop(false);
        wake();
        watch_driver_reconnect(ends);
        if (exit_) break;
        env_.clock->sleep_for(5s);
      }
    } catch (const std::exception& e) {
      env_.log->log_critical(kLogId, std::string("[dci,tiwk-2,STDE] info=") + e.what());
    } catch (...) {
      env_.log->log_critical(kLogId, "[dci,tiwk-2,OTHE]");
    }
  }
}

void CKernbridgeObject::push_to(const CKDIBasePtr& link) {
  auto policies = env_.tunables->get_monitor_plcs();
  if (!policies) {
    env_.log->log_warning(kLogId, tr("[Driver]Monitor policy is empty-2."));
  } else {
    if (policies->empty()) env_.log->log_warning(kLogId, tr("[dci,trc]Monitor policy is empty-1."));
    for (const auto& p : *policies) {
      // Role A takes the policies that are not B, the other role takes the B ones; a null entry is
      // skipped.
      if (!p || p->is_b_policy() == env_.role_a) continue;
      const std::wstring& dir = p->get_dir();
      std::error_code ec;
      // status() follows symbolic links, so a link to a directory passes. A path that cannot be
      // examined sets ec and is logged like a missing one.
      auto st = std::filesystem::status(vorn::to_fs_path(dir), ec);
      if (ec || !std::filesystem::exists(st)) {
        env_.log->log_critical(kLogId,
                               tr("[dci,trc][Skip]Monitor object NOT exist. [obj]=") + vorn::to_utf8(dir));
      } else if (std::filesystem::is_directory(st)) {
        link->add_monitor_path(false, dir, static_cast<std::int32_t>(rule_list_));
      } else {
        env_.log->log_critical(
            kLogId, tr("[dci,trc][Skip]Object is NOT directory(Only accept monitor dir).[Object]=") +
                        vorn::to_utf8(dir));
      }
    }
    // The paths are added above one by one and pushed here together, also when the loop added
    // none.
    link->push_monitor_list(rule_list_);
    link->dump_driver_state();
  }
  link->load_port_redirect_table();
  link->load_listen_rules();
}

// A wake pushes to the same link again and returns at once here. The first link just sets
// had_link_; from the second on, a role A host has its A policies scan their directories.
void CKernbridgeObject::check_after_link_return(const CKDIBasePtr& link) {
  if (last_pushed_.lock() == link) return;
  last_pushed_ = link;
  const bool returned = had_link_;
  had_link_ = true;
  if (!returned || !env_.role_a) return;
  auto policies = env_.tunables->get_monitor_plcs();
  if (!policies) return;
  for (const auto& p : *policies) {
    if (!p || !p->is_a_policy()) continue;
    env_.log->log_notice(kLogId, tr("[Driver]Link is back: checking the monitor directory against its HDB. [plc]=") +
                                     p->get_plc_name());
    p->post_scan_dir(p->get_dir());
  }
}

// False asks the caller for a new push. An unknown answer counts as still in force and leaves
// rules_differ_ alone, so a passing gap neither causes a push nor repeats the critical line.
bool CKernbridgeObject::rules_still_in_force(const CKDIBasePtr& link) {
  std::string why;
  switch (link->check_rules_in_force(rule_list_, why)) {
    case CKDIBase::RulesCheck::unknown:
      return true;
    case CKDIBase::RulesCheck::in_force:
      if (std::exchange(rules_differ_, false))
        env_.log->log_notice(kLogId, tr("[Driver]The rules pushed are in force again."));
      return true;
    case CKDIBase::RulesCheck::differ:
      break;
  }
  if (!std::exchange(rules_differ_, true))
    env_.log->log_critical(kLogId, "[Driver]" + why + tr(": pushed again."));
  else
    env_.log->log_debug(kLogId, "[Driver]" + why);
  return false;
}

void CKernbridgeObject::push_config_thread() {
  while (!exit_) {
    try {
      int tries = 0;
      // 600 tries at 100 ms give a link about 60 s to become ready; then the throw below logs it,
      // and after 1 s the count starts afresh.
      while (tries < 600 && !exit_) {
        CKDIBasePtr link = get_driver_link();
        if (!link) {
          env_.clock->sleep_for(100ms);
          ++tries;
          continue;
        }
        tries = 0;
        std::uint64_t seen;
        {
          std::lock_guard<std::mutex> lock(wake_mutex_);
          // Read before the push: a wake during push_to() leaves the counter different from seen,
          // so the wait below ends at once and the newer policies are pushed too.
          seen = wake_generation_;
        }
        push_to(link);
        check_after_link_return(link);
        // Until the next wake the rules in force are compared now and then
        // with those pushed: rules another client committed are pushed again.
        for (;;) {
          std::unique_lock<std::mutex> lock(wake_mutex_);
          if (env_.clock->wait_for(wake_cond_, lock, env_.rules_check,
                                   [&] { return wake_generation_ != seen || exit_; }))
            break;
          // The check asks the link, so wake_mutex_ is released first; otherwise wake() callers
          // would block for as long as it takes.
          lock.unlock();
          if (!rules_still_in_force(link)) break;
        }
      }
      if (exit_) return;
      throw std::runtime_error("DCI,DI not ready.");
    } catch (const std::exception& e) {
      env_.log->log_critical(kLogId, std::string("[DCI,rc,STDE] info=") + e.what());
    } catch (...) {
      env_.log->log_critical(kLogId, "[DCI,rc,OTHE]");
    }
    if (!exit_) env_.clock->sleep_for(1s);
  }
}

}  // namespace vorn::kernbridge
