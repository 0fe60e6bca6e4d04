#pragma once
// Named thread pools with a bounded task queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn/api.h"
#include "vorn/pool_cfg.h"

// A task: the queue holds the holder, never a copy of the callable.
using CTaskcrewTask = std::shared_ptr<std::function<void()>>;

// One pool. Destroyed only through the shared pointer its manager handed out.
class VORN_API CTaskcrew {
 public:
  // Queues the task; refusals are thrown as std::runtime_error. An empty holder is ignored.
  virtual void submit(const CTaskcrewTask& task) = 0;
  // Refuses new tasks, drops the queue and waits until every worker has ended.
  virtual void stop() = 0;
  // Stop, then accept tasks again.
  virtual void reenable() = 0;
  virtual const std::string& get_name() = 0;
  virtual std::uint32_t get_max_threads() = 0;
  virtual std::uint32_t get_thread_count() = 0;
  // Tasks accepted and not yet finished, plus the submitters waiting for room.
  virtual std::uint64_t get_task_count() = 0;
  virtual bool is_idle() = 0;
  // The pool's state line.
  virtual std::string dump() = 0;

 protected:
  ~CTaskcrew() = default;
};
using CTaskcrewPtr = std::shared_ptr<CTaskcrew>;

class VORN_API CTaskcrewMgmt {
 public:
  virtual ~CTaskcrewMgmt() = default;
  // A new pool; a live pool of the same name is stopped and forgotten first.
  virtual CTaskcrewPtr create_pool(const CPoolCfgPtr& cfg) = 0;
  virtual void remove_pool(const CTaskcrewPtr& pool) = 0;
  virtual std::uint32_t pool_count() = 0;
  // One line per live pool.
  virtual std::shared_ptr<std::vector<std::string>> dump() = 0;
  virtual void log_dump() = 0;
};
