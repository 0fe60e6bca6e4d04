#include "path_helpers.h"

#include <filesystem>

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

std::wstring join_under(CUtility& utility, CCfg& cfg, const std::wstring& base,
                        const std::wstring& relative) {
  const std::wstring full = utility.util_join_path(base, relative);
  if (!cfg.cfg_is_path_under(base, full)) return {};
  if (relative.empty()) return full;
  // A link among the parent directories must not lead out either; the object
  // itself may be a link, which its reader does not follow.
  std::error_code ec;
  const auto parent = std::filesystem::weakly_canonical(vorn::to_fs_path(full).parent_path(), ec);
  if (ec) return {};
  const auto root = std::filesystem::weakly_canonical(vorn::to_fs_path(base), ec);
  if (ec || !cfg.cfg_is_path_under(vorn::from_fs_path(root), vorn::from_fs_path(parent))) return {};
  return full;
}

}  // namespace vorn::tunables
