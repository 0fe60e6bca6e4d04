#pragma once
// Interface of the database plug-in.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CSql {
 public:
  virtual ~CSql() = default;

};
