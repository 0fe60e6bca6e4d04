#include "vorn/text.h"

#include <Poco/UnicodeConverter.h>

#include <algorithm>
#include <type_traits>

namespace vorn {

namespace {
// Paths are nearly always plain ASCII, which converts character by character;
// the converter is built for every call and costs far more.
template <class From>
bool is_ascii(const From& text) {
  return std::all_of(text.begin(), text.end(),
                     [](auto c) { return static_cast<std::make_unsigned_t<decltype(c)>>(c) < 0x80; });
}
}  // namespace

std::string to_utf8(const std::wstring& w) {
  if (is_ascii(w)) return std::string(w.begin(), w.end());
  std::string out;
  Poco::UnicodeConverter::convert(w, out);
  return out;
}

std::wstring from_utf8(const std::string& s) {
  if (is_ascii(s)) return std::wstring(s.begin(), s.end());
  std::wstring out;
  Poco::UnicodeConverter::convert(s, out);
  return out;
}

}  // namespace vorn
