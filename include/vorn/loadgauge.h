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
