#pragma once
// The record factory published by the deedbook plug-in.
#include "vorn/deedbook.h"
#include "vorn/global_cls.h"

class CDeedbookImpl : public global_cls_base<CDeedbookImpl>, public CDeedbook {
 public:
  explicit CDeedbookImpl(const CGlobalClsPtr& registry) : registry_(registry) {}
  CARPPtr new_arp(bool own_defaults) override;
  CARPPtr new_create_from_rename(const CARPPtr& rename) override;

 private:
  CGlobalClsPtr registry_;
};
