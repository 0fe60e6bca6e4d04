// Start and exit status of xlever, the X-control item statuses, and the
// net-control policy: nothing on this platform enforces it; loading checks
// that its files can be read, and triggers are logged.
#include "vorn/xlever.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/log_ids.h"
#include "vorn/utility.h"

class CXleverImpl : public global_cls_base<CXleverImpl>, public CXlever {
 public:
  explicit CXleverImpl(const CGlobalClsPtr& registry) : registry_(registry) {}
  void xlever_start(std::uint32_t) override {}
  void xlever_set_status(std::uint32_t item, std::uint32_t status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_[item] = status;
  }

  // ---- OS event reports ----
  // The session hook is a setting here (off by default).
  bool xlever_is_session_hook_on() override {
    auto r = registry_.lock();
    auto cfg = r ? r->get_cfg() : nullptr;
    return cfg && cfg->cfg_get_text("product.program.session_hook", "0") == "1";
  }
  // Nothing on this platform closes the lock yet.
  bool xlever_is_active() override { return true; }

  // --- host commands
  std::uint32_t xlever_get_status(std::uint32_t item, std::uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = statuses_.find(item);
    return it == statuses_.end() ? 0 : it->second;
  }
  // A policy file that is there must be readable; a missing one is an empty policy.
  void xlever_reload_policy(std::uint32_t) override {
    auto r = registry_.lock();
    auto cfg = r ? r->get_cfg() : nullptr;
    auto crypto = r ? r->get_crypto() : nullptr;
    auto utility = r ? r->get_utility() : nullptr;
    if (!cfg || !crypto || !utility) throw std::runtime_error("[xlever,rp] bad global class!");
    for (const auto& path : {cfg->cfg_get_wnc_file_path(), cfg->cfg_get_lunc_file_path()})
      if (utility->util_path_exists(path, 1)) crypto->crypto_read_protected_file(path, nullptr, 0);
  }
  std::uint32_t xlever_trigger_dynamic_policy(const std::string& target, const std::string& text) override {
    auto r = registry_.lock();
    auto utility = r ? r->get_utility() : nullptr;
    if (utility)
      utility->util_log_event(vorn::log_id::XLEVER, "[xlever] Dynamic net control policy triggered. [target]=" + target +
                                          " [info]=" + text,
                              5);
    return 1;
  }

 private:
  std::weak_ptr<CGlobalCls> registry_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::uint32_t> statuses_;
};

VORN_PLUGIN_INIT(CXleverImpl, CXlever, set_xlever)
