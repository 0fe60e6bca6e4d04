#pragma once
// Interface of the policy plug-in.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CPolicy {
 public:
  virtual ~CPolicy() = default;
  // May throw.
  virtual void policy_refresh() = 0;
};
