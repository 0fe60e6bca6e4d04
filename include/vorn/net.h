#pragma once
// Interface of the host-to-host network plug-in.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CNet {
 public:
  virtual ~CNet() = default;

};
