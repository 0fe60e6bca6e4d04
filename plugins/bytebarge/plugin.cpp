// The plug-in entry: one transfer manager per process, registered with net.
#include "manager.h"
#include "vorn/global_cls.h"

using vorn::bytebarge::CBytebargeTransferMgmtImpl;

namespace {
std::shared_ptr<CBytebargeTransferMgmtImpl> g_manager;
}

VORN_EXPORT void init(const CGlobalClsPtr* registry) {
  if (g_manager) return;
  auto manager = std::make_shared<CBytebargeTransferMgmtImpl>(*registry);
  auto net = (*registry)->get_net();
  if (!net) throw std::runtime_error("bad net init!");
  manager->start();
  g_manager = manager;
  (*registry)->set_bytebarge(manager);
  net->net_register_handler(manager);
}
