#include "path_helpers.h"

#include "vorn/text.h"

namespace vorn::tunables {

std::wstring& path_join(std::wstring& p, const std::wstring& name) {
  if (!p.empty() && p.back() != L'/' && (name.empty() || name.front() != L'/')) p += L'/';
  p += name;
  return p;
}

// The fixed names are plain ASCII, so UTF-8 is the file-name code page for them.
std::wstring& path_join(std::wstring& p, const std::string& name) {
  return path_join(p, vorn::from_utf8(name));
}

std::wstring& path_join_if_not_empty(std::wstring& p, const std::string& name) {
  return name.empty() ? p : path_join(p, name);
}

std::wstring& append_ori_ext(std::wstring& p) {
  return p += L".ori";
}

std::wstring& append_candidate_ext(std::wstring& p) {
  return p += L".candidate";
}

}  // namespace vorn::tunables
