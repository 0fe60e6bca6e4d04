#pragma once
#include "vorn/api.h"

// A host-command (ask-data) handler, registered with net and bytebarge.
class VORN_API CNetProactorActionOnAskData {
 public:
  virtual ~CNetProactorActionOnAskData() = default;
};
