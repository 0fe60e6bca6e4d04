#pragma once
// Alerts by mail, mobile message, WeChat message or another program.
#include "vorn/api.h"

class VORN_API CNewsgull {
 public:
  virtual ~CNewsgull() = default;
};
