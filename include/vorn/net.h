#pragma once
// Interface of the host-to-host network plug-in.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CNet {
 public:
  virtual ~CNet() = default;

  // --- status report: slots 14 / 15, hosts linked as server and as client.
  virtual std::uint32_t net_server_host_count() = 0;
  virtual std::uint32_t net_client_host_count() = 0;
};
