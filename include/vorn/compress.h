#pragma once
// Interface of the compression plug-in.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CCompress {
 public:
  virtual ~CCompress() = default;

};
