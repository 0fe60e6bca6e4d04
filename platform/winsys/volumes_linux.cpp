/*
 * Tells the drive type of a directory from the file system it lies on. The path is resolved
 * through symbolic links and matched against the mount points in /proc/self/mountinfo; the deepest
 * one holding it gives a type and a source. The type alone settles remote, memory and optical
 * drives. For the rest, the source's block device is looked up in sysfs to tell removable from
 * fixed.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn/proc_file.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/volumes.h"

namespace fs = std::filesystem;

namespace winsys {

namespace {

// mountinfo escapes blanks in paths as octal.
std::string unescape_octal(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs three octal digits after the backslash, so "\040" becomes a blank and anything else is
    // copied as it is. When digits run to the end, the search gives npos, which also passes the
    // comparison.
    if (s[i] == '\\' && i + 3 < s.size() && s.find_first_not_of("01234567", i + 1) >= i + 4) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool removable_block(const std::string& source) {
  if (source.rfind("/dev/", 0) != 0) return false;
  std::string name = source.substr(5);
  fs::path sys = fs::path("/sys/class/block") / name;
  std::error_code ec;
  fs::path real = fs::canonical(sys, ec);
  if (ec) return false;
  // A partition's removable flag sits on its disk.
  for (fs::path p = real; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::ifstream in(p / "removable");
    int flag = 0;
    if (in >> flag) return flag == 1;
  }
  return false;
}

}  // namespace

std::uint32_t GetDriveType(const std::wstring& root) {
  std::error_code ec;
  const fs::path path = vorn::to_fs_path(root);
  if (root.empty() || !fs::is_directory(path, ec)) return DRIVE_NO_ROOT_DIR;
  fs::path target = fs::canonical(path, ec);
  if (ec) return DRIVE_NO_ROOT_DIR;
  std::istringstream in(vorn::proc_text("/proc/self/mountinfo"));
  std::string line, best_type, best_source;
  std::size_t best_len = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, devno, mroot, mpoint;
    if (!(f >> id >> parent >> devno >> mroot >> mpoint)) continue;
    std::string tok;
    // The number of optional fields varies; a lone "-" ends them, and the type and source follow.
    while (f >> tok && tok != "-") {
    }
    std::string fstype, source;
    f >> fstype >> source;
    mpoint = unescape_octal(mpoint);
    std::string t = target.string();
    // The added slash keeps /mnt/a from holding /mnt/ab.
    bool under = t == mpoint || mpoint == "/" || t.rfind(mpoint + "/", 0) == 0;
    // On equal length the later line wins, as a later mount on the same point covers the earlier
    // one.
    if (under && mpoint.size() >= best_len) {
      best_len = mpoint.size();
      best_type = fstype;
      best_source = source;
    }
  }
  if (best_type.empty()) return DRIVE_UNKNOWN;
  static const char* const kRemote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "fuse.sshfs", "ceph"};
  for (const char* r : kRemote)
    if (best_type == r) return DRIVE_REMOTE;
  if (best_type == "tmpfs" || best_type == "ramfs") return DRIVE_RAMDISK;
  if (best_type == "iso9660" || best_type == "udf") return DRIVE_CDROM;
  return removable_block(best_source) ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

}  // namespace winsys
