// PLACEHOLDER: publishes the interface and answers neutrally so that the
// whole start-up runs; replaced by the real module.
#include "vorn/global_cls.h"
#include "vorn/bytebarge.h"

class CBytebargeTransferMgmtImpl : public global_cls_base<CBytebargeTransferMgmtImpl>, public CBytebargeTransferMgmt {
 public:
  explicit CBytebargeTransferMgmtImpl(const CGlobalClsPtr&) {}
  void set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>&) override {}
  std::size_t count_recv_transfers() override { return 0; }
  std::size_t count_send_transfers() override { return 0; }
  std::shared_ptr<CBytebargeTransferPolicy> find_transfer(const std::wstring&) override { return nullptr; }
};

VORN_PLUGIN_INIT(CBytebargeTransferMgmtImpl, CBytebargeTransferMgmt, set_bytebarge)
