#pragma once
// The lines of a text as the utility plug-in reads them from a file: split at
// each '\n', one '\r' before it dropped; a last line without '\n' counts, a
// final '\n' starts no further line. Readers that hold a file's bytes already
// split them here, so they see exactly the lines util_read_lines gives.
#include <string_view>

namespace vorn {

template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    at = next;
  }
}

}  // namespace vorn
