#include "mountwatch/mount_table.h"

#include <map>
#include <tuple>

namespace vorn::mounts {

namespace {

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Splits at single blanks; empty fields are kept (none occur in a valid line).
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    out.push_back(
        line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

bool number(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;  // a torn last line
    const auto f = fields_of(text.substr(start, end - start));
    start = end + 1;
    // id parent dev root point options [optional...] - type source super
    if (f.size() < 10) continue;
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    MountEntry m;
    if (!number(f[0], m.id) || !number(f[1], m.parent) || f[2].find(':') == std::string_view::npos ||
        f[3].empty() || f[3][0] != '/' || f[4].empty() || f[4][0] != '/')
      continue;
    m.device = std::string(f[2]);
    m.root = unescape(f[3]);
    m.mount_point = unescape(f[4]);
    m.fs_type = unescape(f[dash + 1]);
    m.source = unescape(f[dash + 2]);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MountChange> diff_mounts(const std::vector<MountEntry>& before,
                                     const std::vector<MountEntry>& after) {
  std::map<std::uint32_t, const MountEntry*> old_by_id, new_by_id;
  for (const auto& m : before) old_by_id[m.id] = &m;
  for (const auto& m : after) new_by_id[m.id] = &m;
  std::vector<MountChange> out;
  for (const auto& m : before) {
    auto it = new_by_id.find(m.id);
    if (it == new_by_id.end() || !(*it->second == m)) out.push_back(MountChange{false, m, 0});
  }
  for (const auto& m : after) {
    auto it = old_by_id.find(m.id);
    if (it == old_by_id.end() || !(*it->second == m)) out.push_back(MountChange{true, m, 0});
  }
  return out;
}

bool path_at_or_under(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

std::string mount_source_text(const MountEntry& mount, const std::vector<MountEntry>& table) {
  if (mount.root == "/") return mount.source;
  // Another mount of the same file system that shows the bound directory:
  // the one nearest the file system's root (the first of those), so that a
  // bind of a bind is named by the directory under the file system's own mount.
  const MountEntry* best = nullptr;
  for (const auto& m : table) {
    if (m.id == mount.id || m.device != mount.device || !path_at_or_under(mount.root, m.root)) continue;
    if (!best || m.root.size() < best->root.size()) best = &m;
  }
  if (!best) return mount.source + ":" + mount.root;
  const std::string rest = best->root == "/" ? mount.root : mount.root.substr(best->root.size());
  if (best->mount_point == "/") return rest;
  return best->mount_point + rest;
}

}  // namespace vorn::mounts
