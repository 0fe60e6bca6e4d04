#pragma once
#include <cstdint>
#include <memory>

#include "vorn/api.h"
#include "vorn/arp.h"

class CMonitorPLC;
class CFileObjInfo;
// Progress of one fix that several tasks share (defined with the restore tasks).
struct fix_progress;

// The result of a judgement. The interfaces and the driver link carry it as
// its number (to_wire); 4 to 6 only pass through the engine's answer for reads.
enum class ArpResult : std::uint32_t {
  allow = 1,
  pass = 2,
  deny = 3,
  not_found = 4,
  redirect = 5,
  pass_client2 = 6,
  deferred = 7,
};

// Counter kinds of count_result (1 to 25 on the interface); 1 to 5 are kept
// here, 6 to 25 are counted by the engine alone.
enum class CounterKind : std::uint32_t {
  record = 1,
  denied = 2,
  moved_to_evidence = 3,
  task_b = 4,
  task_a = 5,
  // Changes host B sent that host A carried out.
  created_file = 10,
  updated_file = 11,
  removed_file = 12,
  created_dir = 13,
  removed_dir = 15,
};

constexpr std::uint32_t to_wire(ArpResult result) { return static_cast<std::uint32_t>(result); }
constexpr std::uint32_t to_wire(CounterKind kind) { return static_cast<std::uint32_t>(kind); }
// Any number converts: a value outside the set stays what it was, and a
// switch over it takes its default.
constexpr ArpResult arp_result_from_wire(std::uint32_t value) { return static_cast<ArpResult>(value); }

// Judges operation records against a monitor policy and acts on them.
class VORN_API CDeedhand {
 public:
  virtual ~CDeedhand() = default;
  // Copies records, denied, tasks on B, tasks on A, moved to evidence; then zeroes them when reset.
  virtual void get_counters(bool reset, std::uint64_t& records, std::uint64_t& denied, std::uint64_t& tasks_b,
                            std::uint64_t& tasks_a, std::uint64_t& moved_to_evidence) = 0;
  // Finds the record's policy itself; never throws (a failure refuses).
  virtual std::uint32_t handle_arp(const CARPPtr& record) = 0;
  // The caller knows the policy; exceptions pass to the caller.
  virtual std::uint32_t judge_arp(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                                  std::uint8_t* verdict) = 0;
  // Has an object restored or brought up to date later.
  virtual void post_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                         std::uint32_t reason, const std::shared_ptr<fix_progress>& progress,
                         const std::shared_ptr<CFileObjInfo>& file_record) = 0;
  // Counts under a kind 1 to 25; the new value of a counter kept here, or 0.
  virtual std::uint64_t count_result(const std::shared_ptr<CMonitorPLC>& policy, std::uint32_t kind,
                                     bool count_here) = 0;
};

// The work deedhand hands on for later (restores, fixes, sync writes): the
// restore tasks provide it; deedhand's post_task forwards to it.
class VORN_API CDeedhandTasks {
 public:
  virtual ~CDeedhandTasks() = default;
  virtual void post_task(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                         std::uint32_t reason, const std::shared_ptr<fix_progress>& progress,
                         const std::shared_ptr<CFileObjInfo>& file_record) = 0;
};
