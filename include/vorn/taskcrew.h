#pragma once
// Named thread pools.
#include "vorn/api.h"

class VORN_API CTaskcrewMgmt {
 public:
  virtual ~CTaskcrewMgmt() = default;
};
