// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/pipehand.h"

class CActionsOnIPCImpl : public global_cls_base<CActionsOnIPCImpl>, public CActionsOnIPC {
 public:
  explicit CActionsOnIPCImpl(const CGlobalClsPtr&) {}
  void start() override {}
  void stop_helpers(std::uint32_t) override {}
  void update_entry(const CARPPtr&) override {}
  void send_to_all_helpers(std::uint32_t, const std::shared_ptr<CBuf>&) override {}
  void send_monitored_nic(const std::string&) override {}
};

VORN_PLUGIN_INIT(CActionsOnIPCImpl, CActionsOnIPC, set_pipehand)
