#pragma once
#include <memory>

#include "vorn/api.h"
#include "vorn/arp.h"

// Factory of operation records.
class VORN_API CDeedbook {
 public:
  virtual ~CDeedbook() = default;
  virtual CARPPtr new_arp(bool flag) = 0;
};
