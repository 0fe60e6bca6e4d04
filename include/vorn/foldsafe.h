#pragma once
// The backup/restore plug-in shell.
#include "vorn/api.h"

class VORN_API CFoldsafeRestore {
 public:
  virtual ~CFoldsafeRestore() = default;
};
