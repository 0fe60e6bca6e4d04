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

std::string relative_path_fault(const std::string& path, bool windows_form) {
  if (path.find('\0') != std::string::npos) return "path holds NUL";
  // Checked on the bytes as they stand, before any conversion could change them.
  if (!vorn::is_utf8_bytes(path)) return "path is not UTF-8";
  auto is_sep = [&](char c) { return c == '/' || (windows_form && c == '\\'); };
  if (!path.empty() && is_sep(path.front())) return "absolute path: " + path;
  if (windows_form && path.size() >= 2 && path[1] == ':') return "absolute path: " + path;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_sep(path[i])) {
      if (i - start == 2 && path.compare(start, 2, "..") == 0) return "path leaves its root: " + path;
      start = i + 1;
    }
  }
  return {};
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
