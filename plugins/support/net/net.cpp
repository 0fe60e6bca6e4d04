// Host-to-host links; grown by the run mode and the host commands.
#include "vorn/global_cls.h"
#include "vorn/net.h"

class CNetImpl : public global_cls_base<CNetImpl>, public CNet {
 public:
  explicit CNetImpl(const CGlobalClsPtr&) {}

  // No host links are kept yet.
  std::uint32_t net_server_host_count() override { return 0; }
  std::uint32_t net_client_host_count() override { return 0; }
};

VORN_PLUGIN_INIT(CNetImpl, CNet, set_net)
