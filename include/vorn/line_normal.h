#pragma once
// The normal form of one line of text: blanks, tabs and line ends trimmed at
// both ends, ASCII letters lower-cased, every other byte kept. Names are
// compared in it, and the scanner's line signatures are digests of lines in
// it, so databases made elsewhere depend on it staying exactly this.
#include <string>

namespace vorn {

inline void normalize_line(std::string& line) {
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    line.clear();
    return;
  }
  line = line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
  for (auto& c : line)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace vorn
