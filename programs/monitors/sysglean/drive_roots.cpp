/*
 * Reads the mount table line by line and keeps the mount points of /dev/ devices, with "/" put
 * first whatever the table holds. A table that cannot be opened leaves "/" alone.
 */
#include "drive_roots.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vorn::sysglean {

std::string mount_field(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 3 < raw.size()) {
      const std::string digits = raw.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        // With the loop's own step this passes all four characters of the escape: \040 is octal
        // for 32, a blank.
        i += 3;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

std::vector<std::string> drive_roots(const std::filesystem::path& mount_table) {
  std::vector<std::string> roots{"/"};
  std::ifstream in(mount_table);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string device, point;
    if (!(fields >> device >> point)) continue;
    if (device.rfind("/dev/", 0) != 0) continue;
    // Undone only after the split, as a blank in the path would end the field early.
    point = mount_field(point);
    std::error_code ec;
    if (!std::filesystem::is_directory(point, ec)) continue;
    if (std::find(roots.begin(), roots.end(), point) == roots.end()) roots.push_back(point);
  }
  return roots;
}

}  // namespace vorn::sysglean
