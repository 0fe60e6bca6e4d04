#pragma once
// The backup/restore plug-in shell.
#include <memory>

#include "vorn/api.h"

// A backup or restore job, defined by its caller.
class VORN_API CFoldsafeJob {
 public:
  virtual bool run() = 0;
  virtual ~CFoldsafeJob() = default;
};
using CFoldsafeJobPtr = std::shared_ptr<CFoldsafeJob>;

class VORN_API CFoldsafeRestore {
 public:
  virtual ~CFoldsafeRestore() = default;
  // Runs the job on the calling thread and hands back its result.
  virtual bool run_job(const CFoldsafeJobPtr& job) = 0;
};
