#pragma once
// The mount table of a mount namespace as /proc/<pid>/mountinfo gives it,
// and what changed between two readings of it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::mounts {

struct MountEntry {
  // The mountinfo ids: the kernel gives a number again as soon as its mount
  // is gone.
  std::uint32_t id = 0;
  std::uint32_t parent = 0;
  // The kernel's id that no other mount ever has (statmount); 0 where only
  // the mountinfo could be read.
  std::uint64_t unique_id = 0;
  // "major:minor" of the file system.
  std::string device;
  // The directory of the file system that the mount shows (not "/" for a bind
  // of a directory).
  std::string root;
  std::string mount_point;
  std::string fs_type;
  // The file system's own source: a device, a server path or a name.
  std::string source;
  bool operator==(const MountEntry&) const = default;
};

// Whole lines only; a line that is not a mount line is left out. Paths are
// unescaped (mountinfo writes blanks, tabs, newlines and "\" as octal).
std::vector<MountEntry> parse_mountinfo(std::string_view text);

struct MountChange {
  bool attached = false;
  MountEntry mount;
  // The process that attached or detached it, 0 when not known.
  int pid = 0;
};

// Detached mounts first (in table order), then attached ones. A mount whose
// id stays but whose fields differ (an id used again, told by its unique id
// where the table has them) is both.
std::vector<MountChange> diff_mounts(const std::vector<MountEntry>& before,
                                     const std::vector<MountEntry>& after);

// What a person recognises as where the mount's content comes from: for a
// bind of a directory, that directory as the table shows it elsewhere
// ("/srv/x"), else the source ("/dev/loop3", "tmpfs").
std::string mount_source_text(const MountEntry& mount, const std::vector<MountEntry>& table);

// Whether path is dir or lies under it (both absolute, without a final "/").
bool path_at_or_under(std::string_view path, std::string_view dir);

}  // namespace vorn::mounts
