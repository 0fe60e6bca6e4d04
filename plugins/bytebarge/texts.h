#pragma once
// Small texts of the transfer's log lines.
#include <cstdint>
#include <string>

namespace vorn::bytebarge {

// "37.50%" for done of total; "100.00%" when total is 0.
std::string progress_percent(std::uint64_t done, std::uint64_t total);
// Bytes over seconds, as "12.34 MB/s".
std::string rate_text(std::uint64_t bytes, std::uint64_t elapsed_us);
// An id as 16 hexadecimal digits.
std::string id_text(std::uint64_t id);

}  // namespace vorn::bytebarge
