// The kernbridge plug-in object: keeps a port link to the driver running for
// ever (a new one after every end), pushes the monitored directories and the
// port-redirection table to every ready link and again on every wake, and
// fills each event's source process from the process information cache.
#include "vorn/kernbridge.h"

#include <chrono>

#include "kernbridge_object.h"
#include "port_link.h"
#include "process_cache.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"

class CKernbridgeImpl : public global_cls_base<CKernbridgeImpl>, public CKernbridge {
 public:
  explicit CKernbridgeImpl(const CGlobalClsPtr& registry) : registry_(registry) {
    utility_ = vorn::required(registry->get_utility(), "bad utility init!");
    auto cfg = vorn::required(registry->get_cfg(), "bad cfg init!");
    log_ = vorn::required(registry->get_log(), "bad log init!");
    tunables_ = vorn::required(registry->get_tunables(), "bad tunables init!");
    cache_ = std::make_shared<vorn::kernbridge::CAutoRefreshProcessInfo>(
        tunables_, utility_->util_clock(), vorn::kernbridge::proc_reader(),
        [u = utility_](const std::string& text) { u->util_log_event(vorn::log_id::KERNBRIDGE, text, 7); });
    vorn::kernbridge::CKernbridgeObject::Env env;
    env.log = log_;
    env.tunables = tunables_;
    env.clock = utility_->util_clock();
    // Rule list 1 when the host plays role A, also when it plays both.
    env.role_a = cfg->cfg_is_host_a();
    env.make_link = [this]() -> CKDIBasePtr {
      auto link = std::make_shared<CWinDriverInteract>(registry_);
      link->set_process_filler(
          [cache = cache_](const CARPPtr& record, std::uint64_t pid, const std::uint8_t*, std::uint32_t) {
            if (auto info = cache->get(static_cast<std::uint32_t>(pid)))
              if (!info->image_path.empty()) record->set_src_process(info->image_path);
          });
      cache_->start();
      return link;
    };
    object_ = std::make_shared<vorn::kernbridge::CKernbridgeObject>(env);
  }
  ~CKernbridgeImpl() override {
    if (object_) object_->shutdown();
    if (cache_) cache_->request_stop();
  }

  bool start() override {
    object_->start();
    return true;
  }
  void wake() override { object_->wake(); }
  void stop(bool clear_rules) { object_->stop(clear_rules); }
  std::uint32_t get_kernel_data_thread_count() { return object_->get_kernel_data_thread_count(); }
  // The link that is connected now, or none.
  CKDIBasePtr get_driver_link() { return object_->get_driver_link(); }

 private:
  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CTunables> tunables_;
  std::shared_ptr<vorn::kernbridge::CAutoRefreshProcessInfo> cache_;
  std::shared_ptr<vorn::kernbridge::CKernbridgeObject> object_;
};

VORN_PLUGIN_INIT(CKernbridgeImpl, CKernbridge, set_kernbridge)
