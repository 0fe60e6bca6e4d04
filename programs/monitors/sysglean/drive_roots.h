#pragma once
// The roots the drive scan measures on Linux: "/" first, then every other
// mount point of a block device (/dev/...) that is a directory, each once, in
// the order of the mount table.
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::sysglean {

std::vector<std::string> drive_roots(const std::filesystem::path& mount_table = "/proc/self/mounts");

// A mount-table field with its octal escapes (\040 for a blank) undone.
std::string mount_field(const std::string& raw);

}  // namespace vorn::sysglean
