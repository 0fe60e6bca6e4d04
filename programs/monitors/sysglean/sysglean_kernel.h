#pragma once
// sysglean: measures CPU, memory, drives and one network card for the master,
// as often as the master's set-up (4113) asks, and reports them (4114).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "helper_kernel.h"
#include "helper_messages.h"
#include "qel_sigar.h"
#include "vorn/drive_info.h"

namespace vorn::sysglean {

class CSysglean_Kernel : public vorn::helper::CHelperKernel {
 public:
  CSysglean_Kernel();
  static vorn::helper::HelperProfile profile();

  std::shared_ptr<CDriveInfoList> scan_drives();
  void sample_loop();
  void on_os_info_config(const CBufPtr& payload);
  void on_nic_choice(const CBufPtr& payload);

 protected:
  void prepare() override;
  void start_own_threads() override;
  CBufPtr make_hello() override;
  void on_connected() override {}
  void on_disconnected() override;
  void on_message(std::uint32_t code, const CBufPtr& payload) override;

 private:
  struct Config {
    std::int64_t master = -1;
    std::uint32_t intervals[6] = {1, 1, 60, 1, 5, 5};
  };
  // One pass; a report when anything was sampled.
  void sample_pass(std::uint64_t pass, CQELSigar& sigar);

  std::uint64_t total_memory_ = 0;
  std::uint32_t cpu_count_ = 0;
  std::mutex config_mutex_;
  Config config_;
  std::string chosen_card_;
  std::uint64_t sent_total_ = 0, received_total_ = 0, sent_since_ = 0, received_since_ = 0;
};

}  // namespace vorn::sysglean
