#pragma once
// The web-shell scanner's settings (product.program.anti_virus), made by the
// cfg plug-in from the main configuration as it stands when asked.
#include <cstdint>
#include <memory>

#include "vorn/api.h"
#include "vorn/pool_cfg.h"

class VORN_API CAvCfg {
 public:
  virtual ~CAvCfg() = default;
  // The master starts the scanner and queues changed objects for it.
  virtual bool av_cfg_is_enabled() = 0;
  // The suspicious threshold of line-signature groups, in percent.
  virtual std::uint32_t av_cfg_threshold_percent() = 0;
  // The scanner's worker pool; empty when the settings name none.
  virtual void av_cfg_pool_cfg(CPoolCfgPtr& out) = 0;
};
using CAvCfgPtr = std::shared_ptr<CAvCfg>;
