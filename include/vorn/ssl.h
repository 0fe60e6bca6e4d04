#pragma once
// Interface of the TLS plug-in.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CSsl {
 public:
  virtual ~CSsl() = default;

};
