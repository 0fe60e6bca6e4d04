#pragma once
#include "vorn/api.h"

class VORN_API CUpdate {
 public:
  virtual ~CUpdate() = default;
  // Registers the update schedules.
  virtual void start() = 0;
  // One update run; false exactly when it handed over to the upgrade program.
  virtual bool update(bool forced, bool download_only, bool avdb) = 0;
  // One update run on a detached thread; returns at once.
  virtual void update_async(bool forced, bool download_only, bool avdb) = 0;
};
