/*
 * Decides from the text alone whether a path is relative and free of ".." elements, under the
 * separator rules of the given form. It returns the reason for refusal, or an empty string when
 * the path is acceptable.
 */
#include "vorn/path_confine.h"

#include "vorn/text.h"

namespace vorn {

std::string relative_path_fault(std::string_view path, PathForm form, bool base_allowed) {
  if (path.find('\0') != std::string_view::npos) return "path holds NUL";
  // Checked on the bytes as they stand, before any conversion could change them.
  if (!is_utf8_bytes(path)) return "path is not UTF-8";
  const bool windows = form == PathForm::windows_form;
  const bool portable = form == PathForm::portable;
  auto is_sep = [&](char c) { return c == '/' || (windows && c == '\\'); };
  // In the portable form a backslash is no separator, so a leading one needs its own test to be
  // called rooted.
  if (!path.empty() && (is_sep(path.front()) || (portable && path.front() == '\\')))
    return "absolute or rooted path";
  if ((windows || portable) && path.size() >= 2 && path[1] == ':') return "drive prefix";
  if (portable && path.find('\\') != std::string_view::npos) return "backslash in path";
  // Stays true while the elements are all empty or ".", as in "" or "./", which name the base
  // directory itself.
  bool names_base = true;
  std::size_t start = 0;
  // Runs one past the end so that the last element is checked too: in "a/.." the ".." is seen at i
  // = 4. "a/../b" is refused as well, although it would lead back inside.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_sep(path[i])) {
      const std::string_view element = path.substr(start, i - start);
      if (element == "..") return "\"..\" element";
      if (!element.empty() && element != ".") names_base = false;
      start = i + 1;
    }
  }
  if (names_base && !base_allowed) return "empty path";
  return {};
}

}  // namespace vorn
