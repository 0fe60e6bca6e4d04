#pragma once
// The driver's failure report and its OS-version code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "port_codec.h"
#include "vorn/clock.h"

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
class CFailureReport {
 public:
  using Sink = std::function<void(const std::string&)>;
  CFailureReport(CClockPtr clock, Sink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {}
  // Returns the status it reports.
  NTSTATUS report(NTSTATUS status, std::uint32_t place, const std::optional<std::string>& append = {});

 private:
  CClockPtr clock_;
  Sink sink_;
};

// OS-version codes and their names.
std::uint32_t os_version_code(std::uint32_t major, std::uint32_t minor, bool workstation);
// The code the driver runs under on Linux: no Windows version applies, and
// the kernel's own numbers are not one; Linux is treated as a current system
// (the checks of code 6 on apply, the refusals of old systems do not).
constexpr std::uint32_t kOsVersionLinux = 16;
const char* os_version_name(std::uint32_t code);

}  // namespace vorn::drv
