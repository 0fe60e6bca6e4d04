#pragma once
// Interface of the xlever plug-in.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CXlever {
 public:
  virtual ~CXlever() = default;
  virtual void xlever_start(std::uint32_t mode) = 0;
  virtual void xlever_set_status(std::uint32_t item, std::uint32_t status) = 0;

  // ---- OS event reports ----
  // op6: the session hook is on (users who log on are told about).
  virtual bool xlever_op6() = 0;
  // The lock-dir lock is open: updates of locked directories are allowed.
  virtual bool xlever_is_active() = 0;
};
