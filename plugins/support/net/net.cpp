// Host-to-host links over TLS: the command server, links to peers, and
// request/answer on both. Commands go to the ask-data handler.
#include "vorn/net.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core.h"
#include "link.h"
#include "server.h"
#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/log.h"
#include "vorn/ssl.h"
#include "vorn/utility.h"

using namespace vorn::net;

// The registry is held weakly, so this object does not keep it alive and ssl() has to lock it at
// each use. core_ is passed to each server and link made here, so they share its settings, handler
// and host counts.
class CNetImpl : public global_cls_base<CNetImpl>, public CNet {
 public:
  explicit CNetImpl(const CGlobalClsPtr& registry) : registry_(registry) {
    auto utility = registry->get_utility();
    if (!utility) throw std::runtime_error("bad utility init!");
    cfg_ = registry->get_cfg();
    if (!cfg_) throw std::runtime_error("bad cfg init!");
    auto log = registry->get_log();
    if (!log) throw std::runtime_error("bad log init!");
    // A configured reconnect interval of 0 or 50 becomes 100 ms, while 5000 stays 5000. The
    // request time-out is taken as configured.
    Settings s;
    // A reconnect interval of 0 would hammer an absent peer.
    s.reconnect = std::chrono::milliseconds(std::max<std::uint32_t>(cfg_->cfg_get_net_reconnect_ms(), 100));
    s.request_timeout = std::chrono::milliseconds(cfg_->cfg_get_net_request_timeout_ms());
    // The clock source holds the utility weakly and answers null once it is gone, so a late
    // core_->clock() can give no clock.
    std::weak_ptr<CUtility> weak_utility = utility;
    core_ = std::make_shared<Core>(
        [weak_utility]() -> CClockPtr {
          auto u = weak_utility.lock();
          return u ? u->util_clock() : nullptr;
        },
        log, s);
  }

  void net_set_aoad(const std::shared_ptr<CNetProactorActionOnAskData>& handler) override {
    core_->set_handler(handler);
  }

  void net_register_handler(const std::shared_ptr<CBytebargeTransferMgmt>& manager) override {
    core_->set_transfer_manager(manager);
  }

  CNetServerPtr net_make_server() override {
    // The server calls this source once, in its constructor, so a missing TLS service makes
    // net_make_server itself throw.
    return std::make_shared<CNetServerImpl>(
        core_, cfg_->cfg_get_net_server_addr(), cfg_->cfg_get_net_server_port(),
        [r = registry_] { return ssl(r)->ssl_get_host_server_context(); });
  }

  CNetLinkPtr net_open_link(const std::string& host, std::uint16_t port) override {
    // The context is fetched at each connect, so that repaired settings
    // count at the next attempt.
    return std::make_shared<CNetLinkImpl>(core_, host, port,
                                          [r = registry_] { return ssl(r)->ssl_get_host_client_context(); });
  }

  // One link per address, kept while it is up; a new one gets the link's I/O
  // time-out on the clock to come up.
  CNetLinkPtr net_open_cloud_link(const std::string& host, std::uint16_t port) override {
    if (host.empty() || port == 0) return nullptr;
    CNetLinkPtr link;
    {
      // The lock covers the choice and exchange of the link but not the wait below, so a slow peer
      // does not hold up other callers. A link to another address, or one that is not ready, is
      // stopped before it is replaced.
      std::lock_guard<std::mutex> lock(cloud_mutex_);
      if (cloud_link_ && cloud_host_ == host && cloud_port_ == port && cloud_link_->net_link_is_ready())
        return cloud_link_;
      if (cloud_link_) cloud_link_->net_link_stop();
      cloud_link_ = net_open_link(host, port);
      cloud_link_->net_link_set_purpose(CNetLinkPurpose::cloud);
      cloud_host_ = host;
      cloud_port_ = port;
      link = cloud_link_;
    }
    // Shared with the callback, which may still run after this call has given up waiting and
    // returned.
    auto state = std::make_shared<CloudWait>();
    auto up = std::make_shared<std::function<void()>>([state] {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->up = true;
      state->cv.notify_all();
    });
    // Set before the start, so that a link that comes up at once already has its callback.
    link->net_link_set_callback(up);
    link->net_link_start();
    std::unique_lock<std::mutex> lock(state->mutex);
    // The outcome of the wait is not looked at: after the time-out the link is returned although
    // it may not be up, so the caller has to check net_link_is_ready.
    core_->clock()->wait_for(state->cv, lock, core_->settings().io_timeout,
                             [&] { return state->up || link->net_link_is_ready(); });
    return link;
  }

  // Hands out the slot itself, so a caller can replace the hook as well as read it; no lock guards
  // it.
  std::shared_ptr<CNetConsoleHook>& net_console_hook() override { return console_hook_; }

  std::uint32_t net_server_host_count() override { return core_->server_hosts.load(); }
  std::uint32_t net_client_host_count() override { return core_->client_hosts.load(); }

 private:
  // Throws once the registry is gone or has no TLS service; the context sources above pass the
  // exception on to the server or link that asked.
  static std::shared_ptr<CSsl> ssl(const std::weak_ptr<CGlobalCls>& registry) {
    auto r = registry.lock();
    std::shared_ptr<CSsl> s = r ? r->get_ssl() : nullptr;
    if (!s) throw std::runtime_error("bad ssl init!");
    return s;
  }

  std::weak_ptr<CGlobalCls> registry_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<CNetConsoleHook> console_hook_;
  struct CloudWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool up = false;
  };
  std::mutex cloud_mutex_;
  CNetLinkPtr cloud_link_;
  std::string cloud_host_;
  std::uint16_t cloud_port_ = 0;
};

VORN_PLUGIN_INIT(CNetImpl, CNet, set_net)
