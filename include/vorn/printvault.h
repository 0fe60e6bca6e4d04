#pragma once
// One signed hash tree per monitor policy.
#include "vorn/api.h"

class VORN_API CPrintvault {
 public:
  virtual ~CPrintvault() = default;
};
