#pragma once
// Interface of the resource-monitor plug-in.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CLoadgauge {
 public:
  virtual ~CLoadgauge() = default;
  // Non-zero when the monitor started.
  virtual std::uint32_t loadgauge_start() = 0;
};
