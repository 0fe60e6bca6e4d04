#pragma once
// The driver communication object: a work thread keeps a driver port link
// running for ever (a new link after each end, 5 s apart, with an alarm when
// links keep ending), and a push thread sends the monitored directories and
// the port-redirection table to every ready link and again on each wake.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/kdi.h"
#include "vorn/log.h"
#include "vorn/monitor_plc.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"

namespace vorn::kernbridge {

class CKernbridgeObject : public std::enable_shared_from_this<CKernbridgeObject> {
 public:
  struct Env {
    std::shared_ptr<CLog> log;
    std::shared_ptr<CTunables> tunables;
    CClockPtr clock;
    // The host plays role A (also when it plays both).
    bool role_a = true;
    // A new driver port link (CWinDriverInteract in the plug-in).
    std::function<CKDIBasePtr()> make_link;
    std::function<std::string(const std::string&)> translate;
    // How often the rules in force are compared with those pushed.
    std::chrono::milliseconds rules_check{10000};
  };
  explicit CKernbridgeObject(Env env);
  ~CKernbridgeObject();

  void start();
  void stop(bool clear_rules);
  void wake();
  std::uint32_t get_kernel_data_thread_count();
  CKDIBasePtr get_driver_link();
  std::uint32_t rule_list() const { return rule_list_; }

  // Ends the threads at their next turn (the process's end; tests).
  void shutdown();
  // One pass of pushing to a ready link (the push thread's step a to d).
  void push_to(const CKDIBasePtr& link);
  // Counts an end of the port link; true when it raised the alarm.
  bool watch_driver_reconnect(std::deque<std::chrono::steady_clock::time_point>& ends);

 private:
  void driver_work_thread();
  void push_config_thread();
  // Writes made while no link was up passed unchecked: a link that replaces an
  // earlier one has every A policy compare its directory with its HDB.
  void check_after_link_return(const CKDIBasePtr& link);
  // Whether the rules the link pushed are still in force (or cannot be
  // told); a change another client made is logged once until they are.
  bool rules_still_in_force(const CKDIBasePtr& link);
  std::string tr(const std::string& t) const { return env_.translate ? env_.translate(t) : t; }

  std::mutex work_mutex_;
  Env env_;
  CKDIBasePtr link_;
  std::mutex wake_mutex_;
  std::condition_variable wake_cond_;
  // Changed under wake_mutex_ by every wake: a wake that comes while the push
  // thread is busy is seen when it next waits, not lost.
  std::uint64_t wake_generation_ = 0;
  std::mutex link_mutex_;
  std::uint32_t rule_list_;
  std::atomic<bool> exit_{false};
  // Only the push thread uses it; a weak pointer so that a new link at the
  // address of an ended one is still a new link.
  std::weak_ptr<CKDIBase> last_pushed_;
  bool had_link_ = false;
  // The rules in force differ from those pushed (told once until they are again).
  bool rules_differ_ = false;
};

}  // namespace vorn::kernbridge
