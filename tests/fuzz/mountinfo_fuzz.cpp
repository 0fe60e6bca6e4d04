// A mount namespace's mountinfo as the kernel writes it: every mount read
// has absolute paths, and a table of distinct ids compared with itself
// shows no change.
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz_check.h"
#include "mountwatch/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto table = vorn::mounts::parse_mountinfo(text);
  for (const auto& m : table) {
    FUZZ_CHECK(!m.mount_point.empty() && m.mount_point[0] == '/');
    FUZZ_CHECK(!m.root.empty() && m.root[0] == '/');
    (void)vorn::mounts::mount_source_text(m, table);
  }
  std::set<std::uint32_t> ids;
  for (const auto& m : table) ids.insert(m.id);
  if (ids.size() == table.size()) FUZZ_CHECK(vorn::mounts::diff_mounts(table, table).empty());
  return 0;
}
