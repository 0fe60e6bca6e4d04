// The kernbridge plug-in object: the driver communication object keeps a port
// link to the driver running and pushes the monitored directories to it. The
// links are made on its work thread, once every plug-in they need is loaded.
#include "vorn/kernbridge.h"

#include "port_link.h"

class CKernbridgeImpl : public global_cls_base<CKernbridgeImpl>, public CKernbridge, public CLanguage {
 public:
  explicit CKernbridgeImpl(const CGlobalClsPtr& registry) : CLanguage(registry) {
    auto utility = vorn::required(registry->get_utility(), "bad utility init!");
    auto cfg = vorn::required(registry->get_cfg(), "bad cfg init!");
    vorn::kernbridge::CKernbridgeObject::Env env;
    env.log = vorn::required(registry->get_log(), "bad log init!");
    env.tunables = vorn::required(registry->get_tunables(), "bad tunables init!");
    env.clock = utility->util_clock();
    env.role_a = cfg->cfg_is_host_a();
    std::weak_ptr<CGlobalCls> weak = registry;
    env.make_link = [weak]() -> vorn::kernbridge::CDriverLinkPtr {
      auto r = weak.lock();
      if (!r) throw std::runtime_error("bad registry!");
      return std::make_shared<CWinDriverInteract>(r);
    };
    env.translate = [this](const std::string& text) { return translate(text); };
    object_ = std::make_shared<vorn::kernbridge::CKernbridgeObject>(std::move(env));
  }

  bool start() override {
    object_->start();
    return true;
  }
  void wake() override { object_->wake(); }

 private:
  std::shared_ptr<vorn::kernbridge::CKernbridgeObject> object_;
};

VORN_PLUGIN_INIT(CKernbridgeImpl, CKernbridge, set_kernbridge)
