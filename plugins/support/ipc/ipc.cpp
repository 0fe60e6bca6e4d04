// Local IPC over TCP: framed or raw links, listening or connecting, plain or
// over TLS (certificates, or a key shared by pass phrase). The links
// themselves are in ipc_link.cpp.
#include "vorn/ipc.h"

#include <mutex>

#include "ipc_link.h"
#include "vorn/global_cls.h"
#include "vorn/log_ids.h"
#include "vorn/utility.h"

using namespace vorn::ipc;

// Creates links and holds the settings new ones start from. Each create method fills a LinkOptions
// through options(), adds its own TLS context or guard, and gives it to make_link(). The settings
// are copied at that moment, so ipc_set_settings() changes nothing in the options of links already
// made.
class CIpcImpl : public global_cls_base<CIpcImpl>, public CIpc {
 public:
  explicit CIpcImpl(const CGlobalClsPtr& registry) : registry_(registry) {}

  CIpcLinkPtr ipc_create_link(CIpcLinkPtr& out, bool encrypt, bool listen, bool raw,
                              const std::string& address, std::uint16_t port, std::uint32_t,
                              const CIpcRecvCallback& on_receive,
                              const CIpcConnCallback& on_connect) override {
    // The caller's pointer is replaced only after make_link() returns; if that throws, out keeps
    // its old value.
    out = make_link(options(encrypt, listen, raw, address, port, on_receive, on_connect));
    return out;
  }

  CIpcLinkPtr ipc_create_keyed_link(CIpcLinkPtr& out, const std::string& pass_phrase, bool listen, bool raw,
                                    const std::string& address, std::uint16_t port,
                                    const CIpcRecvCallback& on_receive,
                                    const CIpcConnCallback& on_connect) override {
    // The encrypt flag stays false because the TLS context is set directly from the pass phrase on
    // the next line.
    LinkOptions o = options(false, listen, raw, address, port, on_receive, on_connect);
    o.tls = keyed_context(pass_phrase);
    out = make_link(std::move(o));
    return out;
  }

  CIpcLinkPtr ipc_create_guarded_server(CIpcLinkPtr& out, const std::string& address, std::uint16_t port,
                                        const CIpcGuard& guard, const CIpcRecvCallback& on_receive,
                                        const CIpcConnCallback& on_connect) override {
    LinkOptions o = options(false, true, false, address, port, on_receive, on_connect);
    o.guard = guard;
    out = make_link(std::move(o));
    return out;
  }

  CIpcLinkPtr ipc_create_guarded_link(CIpcLinkPtr& out, const std::string& pass_phrase, bool listen, bool raw,
                                      const std::string& address, std::uint16_t port, const CIpcLinkGuard& guard,
                                      const CIpcRecvCallback& on_receive,
                                      const CIpcConnCallback& on_connect) override {
    LinkOptions o = options(false, listen, raw, address, port, on_receive, on_connect);
    // An empty pass phrase gives a link without keyed TLS, unlike ipc_create_keyed_link(), which
    // passes on whatever phrase it gets.
    if (!pass_phrase.empty()) o.tls = keyed_context(pass_phrase);
    o.link_guard = guard;
    out = make_link(std::move(o));
    return out;
  }

  CIpcSettings ipc_get_settings() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
  }

  void ipc_set_settings(const CIpcSettings& settings) override {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
  }

 private:
  // Takes mutex_ through ipc_get_settings(), so it must not be called with that lock held: the
  // mutex is not recursive.
  LinkOptions options(bool encrypt, bool listen, bool raw, const std::string& address, std::uint16_t port,
                      const CIpcRecvCallback& on_receive, const CIpcConnCallback& on_connect) {
    LinkOptions o;
    o.encrypt = encrypt;
    o.listen = listen;
    o.raw = raw;
    o.address = address;
    o.port = port;
    o.settings = ipc_get_settings();
    o.on_receive = on_receive;
    o.on_connect = on_connect;
    // The callbacks below may live as long as the link. A strong pointer in them would keep the
    // registry alive for that time.
    std::weak_ptr<CGlobalCls> registry = registry_;
    // Returns null once the registry or its utility service is gone, so the result has to be
    // checked before use.
    o.clock = [registry]() -> CClockPtr {
      auto r = registry.lock();
      auto u = r ? r->get_utility() : nullptr;
      return u ? u->util_clock() : nullptr;
    };
    // After the registry has gone, reports are dropped silently.
    o.report = [registry](std::uint32_t level, const std::string& text) {
      auto r = registry.lock();
      if (auto u = r ? r->get_utility() : nullptr) u->util_log_event(vorn::log_id::IPC, text, level);
    };
    return o;
  }

  std::weak_ptr<CGlobalCls> registry_;
  // Guards settings_ only.
  std::mutex mutex_;
  CIpcSettings settings_;
};

VORN_PLUGIN_INIT(CIpcImpl, CIpc, set_ipc)
