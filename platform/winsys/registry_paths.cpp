#include "registry_paths.h"

#include <dirent.h>
#include <sys/stat.h>

namespace winsys {

namespace {
const std::u16string kMachine = u"\\REGISTRY\\MACHINE\\";

std::u16string ascii_lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

std::string fold(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

std::optional<std::string> registry_key_dir(const std::string& dir, const std::u16string& key) {
  const std::u16string lower = ascii_lower(key);
  if (lower.compare(0, kMachine.size(), ascii_lower(kMachine)) != 0) return std::nullopt;
  std::string at = dir + "/HKLM";
  std::size_t start = kMachine.size();
  while (start < key.size()) {
    std::size_t end = key.find(u'\\', start);
    if (end == std::u16string::npos) end = key.size();
    std::string part;
    for (std::size_t i = start; i < end; ++i) {
      if (key[i] >= 0x80 || key[i] == u'/' || key[i] == 0) return std::nullopt;
      part.push_back(static_cast<char>(key[i]));
    }
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    // Sub-keys lie under "keys", named as created.
    const std::string keys = at + "/keys";
    std::string found;
    if (DIR* d = ::opendir(keys.c_str())) {
      const std::string want = fold(part);
      while (const dirent* e = ::readdir(d))
        if (fold(e->d_name) == want) {
          found = keys + "/" + e->d_name;
          break;
        }
      ::closedir(d);
    }
    struct stat st {};
    if (found.empty() || ::lstat(found.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    at = found;
  }
  return at;
}

std::optional<std::u16string> registry_key_of(const std::string& dir, const std::string& path) {
  const std::string root = dir + "/HKLM";
  if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
    return std::nullopt;
  std::u16string key = u"\\REGISTRY\\MACHINE";
  std::size_t at = root.size();
  // "/keys/<name>" pairs; what follows the last pair is a file in that key.
  while (at < path.size()) {
    const std::size_t keys_end = path.find('/', at + 1);
    const std::string keys =
        path.substr(at + 1, keys_end == std::string::npos ? std::string::npos : keys_end - at - 1);
    if (keys != "keys" || keys_end == std::string::npos) break;
    const std::size_t name_end = path.find('/', keys_end + 1);
    const std::string name = path.substr(
        keys_end + 1, name_end == std::string::npos ? std::string::npos : name_end - keys_end - 1);
    if (name.empty()) break;
    key += u'\\';
    for (unsigned char c : name) key.push_back(static_cast<char16_t>(c));
    if (name_end == std::string::npos) break;
    at = name_end;
  }
  return key;
}

}  // namespace winsys
