#pragma once
// One schedule setting, made by the cfg plug-in: a time of the local day or
// an interval. The scheduler reads it afresh on every cycle.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"

class VORN_API CRddCfg {
 public:
  virtual ~CRddCfg() = default;
  virtual const std::string& rdd_cfg_sub_policy_name() = 0;
  virtual const std::string& rdd_cfg_log_prefix() = 0;
  // Seconds; -1 means none.
  virtual std::int32_t rdd_cfg_interval_s() = 0;
  // Seconds of the local day, taken modulo 86400; -1 means none. Wins over the interval.
  virtual std::int32_t rdd_cfg_time_point_s() = 0;
};
using CRddCfgPtr = std::shared_ptr<CRddCfg>;
