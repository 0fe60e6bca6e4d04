#pragma once
// Bounds of XML and JSON text from outside, checked before a parser that
// recurses once per nesting level sees it.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vorn/api.h"

namespace vorn {

// Nesting deep enough for every document this product reads.
constexpr std::size_t kMaxNesting = 64;

// Throws std::runtime_error when the XML text is larger than max_size bytes,
// is not well-formed, or its elements nest deeper than max_depth. Checked
// with a parser that keeps its own stack (expat), so that the check itself
// cannot run out of stack; a well-formed document has the same elements to
// any parser.
VORN_API void check_xml_bounds(std::string_view text, std::size_t max_depth = kMaxNesting,
                               std::size_t max_size = std::size_t(64) << 20);

// Throws std::runtime_error when the JSON text is larger than max_size bytes
// or its objects and arrays nest deeper than max_depth. The scan keeps no
// stack: brackets outside strings are what a JSON parser nests on.
inline void check_json_bounds(std::string_view text, std::size_t max_depth = kMaxNesting,
                              std::size_t max_size = std::size_t(16) << 20) {
  if (text.size() > max_size)
    throw std::runtime_error("the JSON text is larger than " + std::to_string(max_size) + " bytes");
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth)
        throw std::runtime_error("the JSON text nests deeper than " + std::to_string(max_depth) + " levels");
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace vorn
