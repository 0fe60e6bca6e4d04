#pragma once
#include "vorn/api.h"

// The registry's reserved holder: nothing fills or reads it.
class VORN_API CReserved {
 public:
  virtual ~CReserved() = default;
};
