#pragma once
// Scheduled policies at a time point or an interval.
#include "vorn/api.h"

class VORN_API CTimewheel {
 public:
  virtual ~CTimewheel() = default;
};
