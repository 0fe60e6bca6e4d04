#pragma once
// Interface of the system-information plug-in.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CHostfacts {
 public:
  virtual ~CHostfacts() = default;
  // op0: called first by the settings dump; nothing to gather here.
  virtual void hostfacts_begin() = 0;
};
