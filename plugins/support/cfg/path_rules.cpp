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
  fs::path n = fs::path(p).lexically_normal();
  std::wstring s = n.wstring();
  while (s.size() > 1 && s.back() == L'/') s.pop_back();
  if (s == L".") s.clear();
  return fs::path(s);
}
}  // namespace

bool is_same_path(const std::wstring& a, const std::wstring& b) {
  std::error_code ec;
  if (fs::exists(fs::path(a), ec) && fs::exists(fs::path(b), ec)) {
    bool same = fs::equivalent(fs::path(a), fs::path(b), ec);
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

std::wstring relative_path(const std::wstring& root, const std::wstring& path) {
  fs::path r = normal(root), p = normal(path);
  if (r.empty()) return p.wstring();
  fs::path rel = p.lexically_relative(r);
  std::wstring s = rel.wstring();
  return s == L"." ? std::wstring() : s;
}

void absolute_dir_text(std::string& text, const std::wstring& base) {
  if (text.empty()) return;
  fs::path p = vorn::from_utf8(text);
  if (p.is_absolute()) return;
  text = vorn::to_utf8((fs::path(base) / p).wstring());
}

}  // namespace vorn::cfg
