#pragma once
#include <memory>

#include "vorn/api.h"
#include "vorn/arp.h"

// Factory of operation records.
class VORN_API CDeedbook {
 public:
  virtual ~CDeedbook() = default;
  // own_defaults: a record the product makes itself (its own executable as
  // the source process, its own context); false for observed operations.
  virtual CARPPtr new_arp(bool own_defaults) = 0;
  // A CREATE record for the new name of a rename record; the rename is left alone.
  virtual CARPPtr new_create_from_rename(const CARPPtr& rename) = 0;
};
