#pragma once
#include "vorn/api.h"

class VORN_API CMonitorIllegalExit {
 public:
  virtual ~CMonitorIllegalExit() = default;
  // Removes the mark file; never throws.
  virtual void clear_illegal_exit_mark() = 0;
};
