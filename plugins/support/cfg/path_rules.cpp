// Path comparisons of the cfg plug-in. Paths compare case-sensitively and
// element by element after lexical normalisation.
#include <sys/stat.h>

#include <filesystem>

#include "cfg_ext.h"
#include "vorn/normal_path.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace vorn::cfg {

namespace {
// Lexically normal, without a trailing separator and without "." elements.
fs::path normal(const std::wstring& p) {
  std::string s = vorn::to_fs_path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == ".") s.clear();
  return fs::path(s);
}
}  // namespace

bool is_same_path(const std::wstring& a, const std::wstring& b) {
  // Two objects that both stand (links followed) are the same when they are
  // one file: one stat each.
  struct stat sa {}, sb {};
  if (::stat(vorn::to_fs_path(a).c_str(), &sa) == 0 && ::stat(vorn::to_fs_path(b).c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (is_normal_path(a) && is_normal_path(b)) return a == b;
  return normal(a) == normal(b);
}

bool is_path_under(const std::wstring& parent, const std::wstring& path) {
  // Both normal already (as the engine's paths are): element by element is a
  // prefix that ends where an element does.
  if (!parent.empty() && is_normal_path(parent) && is_normal_path(path))
    return path.compare(0, parent.size(), parent) == 0 &&
           (path.size() == parent.size() || parent == L"/" || path[parent.size()] == L'/');
  fs::path p = normal(parent), c = normal(path);
  if (p.empty()) return !c.is_absolute();
  if (p.is_absolute() != c.is_absolute()) return false;
  auto pi = p.begin(), ci = c.begin();
  for (; pi != p.end(); ++pi, ++ci) {
    if (ci == c.end() || *pi != *ci) return false;
  }
  return true;
}

std::wstring relative_path(const std::wstring& root, const std::wstring& path) {
  // The common case, a plain path below a plain root, needs no normalising.
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      (path[root.size()] == L'/' || root == L"/") && has_normal_elements(root) && has_normal_elements(path))
    return path.substr(root == L"/" ? 1 : root.size() + 1);
  fs::path r = normal(root), p = normal(path);
  if (r.empty()) return vorn::from_fs_path(p);
  fs::path rel = p.lexically_relative(r);
  std::wstring s = vorn::from_fs_path(rel);
  return s == L"." ? std::wstring() : s;
}

void absolute_dir_text(std::string& text, const std::wstring& base) {
  if (text.empty()) return;
  fs::path p(text);
  if (p.is_absolute()) return;
  text = (vorn::to_fs_path(base) / p).string();
}

}  // namespace vorn::cfg
