#pragma once
#include <cstdint>
#include <memory>

#include "vorn/api.h"
#include "vorn/arp.h"

class CMonitorPLC;
class CFileObjInfo;
// Progress of one fix that several tasks share (defined with the restore tasks).
struct fix_progress;

// Result codes of a judgement; 4 to 6 only pass through the engine's answer for reads.
constexpr std::uint32_t ARP_RESULT_ALLOW = 1;
constexpr std::uint32_t ARP_RESULT_PASS = 2;
constexpr std::uint32_t ARP_RESULT_DENY = 3;
constexpr std::uint32_t ARP_RESULT_DEFERRED = 7;

// Counter kinds of count_result; 6 to 25 are counted by the engine alone.
constexpr std::uint32_t CNT_RECORD = 1;
constexpr std::uint32_t CNT_DENIED = 2;
constexpr std::uint32_t CNT_MOVED_TO_EVIDENCE = 3;
constexpr std::uint32_t CNT_TASK_B = 4;
constexpr std::uint32_t CNT_TASK_A = 5;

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
