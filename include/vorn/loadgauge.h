#pragma once
// Interface of the resource-monitor plug-in.
#include <cstdint>
#include <memory>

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

// ---- Resource-monitor settings (made by cfg) ----
// Switches of the event categories 5 to 8 (operations 6 to 9).
class VORN_API CLoadgaugeCfg {
 public:
  virtual ~CLoadgaugeCfg() = default;
  // op6: category 5, device events.
  virtual bool loadgauge_cfg_device_events_on() = 0;
  // op7 / op8: categories 6 and 7.
  virtual bool loadgauge_cfg_op7() = 0;
  virtual bool loadgauge_cfg_op8() = 0;
  // op9: category 8, session events.
  virtual bool loadgauge_cfg_session_events_on() = 0;
};
using CLoadgaugeCfgPtr = std::shared_ptr<CLoadgaugeCfg>;
