#pragma once
// Settings of one thread pool, made by the cfg plug-in. Pools keep the shared
// object and read its values afresh on every use.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"

class VORN_API CPoolCfg {
 public:
  virtual ~CPoolCfg() = default;
  virtual const std::string& pool_cfg_name() = 0;
  virtual std::uint32_t pool_cfg_max_threads() = 0;
  virtual std::uint64_t pool_cfg_thread_timeout_ms() = 0;
  virtual std::uint64_t pool_cfg_max_queue() = 0;
  // 0: refuse at once when the queue is full.
  virtual std::uint64_t pool_cfg_queue_timeout_ms() = 0;
  virtual void pool_cfg_set_name(const std::string& name) = 0;
  virtual void pool_cfg_set_max_threads(std::uint32_t n) = 0;
  virtual void pool_cfg_set_thread_timeout_ms(std::uint64_t ms) = 0;
  virtual void pool_cfg_set_max_queue(std::uint64_t n) = 0;
  virtual void pool_cfg_set_queue_timeout_ms(std::uint64_t ms) = 0;
  virtual void pool_cfg_clone(std::shared_ptr<CPoolCfg>& out) = 0;
};
using CPoolCfgPtr = std::shared_ptr<CPoolCfg>;
