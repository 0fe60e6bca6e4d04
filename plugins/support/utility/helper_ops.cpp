// Text, buffer and directory services of the web-shell scanner and the
// monitoring helpers.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "ext_ops.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace vorn::util {

// Only the text after the last slash is searched, so a dot in a directory name does not count:
// "/a.d/readme" gives "", "x.tar.gz" gives "gz" and ".profile" gives "profile". The letters keep
// their case.
std::string file_extension(const std::wstring& path) {
  const std::string utf8 = vorn::to_utf8(path);
  const auto slash = utf8.find_last_of('/');
  const std::string name = slash == std::string::npos ? utf8 : utf8.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::shared_ptr<std::vector<std::wstring>> list_dir(const std::wstring& dir) {
  auto out = std::make_shared<std::vector<std::wstring>>();
  std::error_code ec;
  std::vector<fs::path> names;
  // Errors go into ec instead of being thrown: a directory that cannot be opened gives an empty
  // list, and a failure midway ends the loop with the names found so far.
  for (fs::directory_iterator it(vorn::to_fs_path(dir), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path());
  // The system hands out directory entries in no fixed order; sorting by the raw path bytes makes
  // the result repeatable.
  std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const auto& p : names) out->push_back(vorn::from_fs_path(p));
  return out;
}

namespace {
// Touches A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
}  // namespace

bool find_ci(std::string_view line, std::string_view keyword) {
  if (keyword.empty()) return true;
  if (keyword.size() > line.size()) return false;
  const unsigned char first = ascii_lower(static_cast<unsigned char>(keyword[0]));
  // The size check above keeps this subtraction from wrapping, and stopping at last_start keeps
  // line[i + k] inside the line.
  const std::size_t last_start = line.size() - keyword.size();
  for (std::size_t i = 0; i <= last_start; ++i) {
    if (ascii_lower(static_cast<unsigned char>(line[i])) != first) continue;
    std::size_t k = 1;
    while (k < keyword.size() && ascii_lower(static_cast<unsigned char>(line[i + k])) ==
                                     ascii_lower(static_cast<unsigned char>(keyword[k])))
      ++k;
    if (k == keyword.size()) return true;
  }
  return false;
}

std::string base64_text(const std::uint8_t* bytes, std::size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: size 4 gives (4 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (const std::size_t rest = size - i) {
    // One or two bytes are left. The missing low bits are zero and '=' fills the group: the single
    // byte 0x4D gives "TQ==".
    const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool is_failed_login_line(const std::string& line) {
  // What sshd, PAM, login and su write for a refused log-in.
  static const char* const kMarks[] = {
      "Failed password for",     "Failed publickey for", "Failed keyboard-interactive", "Failed none for",
      "Invalid user ",           "authentication failure", "FAILED LOGIN",              "FAILED SU",
      "maximum authentication attempts exceeded", "BAD PASSWORD"};
  // The marks are compared with their case and may stand anywhere in the line.
  for (const char* mark : kMarks)
    if (line.find(mark) != std::string::npos) return true;
  return false;
}

}  // namespace vorn::util
