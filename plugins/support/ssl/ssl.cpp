// TLS contexts of the host links, from the installation's settings.
#include "vorn/ssl.h"

#include <mutex>

#include "host_context.h"
#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/text.h"

class CSslImpl : public global_cls_base<CSslImpl>, public CSsl {
 public:
  // Holds the registry weakly, so the plug-in does not keep it alive; it is locked again whenever
  // settings are read.
  explicit CSslImpl(const CGlobalClsPtr& registry) : registry_(registry) {}

  Poco::Net::Context::Ptr ssl_get_host_server_context() override { return context(server_, true); }
  Poco::Net::Context::Ptr ssl_get_host_client_context() override { return context(client_, false); }

  void ssl_get_client_context(Poco::Net::Context::Ptr& out, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!service_client_) {
      auto r = registry_.lock();
      auto cfg = r ? r->get_cfg() : nullptr;
      if (!cfg) throw std::runtime_error("bad cfg init!");
      // Assigned only once the build has succeeded: a throw leaves the slot empty and out
      // untouched, and the next call tries again.
      service_client_ = vorn::ssl::make_service_client_context(vorn::to_utf8(cfg->cfg_get_update_tls_ca_file()));
    }
    out = service_client_;
  }

 private:
  // Builds the slot's context on first use and shares it afterwards, so later changes of the
  // settings have no effect on it. The lock is held while the files are read, which makes
  // concurrent first callers wait for one build.
  Poco::Net::Context::Ptr context(Poco::Net::Context::Ptr& slot, bool server) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!slot) slot = vorn::ssl::make_host_context(server, files());
    return slot;
  }

  // Runs under mutex_, taken by context(), and must not lock it again.
  vorn::ssl::HostTlsFiles files() {
    auto r = registry_.lock();
    auto cfg = r ? r->get_cfg() : nullptr;
    if (!cfg) throw std::runtime_error("bad cfg init!");
    return {vorn::to_utf8(cfg->cfg_get_ssl_ca_file()), vorn::to_utf8(cfg->cfg_get_ssl_cert_file()),
            vorn::to_utf8(cfg->cfg_get_ssl_key_file()), cfg->cfg_get_ssl_key_pass()};
  }

  std::weak_ptr<CGlobalCls> registry_;
  std::mutex mutex_;
  Poco::Net::Context::Ptr server_;
  Poco::Net::Context::Ptr client_;
  Poco::Net::Context::Ptr service_client_;
};

VORN_PLUGIN_INIT(CSslImpl, CSsl, set_ssl)
