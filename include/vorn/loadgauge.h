#pragma once
// Interface of the resource-monitor plug-in.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CLoadgauge {
 public:
  virtual ~CLoadgauge() = default;
  // Non-zero when the monitor started.
  virtual std::uint32_t loadgauge_start() = 0;

  // --- status report: slots 5 to 8, CPU use in percent since the last call
  // and memory in use in bytes, of this process and of the system.
  virtual std::uint8_t loadgauge_process_cpu_percent() = 0;
  virtual std::uint64_t loadgauge_process_memory() = 0;
  virtual std::uint8_t loadgauge_os_cpu_percent() = 0;
  virtual std::uint64_t loadgauge_os_memory() = 0;
};
