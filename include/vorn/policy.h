#pragma once
// Interface of the policy plug-in.
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/api.h"

class VORN_API CPolicy {
 public:
  virtual ~CPolicy() = default;
  // May throw.
  virtual void policy_refresh() = 0;

  // --- watcher of missing monitor objects
  // The policies whose monitored directories have appeared.
  virtual void policy_value_2(const std::vector<std::string>& names) = 0;
};
