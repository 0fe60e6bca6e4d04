#pragma once
// The reader of the Windows event logs System, Security and Application (on
// the event-log stand-in of platform/eventlog here): each record becomes one
// line of text in UTF-8 with its generation time.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "eventlog/event_log.h"
#include "os_event_log.h"

namespace vorn::eventglass {

class CWinOSEvenLog : public COSEventLog {
 public:
  CWinOSEvenLog() = default;
  ~CWinOSEvenLog() override;
  CWinOSEvenLog(const CWinOSEvenLog&) = delete;
  CWinOSEvenLog& operator=(const CWinOSEvenLog&) = delete;

  void op0() override {}
  EventList get_events_since(OS_EVENT_LOG_TYPE kind, std::uint64_t start) override;
  void monitor_new_events(OS_EVENT_LOG_TYPE kind, const NewEventCallback& callback) override;
  void stop_monitor(OS_EVENT_LOG_TYPE kind) override;

  static std::wstring log_name(OS_EVENT_LOG_TYPE kind);
  // "3/7/2019 09:05:01" in local time.
  static std::wstring time_text(std::uint32_t time_generated);
  // One record (its bytes, at least its Length) as an event item.
  static EventItem record_text(const std::uint8_t* record, std::size_t size, const std::wstring& log,
                               const std::wstring& source_label);

 private:
  static std::uint32_t ReadRecord(winsys::HANDLE log, std::uint32_t number, std::uint32_t flags,
                                  std::vector<std::uint8_t>& buffer);
  static std::uint32_t GetLastRecordNumber(winsys::HANDLE log);
  static void SeekToLastRecord(winsys::HANDLE log);
  static void DumpNewRecords(winsys::HANDLE log, const std::wstring& name, const NewEventCallback& callback);

  std::mutex mutex_;
  std::array<winsys::HANDLE, 3> events_{};
  std::array<std::atomic<bool>, 3> stop_marks_{};
};

}  // namespace vorn::eventglass
