#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "vorn/api.h"

class CNetProactorActionOnAskData;
class CBytebargeTransferPolicy;

class VORN_API CBytebargeTransferMgmt {
 public:
  virtual ~CBytebargeTransferMgmt() = default;
  virtual void set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>& handler) = 0;
  virtual std::size_t count_recv_transfers() = 0;
  virtual std::size_t count_send_transfers() = 0;
  // The transfer task of that object path; empty when none runs.
  virtual std::shared_ptr<CBytebargeTransferPolicy> find_transfer(const std::wstring& path) = 0;
};
