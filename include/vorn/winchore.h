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

  // Directory monitor.
  // slot 4: the text of a system error code.
  virtual std::string winchore_error_text(std::uint32_t code) = 0;
};
