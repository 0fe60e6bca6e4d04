#pragma once
// Interface of the resource-monitor plug-in.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/api.h"

class CBuf;

// One file system: its root, and its free and total size in MiB.
struct CDriveUse {
  std::string root;
  std::uint64_t free_mib = 0;
  std::uint64_t total_mib = 0;
};

// One drive as the OS information reporter measures it.
class VORN_API CSingleDriveInfo {
 public:
  void set_name(const std::string& name) { name_ = name; }
  void set_free_mib(std::uint64_t mib) { free_mib_ = mib; }
  void set_total_mib(std::uint64_t mib) { total_mib_ = mib; }
  const std::string& get_name() const { return name_; }
  std::uint64_t get_free_mib() const { return free_mib_; }
  std::uint64_t get_total_mib() const { return total_mib_; }

 private:
  std::string name_;
  std::uint64_t free_mib_ = 0;
  std::uint64_t total_mib_ = 0;
};
using CSingleDriveInfoList = std::vector<std::shared_ptr<CSingleDriveInfo>>;

class VORN_API CLoadgauge {
 public:
  virtual ~CLoadgauge() = default;
  // Non-zero when the monitor started.
  virtual std::uint32_t loadgauge_start() = 0;

  // --- status report: slots 5 to 8, CPU use in percent since the last call
  // and memory in use in bytes, of this process and of the system.
  virtual std::uint8_t loadgauge_process_cpu_percent() = 0;
  virtual std::uint64_t loadgauge_process_memory() = 0;
  virtual std::uint8_t loadgauge_os_cpu_percent() = 0;
  virtual std::uint64_t loadgauge_os_memory() = 0;

  // ---- statistics record ----
  // op4: total and free bytes of the file system holding the program
  // directory, two big-endian u64.
  virtual void loadgauge_stats_disk(std::shared_ptr<CBuf>& out) = 0;
  // op22 to op24: CPU use of this process and of the system, and the
  // system's memory use, in percent.
  virtual std::uint8_t loadgauge_stats_process_cpu_pct() = 0;
  virtual std::uint8_t loadgauge_stats_os_cpu_pct() = 0;
  virtual std::uint8_t loadgauge_stats_os_memory_pct() = 0;
  // op25 to op27: memory of this process, memory in use and total memory of
  // the system, in bytes.
  virtual std::uint64_t loadgauge_stats_process_memory() = 0;
  virtual std::uint64_t loadgauge_stats_os_memory_used() = 0;
  virtual std::uint64_t loadgauge_stats_os_memory_total() = 0;
  // --- real-time usage (host command 93): the system's CPU and memory use in
  // percent, its file systems, and the receive and send rates of the card
  // being measured in bytes per second (0 while none is chosen).
  virtual void loadgauge_get_cpu_use(std::uint8_t& percent) = 0;
  virtual void loadgauge_get_mem_use(std::uint8_t& percent) = 0;
  virtual void loadgauge_get_drive_use(std::vector<CDriveUse>& drives) = 0;
  virtual void loadgauge_get_nic_recv_rate(std::uint64_t& bytes_per_s) = 0;
  virtual void loadgauge_get_nic_send_rate(std::uint64_t& bytes_per_s) = 0;

  // ---- figures of the OS information reporter (helper messages)
  virtual void loadgauge_set_cpu_count(std::uint32_t count) = 0;
  virtual void loadgauge_set_mem_total(std::uint64_t bytes) = 0;
  virtual void loadgauge_set_cpu_percent(std::uint8_t percent) = 0;
  virtual void loadgauge_set_mem_percent(std::uint8_t percent) = 0;
  // The network card: bytes sent and received in total (A, B) and since the
  // last report (the rates A, B).
  virtual void loadgauge_set_nic_total_a(std::uint64_t value) = 0;
  virtual void loadgauge_set_nic_total_b(std::uint64_t value) = 0;
  virtual void loadgauge_set_nic_rate_a(std::uint64_t value) = 0;
  virtual void loadgauge_set_nic_rate_b(std::uint64_t value) = 0;
  virtual void loadgauge_set_drives(const std::shared_ptr<CSingleDriveInfoList>& drives) = 0;
};

// ---- Resource-monitor settings (made by cfg) ----
// Switches of the event categories 5 to 8 (operations 6 to 9).
class VORN_API CLoadgaugeCfg {
 public:
  virtual ~CLoadgaugeCfg() = default;
  // op6: category 5, device events.
  virtual bool loadgauge_cfg_device_events_on() = 0;
  // op7 / op8: categories 6 and 7.
  virtual bool loadgauge_cfg_category6_on() = 0;
  virtual bool loadgauge_cfg_category7_on() = 0;
  // op9: category 8, session events.
  virtual bool loadgauge_cfg_session_events_on() = 0;
  // ---- run mode ----
  // The resource monitor is to run.
  virtual bool loadgauge_cfg_is_enabled() = 0;
  // --- judging of operation records: socket listens and process starts are reported.
  virtual bool loadgauge_cfg_socket_listen_on() = 0;
  virtual bool loadgauge_cfg_process_monitor_on() = 0;
  // ---- sampling set-up of the OS information reporter (0: its own default)
  virtual std::uint32_t loadgauge_cfg_cpu_interval() = 0;
  virtual std::uint32_t loadgauge_cfg_mem_interval() = 0;
  virtual std::uint32_t loadgauge_cfg_disk_interval() = 0;
};
using CLoadgaugeCfgPtr = std::shared_ptr<CLoadgaugeCfg>;
