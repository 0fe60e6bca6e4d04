#pragma once
// The driver's failure report and its OS-version code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "port_codec.h"
#include "vorn/clock.h"
#include "vorn/thread_annotations.h"

namespace vorn::drv {

struct BrokenTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0, weekday = 0;
};
BrokenTime broken_gmt(std::chrono::system_clock::time_point t);
BrokenTime broken_local(std::chrono::system_clock::time_point t);

// The report text, every line ended by CR LF, the last one empty.
std::string format_failure_report(const BrokenTime& gmt, const BrokenTime& ltz, std::uint32_t place,
                                  NTSTATUS status, const std::optional<std::string>& append);

// Writes reports to a sink (the debugger output of the driver: the daemon's log).
// A failure that repeats (a hung host A fails every event it is sent) is
// reported once a minute for each place and status; the report that ends
// the quiet spell says how many were left out, and a failure with a known
// cause says it in words under its block.
class CFailureReport {
 public:
  using Sink = std::function<void(const std::string&)>;
  static constexpr std::chrono::minutes kRepeatEvery{1};
  CFailureReport(CClockPtr clock, Sink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {}
  // Returns the status it reports.
  NTSTATUS report(NTSTATUS status, std::uint32_t place, const std::optional<std::string>& append = {});

 private:
  struct Spell {
    CClock::steady_point last{};
    std::uint64_t left_out = 0;
  };
  CClockPtr clock_;
  Sink sink_;
  vorn::Mutex mutex_;
  std::map<std::pair<std::uint32_t, NTSTATUS>, Spell> spells_ VORN_GUARDED_BY(mutex_);
};

// OS-version codes and their names.
std::uint32_t os_version_code(std::uint32_t major, std::uint32_t minor, bool workstation);
// The code the driver runs under on Linux: no Windows version applies, and
// the kernel's own numbers are not one; Linux is treated as a current system
// (the checks of code 6 on apply, the refusals of old systems do not).
constexpr std::uint32_t kOsVersionLinux = 16;
const char* os_version_name(std::uint32_t code);

}  // namespace vorn::drv
