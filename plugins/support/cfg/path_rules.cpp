// Path comparisons of the cfg plug-in. Paths compare case-sensitively and
// element by element after lexical normalisation.
#include <filesystem>

#include "cfg_ext.h"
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
  std::error_code ec;
  const fs::path pa = vorn::to_fs_path(a), pb = vorn::to_fs_path(b);
  if (fs::exists(pa, ec) && fs::exists(pb, ec)) {
    bool same = fs::equivalent(pa, pb, ec);
    if (!ec) return same;
  }
  return normal(a) == normal(b);
}

bool is_path_under(const std::wstring& parent, const std::wstring& path) {
  fs::path p = normal(parent), c = normal(path);
  if (p.empty()) return !c.is_absolute();
  if (p.is_absolute() != c.is_absolute()) return false;
  auto pi = p.begin(), ci = c.begin();
  for (; pi != p.end(); ++pi, ++ci) {
    if (ci == c.end() || *pi != *ci) return false;
  }
  return true;
}

namespace {
// Already in normal form: no empty, "." or ".." element and no trailing separator.
bool is_plain(const std::wstring& p) {
  std::size_t start = !p.empty() && p[0] == L'/' ? 1 : 0;
  if (start == p.size()) return start == 1;
  for (std::size_t i = start; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != L'/') continue;
    std::size_t n = i - start;
    if (n == 0 || (n == 1 && p[start] == L'.') || (n == 2 && p[start] == L'.' && p[start + 1] == L'.'))
      return false;
    start = i + 1;
  }
  return true;
}
}  // namespace

std::wstring relative_path(const std::wstring& root, const std::wstring& path) {
  // The common case, a plain path below a plain root, needs no normalising.
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      (path[root.size()] == L'/' || root == L"/") && is_plain(root) && is_plain(path))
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
