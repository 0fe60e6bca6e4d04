#pragma once
// The main object of the plug-in host, as the registry holds it.
#include "vorn/api.h"

class VORN_API CMain {
 public:
  virtual ~CMain() = default;
};
