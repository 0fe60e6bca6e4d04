#pragma once
// Local date-time texts, "YYYY-MM-DD HH:MM:SS" unless another strftime
// format is given. The zone is read afresh each time, so that a change of the
// system's zone is followed.
#include <cstdint>
#include <ctime>
#include <string>

namespace vorn {

inline std::string local_time_text(std::int64_t epoch_s, const char* format = "%Y-%m-%d %H:%M:%S") {
  const std::time_t t = static_cast<std::time_t>(epoch_s);
  tzset();
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[96];
  const std::size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

}  // namespace vorn
