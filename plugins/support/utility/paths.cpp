// Path and list texts of the utility plug-in.
#include <cstdlib>
#include <filesystem>

#include "ext_ops.h"
#include "vorn/normal_path.h"
#include "vorn/text.h"

namespace vorn::util {

namespace {
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

// Puts one slash at the joint: "/a/" and "/b" give "/a/b". A relative part that begins with a
// slash is still appended and does not replace the root, unlike the / operator of std::filesystem.
std::wstring join_path(const std::wstring& root, const std::wstring& relative) {
  if (relative.empty()) return root;
  if (root.empty()) return relative;
  bool root_sep = root.back() == L'/';
  bool rel_sep = relative.front() == L'/';
  if (root_sep && rel_sep) return root + relative.substr(1);
  if (root_sep || rel_sep) return root + relative;
  return root + L"/" + relative;
}

void normalize_path(std::wstring& path) {
  if (path.empty() || vorn::is_normal_path(path)) return;
  // Works by text without resolving links: "/a/../b/" becomes "/b/". The normal form keeps a
  // trailing slash, which the loop below removes, except for the root itself.
  path = vorn::from_fs_path(vorn::to_fs_path(path).lexically_normal());
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
}

void local_path_form(std::string& out, const std::string& path, bool source_is_windows,
                     bool here_is_windows) {
  out = path;
  // Between systems of the same kind the path is only copied. Otherwise just the separators
  // change; a drive letter stays, so "C:\a" becomes "C:/a".
  if (source_is_windows == here_is_windows) return;
  for (auto& c : out) {
    if (source_is_windows && c == '\\')
      c = '/';
    else if (!source_is_windows && c == '/')
      c = '\\';
  }
}

void prepare_dir_text(std::string& text) {
  std::string in = trim(text), out;
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] == '%') {
      std::size_t end = in.find('%', i + 1);
      // "%%" encloses no name and stays as it is.
      if (end != std::string::npos && end > i + 1) {
        std::string name = in.substr(i + 1, end - i - 1);
        bool plain = true;
        for (char c : name) plain = plain && is_name_char(c);
        const char* value = plain ? std::getenv(name.c_str()) : nullptr;
        if (value) {
          // The value goes straight to the output and is not searched for further names.
          out += value;
          i = end + 1;
          continue;
        }
      }
    }
    // An unset or unsuitable name stays in the text. Only one character is copied, so its closing
    // percent sign can open the next name: in "%a-b%HOME%" the HOME part is still replaced.
    out += in[i++];
  }
  text = out;
}

void split(std::vector<std::string>& out, const std::string& text, const std::string& separator,
           bool skip_empty) {
  // The text must not be an element of out, since clearing would destroy it.
  out.clear();
  if (separator.empty()) {
    if (!(skip_empty && text.empty())) out.push_back(text);
    return;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(separator, start);
    std::string part = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    // "a,,b" gives "a", "" and "b", or just "a" and "b" with skip_empty. Empty text gives one
    // empty part unless those are skipped.
    if (!(skip_empty && part.empty())) out.push_back(part);
    if (pos == std::string::npos) break;
    start = pos + separator.size();
  }
}

void list_entries(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  std::string cur;
  auto flush = [&] {
    std::string t = trim(cur);
    if (!t.empty()) out.push_back(t);
    cur.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == '\r' || c == '\n')
      flush();
    else
      cur += c;
  }
  // The last entry has no separator behind it and is stored here. Empty entries, as between the
  // two characters of a CRLF, are dropped by flush.
  flush();
}

}  // namespace vorn::util
