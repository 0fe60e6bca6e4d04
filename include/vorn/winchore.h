#pragma once
// Windows work; on Linux the calls that must only return are inert.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CWinchore {
 public:
  virtual ~CWinchore() = default;
  // op11: must only return.
  virtual void winchore_op11() = 0;

  // ---- OS event reports ----
  // op46: a user connected, logged on, unlocked or took remote control of this session.
  virtual void winchore_op46(std::uint32_t session_id) = 0;
};
