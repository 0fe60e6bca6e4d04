#pragma once
#include <cstdint>
#include <memory>

#include "vorn/api.h"
#include "vorn/arp.h"

class CMonitorPLC;

// Judges operation records against a monitor policy and acts on them.
class VORN_API CDeedhand {
 public:
  virtual ~CDeedhand() = default;
  virtual std::uint32_t judge_arp(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                                  std::uint8_t* verdict) = 0;
  virtual void post_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                         std::uint32_t kind, const std::shared_ptr<void>& a,
                         const std::shared_ptr<void>& b) = 0;
  virtual void get_counters(bool reset, std::uint64_t& c1, std::uint64_t& c2, std::uint64_t& c4,
                            std::uint64_t& c5, std::uint64_t& c3) = 0;
};
