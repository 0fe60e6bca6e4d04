#include "vorn/text.h"

#include <Poco/UnicodeConverter.h>

namespace vorn {

std::string to_utf8(const std::wstring& w) {
  std::string out;
  Poco::UnicodeConverter::convert(w, out);
  return out;
}

std::wstring from_utf8(const std::string& s) {
  std::wstring out;
  Poco::UnicodeConverter::convert(s, out);
  return out;
}

}  // namespace vorn
