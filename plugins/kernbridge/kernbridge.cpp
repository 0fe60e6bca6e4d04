// The kernbridge plug-in object: keeps a port link to the driver running for
// ever (a new one after every end), pushes the monitored directories and the
// port-redirection table to every ready link and again on every wake, and
// fills each event's source process from the process information cache.
#include "vorn/kernbridge.h"

#include <chrono>

#include "kernbridge_object.h"
#include "port_link.h"
#include "process_cache.h"
#include "process_contexts.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"

class CKernbridgeImpl : public global_cls_base<CKernbridgeImpl>, public CKernbridge {
 public:
  explicit CKernbridgeImpl(const CGlobalClsPtr& registry) : registry_(registry) {
    utility_ = vorn::required(registry->get_utility(), "bad utility init!");
    auto cfg = vorn::required(registry->get_cfg(), "bad cfg init!");
    log_ = vorn::required(registry->get_log(), "bad log init!");
    tunables_ = vorn::required(registry->get_tunables(), "bad tunables init!");
    loadgauge_ = cfg->cfg_get_loadgauge_cfg();
    cache_ = std::make_shared<vorn::kernbridge::CAutoRefreshProcessInfo>(
        tunables_, utility_->util_clock(), vorn::kernbridge::proc_reader(),
        [u = utility_](const std::string& text) { u->util_log_event(vorn::log_id::KERNBRIDGE, text, 7); });
    contexts_ = std::make_shared<vorn::kernbridge::CProcessContexts>(
        utility_->util_clock(),
        [t = tunables_] {
          const std::uint32_t ms = t->get_auto_refresh_process_info_cache_freq();
          return std::chrono::milliseconds(ms ? ms : 3000);
        },
        [u = utility_](std::uint32_t pid) { return u->util_make_process_context(pid, 0); });
    vorn::kernbridge::CKernbridgeObject::Env env;
    env.log = log_;
    env.tunables = tunables_;
    env.clock = utility_->util_clock();
    // Rule list 1 when the host plays role A, also when it plays both.
    env.role_a = cfg->cfg_is_host_a();
    env.make_link = [this]() -> CKDIBasePtr {
      auto link = std::make_shared<CWinDriverInteract>(registry_);
      link->set_process_filler([cache = cache_, contexts = contexts_, utility = utility_, tunables = tunables_,
                                loadgauge = loadgauge_](const CARPPtr& record, std::uint64_t pid,
                                                        const std::uint8_t* message, std::size_t size) {
        // A process start or exit report feeds the process-monitor line and
        // nothing else: with that line off, nothing is read of the process
        // that made it (every start on the machine comes here).
        const bool read = !vorn::kernbridge::is_process_report(message, size) ||
                          !loadgauge || loadgauge->loadgauge_cfg_process_monitor_on();
        // The record's context names the process; the cache fills in the rest.
        auto context = vorn::kernbridge::record_context(*contexts, *utility, *tunables, static_cast<std::uint32_t>(pid),
                                                        message, size, read);
        if (!context) return;
        record->set_context(context);
        cache->fill(*record, *context, message, size, read);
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

  void start() override { object_->start(); }
  void stop(bool clear_rules) override { object_->stop(clear_rules); }
  void wake() override { object_->wake(); }
  std::uint32_t get_kernel_data_thread_count() override { return object_->get_kernel_data_thread_count(); }
  CKDIBasePtr get_driver_link() override { return object_->get_driver_link(); }

 private:
  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CTunables> tunables_;
  CLoadgaugeCfgPtr loadgauge_;
  std::shared_ptr<vorn::kernbridge::CAutoRefreshProcessInfo> cache_;
  std::shared_ptr<vorn::kernbridge::CProcessContexts> contexts_;
  std::shared_ptr<vorn::kernbridge::CKernbridgeObject> object_;
};

VORN_PLUGIN_INIT(CKernbridgeImpl, CKernbridge, set_kernbridge)
