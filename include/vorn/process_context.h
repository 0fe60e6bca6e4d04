#pragma once
// The process context of an operation record: who performed the operation.
// Made by the utility plug-in (a fresh one per kernel event) or by cfg (the
// product's own process).
#include <memory>
#include <string>

#include "vorn/api.h"

class VORN_API CProcessContext {
 public:
  virtual ~CProcessContext() = default;
  // slot 0: the text that ends a record's text form; empty when nothing is known.
  virtual const std::string& context_text() = 0;
};
using CProcessContextPtr = std::shared_ptr<CProcessContext>;
