#pragma once
// One drive record of the OS information report: its root, free space and
// size in MiB. The reporter makes them from its drive scan, the master from
// the report's records.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/api.h"

class VORN_API CDriveRecord {
 public:
  virtual ~CDriveRecord() = default;
  virtual const std::string& get_name() = 0;
  virtual std::uint64_t get_free_mib() = 0;
  virtual std::uint64_t get_total_mib() = 0;
  virtual void set_name(const std::string& name) = 0;
  virtual void set_free_mib(std::uint64_t mib) = 0;
  virtual void set_total_mib(std::uint64_t mib) = 0;
};
using CDriveRecordPtr = std::shared_ptr<CDriveRecord>;
using CDriveInfoList = std::vector<CDriveRecordPtr>;

class CDriveRecordImpl : public CDriveRecord {
 public:
  const std::string& get_name() override { return name_; }
  std::uint64_t get_free_mib() override { return free_mib_; }
  std::uint64_t get_total_mib() override { return total_mib_; }
  void set_name(const std::string& name) override { name_ = name; }
  void set_free_mib(std::uint64_t mib) override { free_mib_ = mib; }
  void set_total_mib(std::uint64_t mib) override { total_mib_ = mib; }

 private:
  std::string name_;
  std::uint64_t free_mib_ = 0;
  std::uint64_t total_mib_ = 0;
};
