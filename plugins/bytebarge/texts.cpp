/*
 * Formats numbers for log lines in local buffers and returns them as strings; a zero total reads
 * as complete.
 */
#include "texts.h"

#include <cstdio>

namespace vorn::bytebarge {

std::string progress_percent(std::uint64_t done, std::uint64_t total) {
  double share = total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", share);
  return text;
}

std::string rate_text(std::uint64_t bytes, std::uint64_t elapsed_us) {
  // A zero time counts as one microsecond, so nothing is divided by zero; 5000000 bytes in 2000000
  // us give 2.50 MB/s.
  double seconds = elapsed_us ? static_cast<double>(elapsed_us) / 1e6 : 1e-6;
  char text[64];
  std::snprintf(text, sizeof text, " [rate]=%.2f MB/s", static_cast<double>(bytes) / seconds / 1e6);
  return text;
}

std::string id_text(std::uint64_t id) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(id));
  return text;
}

}  // namespace vorn::bytebarge
