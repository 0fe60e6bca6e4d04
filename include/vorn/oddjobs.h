#pragma once
// The timed-task thread.
#include "vorn/api.h"

class VORN_API COddjobs {
 public:
  virtual ~COddjobs() = default;
};
