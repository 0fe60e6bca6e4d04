#pragma once
// eventglass: reports the OS event logs to the master, from the start
// positions the master gives (4110), first the history, then every new
// record, one OS event message (4111) each.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "helper_kernel.h"
#include "linux_event_log.h"
#include "os_event_log.h"

namespace vorn::eventglass {

class COSEventMonitor : public vorn::helper::CHelperKernel {
 public:
  explicit COSEventMonitor(CLinuxOSEventLog::Sources sources = {});
  ~COSEventMonitor() override;
  static vorn::helper::HelperProfile profile();

  static std::uint32_t event_kind(OS_EVENT_LOG_TYPE kind);
  static std::string kind_display_name(OS_EVENT_LOG_TYPE kind);
  void kind_status_line(OS_EVENT_LOG_TYPE kind, const std::string& text, std::uint64_t start);
  void send_os_event(std::uint32_t kind, std::uint64_t value, const std::string& text, std::uint8_t flag);
  void on_event_start(const CBufPtr& payload);
  void stop_all_monitoring();
  void log_worker(OS_EVENT_LOG_TYPE kind);

 protected:
  void run() override;
  void prepare() override;
  void start_own_threads() override;
  void on_disconnected() override;
  void on_message(std::uint32_t code, const CBufPtr& payload) override;

 private:
  void start_log_workers();
  void on_new_event(std::uint32_t kind_number, const EventItemPtr& item);
  bool windows();

  CLinuxOSEventLog::Sources sources_;
  COSEventLogPtr reader_;
  std::mutex start_mutex_;
  std::condition_variable start_cv_;
  std::array<std::uint64_t, 256> start_positions_;
};

}  // namespace vorn::eventglass
