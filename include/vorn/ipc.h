#pragma once
// Interface of the local IPC plug-in.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CIpc {
 public:
  virtual ~CIpc() = default;

};
