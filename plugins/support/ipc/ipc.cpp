// Local IPC over TCP on 127.0.0.1; grown by the supervisor and its clients.
#include "vorn/global_cls.h"
#include "vorn/ipc.h"

class CIpcImpl : public global_cls_base<CIpcImpl>, public CIpc {
 public:
  explicit CIpcImpl(const CGlobalClsPtr&) {}

};

VORN_PLUGIN_INIT(CIpcImpl, CIpc, set_ipc)
