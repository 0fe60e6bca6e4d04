#pragma once
#include "vorn/api.h"

class VORN_API CKernbridge {
 public:
  virtual ~CKernbridge() = default;
  virtual bool start() = 0;
  virtual void wake() = 0;
};
