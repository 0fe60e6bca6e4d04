#pragma once
#include <cstddef>
#include <memory>

#include "vorn/api.h"

class CNetProactorActionOnAskData;

class VORN_API CBytebargeTransferMgmt {
 public:
  virtual ~CBytebargeTransferMgmt() = default;
  virtual void set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>& handler) = 0;
  virtual std::size_t count_recv_transfers() = 0;
  virtual std::size_t count_send_transfers() = 0;
};
