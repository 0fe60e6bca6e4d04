// The kernbridge plug-in object: keeps one port link to the driver running.
// The link is made on its work thread, after every plug-in it needs is loaded.
#include "vorn/kernbridge.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "port_link.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"

class CKernbridgeImpl : public global_cls_base<CKernbridgeImpl>, public CKernbridge {
 public:
  explicit CKernbridgeImpl(const CGlobalClsPtr& registry) : registry_(registry) {
    utility_ = vorn::required(registry->get_utility(), "bad utility init!");
    vorn::required(registry->get_cfg(), "bad cfg init!");
    log_ = vorn::required(registry->get_log(), "bad log init!");
    tunables_ = vorn::required(registry->get_tunables(), "bad tunables init!");
  }

  bool start() override {
    if (!tunables_->get_use_kernbridge()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return true;
    started_ = true;
    std::thread([this] { work(); }).detach();
    return true;
  }

  void wake() override {}

  // The link that is connected now, or none.
  CKDIBasePtr get_driver_link() {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_ && link_->is_ready() ? link_ : nullptr;
  }

 private:
  void work() {
    for (;;) {
      try {
        auto link = std::make_shared<CWinDriverInteract>(registry_);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          link_ = link;
        }
        link->run_port_thread();
      } catch (...) {
        log_->log_critical(vorn::log_id::KERNBRIDGE, vorn::current_exception_text("dci,tiwk"));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (link_) link_->stop();
      }
      utility_->util_clock()->sleep_for(std::chrono::seconds(5));
    }
  }

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CTunables> tunables_;
  std::mutex mutex_;
  bool started_ = false;
  CKDIBasePtr link_;
};

VORN_PLUGIN_INIT(CKernbridgeImpl, CKernbridge, set_kernbridge)
