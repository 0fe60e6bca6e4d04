#pragma once
// Readers of the OS event logs for the OS event monitor: the history of a
// log from a start position, and its new records as they are written, each
// as one line of text with a value (a Windows record's time, a text log's
// line number).
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace vorn::eventglass {

enum class OS_EVENT_LOG_TYPE : std::uint32_t {
  System = 0,
  Security = 1,
  Application = 2,
  Unknown = 3,
  boot = 4,
  secure = 5,
  btmp = 6,
  message = 7,
  syslog = 8,
  cron = 9,
  mail = 10,
  dmesg = 11,
};
constexpr std::uint32_t kind_index(OS_EVENT_LOG_TYPE k) { return static_cast<std::uint32_t>(k); }

struct EventItem {
  std::uint64_t value = 0;
  std::string text;
};
using EventItemPtr = std::shared_ptr<EventItem>;
using EventList = std::shared_ptr<std::list<EventItem>>;
using NewEventCallback = std::shared_ptr<std::function<void(const EventItemPtr&)>>;

class COSEventLog {
 public:
  virtual ~COSEventLog() = default;
  virtual void op0() = 0;
  // The records at or after start (a time, or a line number), oldest first.
  virtual EventList get_events_since(OS_EVENT_LOG_TYPE kind, std::uint64_t start) = 0;
  // Hands each new record to the callback; returns when stop_monitor ends
  // the run, throws on a failure.
  virtual void monitor_new_events(OS_EVENT_LOG_TYPE kind, const NewEventCallback& callback) = 0;
  // Ends the kind's monitoring now, or its next run at its first wake-up.
  virtual void stop_monitor(OS_EVENT_LOG_TYPE kind) = 0;
};
using COSEventLogPtr = std::shared_ptr<COSEventLog>;

}  // namespace vorn::eventglass
