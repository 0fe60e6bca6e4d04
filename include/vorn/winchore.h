#pragma once
// Windows work; on Linux the calls that must only return are inert.
#include <cstdint>
#include <string>

#include "vorn/api.h"

class VORN_API CWinchore {
 public:
  virtual ~CWinchore() = default;
  // op11: must only return.
  virtual void winchore_op11() = 0;

  // --- extended configuration: system directories a monitor policy may not use ---
  // op0: a path whose parent and grandparent are refused; empty here.
  virtual std::wstring winchore_op0() = 0;
  // A directory of the system ("System32" ...); empty here.
  virtual std::wstring winchore_system_path(const std::string& name) = 0;
  // Directory monitor.
  // slot 4: the text of a system error code.
  virtual std::string winchore_error_text(std::uint32_t code) = 0;
  // ---- OS event reports ----
  // op46: a user connected, logged on, unlocked or took remote control of this session.
  virtual void winchore_op46(std::uint32_t session_id) = 0;
};
