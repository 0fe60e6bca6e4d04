#pragma once
#include <cstdint>

#include "vorn/api.h"
#include "vorn/arp.h"

// The local IPC supervisor of the master process.
class VORN_API CActionsOnIPC {
 public:
  virtual ~CActionsOnIPC() = default;
  virtual void start() = 0;
  // Asks every sub-process program to exit; reports its own failures, never throws.
  virtual void stop_helpers(std::uint32_t reason) = 0;
  // Queues the record for a scan by the web-shell scanner when the scanner is on.
  virtual void update_entry(const CARPPtr& record) = 0;
};
