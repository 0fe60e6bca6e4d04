#pragma once
// The timed-task thread: small periodic tasks on one I/O runner thread.
#include <cstdint>
#include <functional>
#include <memory>

#include "vorn/api.h"

// A task is known by the callable its holder points to.
using COddjobsTask = std::shared_ptr<std::function<void()>>;

class VORN_API COddjobs {
 public:
  virtual ~COddjobs() = default;
  // Runs the task one period after adding and one period after each run
  // ends; a period of 0 lists nothing. A task already listed keeps its period.
  virtual void add_task(const COddjobsTask& task, std::uint64_t period_ms) = 0;
  virtual void remove_task(const COddjobsTask& task) = 0;
  virtual std::uint32_t task_count() = 0;
};
