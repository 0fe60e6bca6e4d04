#pragma once
#include "vorn/api.h"

// The extended configuration.
class VORN_API CTunables {
 public:
  virtual ~CTunables() = default;
  virtual void reload_tunables() = 0;
};
