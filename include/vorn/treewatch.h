#pragma once
// The user-mode directory change monitor.
#include "vorn/api.h"

class VORN_API CTreewatchMgmt {
 public:
  virtual ~CTreewatchMgmt() = default;
};
