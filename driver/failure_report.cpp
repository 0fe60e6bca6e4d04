#include "failure_report.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace vorn::drv {

namespace {
BrokenTime from_tm(const std::tm& tm, std::chrono::system_clock::time_point t) {
  BrokenTime b;
  b.year = tm.tm_year + 1900;
  b.month = tm.tm_mon + 1;
  b.day = tm.tm_mday;
  b.hour = tm.tm_hour;
  b.minute = tm.tm_min;
  b.second = tm.tm_sec;
  b.weekday = tm.tm_wday;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  b.millisecond = static_cast<int>(ms < 0 ? ms + 1000 : ms);
  return b;
}

std::string time_line(const char* label, const BrokenTime& t) {
  char line[96];
  std::snprintf(line, sizeof line, "%s: %04d-%02d-%02d %02d:%02d:%02d.%03d,Weekday:%d\r\n", label, t.year,
                t.month, t.day, t.hour, t.minute, t.second, t.millisecond, t.weekday);
  return line;
}
}  // namespace

BrokenTime broken_gmt(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return from_tm(tm, t);
}

BrokenTime broken_local(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return from_tm(tm, t);
}

std::string format_failure_report(const BrokenTime& gmt, const BrokenTime& ltz, std::uint32_t place,
                                  NTSTATUS status, const std::optional<std::string>& append) {
  std::string out(62, '-');
  out += "\r\n";
  out += time_line("GMT", gmt);
  out += time_line("LTZ", ltz);
  out += "Error occoured at: " + std::to_string(static_cast<std::int32_t>(place)) + "\r\n";
  char line[96];
  std::snprintf(line, sizeof line, "Status Code= %d(DEC),0x%08x h(HEX)\r\n",
                static_cast<std::int32_t>(status), status);
  out += line;
  out += "AppendData: " + append.value_or("(null)") + "\r\n";
  out += "\r\n";
  return out;
}

namespace {

// Where an event for host A could not be sent or answered: an event, a notice.
constexpr std::uint32_t kPlaceSendFailed = 200, kPlaceNoticeFailed = 205;

// What a report means where its block alone does not say it.
std::string in_words(std::uint32_t place, NTSTATUS status) {
  const bool to_host_a = place == kPlaceSendFailed || place == kPlaceNoticeFailed;
  if (status == STATUS_TIMEOUT && to_host_a)
    return "Host A did not answer the event within the reply time-out (hung or overloaded): the operation "
           "went on with the verdict for no answer.";
  if (status == STATUS_PORT_DISCONNECTED && to_host_a)
    return "Host A's port closed while the event was sent: the operation went on with the verdict for no "
           "answer.";
  return {};
}

}  // namespace

NTSTATUS CFailureReport::report(NTSTATUS status, std::uint32_t place,
                                const std::optional<std::string>& append) {
  if (!sink_) return status;
  std::uint64_t left_out = 0;
  {
    vorn::Lock lock(mutex_);
    const auto at = clock_->steady_now();
    auto it = spells_.find({place, status});
    if (it != spells_.end() && at - it->second.last < kRepeatEvery) {
      ++it->second.left_out;
      return status;
    }
    // The places and statuses are few; a bound all the same.
    if (it == spells_.end() && spells_.size() >= 256) spells_.clear();
    Spell& spell = spells_[{place, status}];
    left_out = std::exchange(spell.left_out, 0);
    spell.last = at;
  }
  const auto now = clock_->now();
  std::string text = format_failure_report(broken_gmt(now), broken_local(now), place, status, append);
  const std::string words = in_words(place, status);
  if (!words.empty()) text += words + "\r\n";
  if (left_out)
    text += std::to_string(left_out) +
            " more report(s) of this place and status left out since the last one.\r\n";
  sink_(text);
  return status;
}

std::uint32_t os_version_code(std::uint32_t major, std::uint32_t minor, bool workstation) {
  if (major < 5) return 1;
  if (major == 5) {
    switch (minor) {
      case 0:
        return 2;
      case 1:
        return 3;
      case 2:
        return workstation ? 4 : 5;
      default:
        return 0;
    }
  }
  if (major == 6) {
    switch (minor) {
      case 0:
        return workstation ? 6 : 7;
      case 1:
        return workstation ? 8 : 9;
      case 2:
        return workstation ? 10 : 11;
      case 3:
        return workstation ? 12 : 13;
      default:
        return 0;
    }
  }
  if (major == 10 && minor == 0) return workstation ? 14 : 15;
  return 16;
}

const char* os_version_name(std::uint32_t code) {
  static const char* const names[] = {
      "Unknown",      "Windows Before 2000", "Windows 2000", "Windows XP",      "Windows XP x64",
      "Windows 2003", "Windows Vista",       "Windows 2008", "Windows 7",       "Windows 2008 R2",
      "Windows 8",    "Windows 2012",        "Windows 8.1",  "Windows 2012 R2", "Windows 10",
      "Windows 2016", "After Windows 10"};
  return code < sizeof names / sizeof names[0] ? names[code] : "Unknown";
}

}  // namespace vorn::drv
