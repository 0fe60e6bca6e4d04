#pragma once
// Periods, limits and switch of smart sync for one monitor policy. Immutable
// once built and shared between the engine and its threads.
#include <cstdint>

#include "vorn/api.h"

class VORN_API CSmartSyncCfg {
 public:
  virtual std::uint64_t get_piriod_for_submit_to_b() = 0;
  virtual std::uint64_t get_timeout_for_old_pages() = 0;
  virtual bool get_active_transmission() = 0;
  virtual std::uint64_t get_max_queue_size() = 0;
  virtual std::uint64_t get_clean_old_in_queue_freq() = 0;
  virtual std::uint64_t get_time_scope_in_queue() = 0;
  virtual std::uint64_t get_host_a_req_freq() = 0;

 protected:
  ~CSmartSyncCfg() = default;
};
