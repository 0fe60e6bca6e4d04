#pragma once
// Windows work; on Linux the calls that must only return are inert.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CWinchore {
 public:
  virtual ~CWinchore() = default;
  // op11: must only return.
  virtual void winchore_op11() = 0;
};
