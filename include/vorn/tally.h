#pragma once
// The statistics record of the cloud log service, made by the cfg plug-in:
// one setter per value, then packed into the payload that is sent.
#include <cstdint>
#include <memory>

#include "vorn/api.h"
#include "vorn/utility.h"

class VORN_API CTallyRecord {
 public:
  virtual ~CTallyRecord() = default;
  // op21: the resource monitor's disk figures (loadgauge_stats_disk).
  virtual void tally_set_disk(const CBufPtr& disk) = 0;
  // op25 to op29: increments of the actions plug-in's five counters.
  virtual void tally_add_records(std::uint64_t records) = 0;
  virtual void tally_add_denied(std::uint64_t denied) = 0;
  virtual void tally_add_tasks_b(std::uint64_t tasks_b) = 0;
  virtual void tally_add_tasks_a(std::uint64_t tasks_a) = 0;
  virtual void tally_add_moved_to_evidence(std::uint64_t moved_to_evidence) = 0;
  // op30 / op31: the cycle's times before and after its wait (epoch seconds).
  virtual void tally_set_cycle_start(std::uint64_t t0) = 0;
  virtual void tally_set_cycle_end(std::uint64_t t1) = 0;
  // op32: the policy plug-in's figures (policy_stats_figures).
  virtual void tally_set_policies(const CBufPtr& policies) = 0;
  // op39 to op41: CPU and memory use in percent; op42 to op44: memory in bytes.
  virtual void tally_set_process_cpu(std::uint8_t process_cpu) = 0;
  virtual void tally_set_os_cpu(std::uint8_t os_cpu) = 0;
  virtual void tally_set_os_memory_pct(std::uint8_t os_memory) = 0;
  virtual void tally_set_process_memory(std::uint64_t process_memory) = 0;
  virtual void tally_set_os_memory_used(std::uint64_t os_memory_used) = 0;
  virtual void tally_set_os_memory_total(std::uint64_t os_memory_total) = 0;
  // op45: the log's line count (log_counter).
  virtual void tally_set_log_lines(std::uint64_t log_lines) = 0;
};
using CTallyRecordPtr = std::shared_ptr<CTallyRecord>;

class VORN_API CTallyRecordMaker {
 public:
  virtual ~CTallyRecordMaker() = default;
  // A new record with every value 0 and both holders empty.
  virtual void tally_make_record(CTallyRecordPtr& out) = 0;
  // The record's payload as it goes over the cloud log link.
  virtual void tally_pack_record(CBufPtr& out, const CTallyRecordPtr& record) = 0;
};
using CTallyRecordMakerPtr = std::shared_ptr<CTallyRecordMaker>;
