// Kernel uevents as device events. The interface names imitate the form the
// product's texts and levels are written against ("\\?\USB#...", "\\?\SCSI#Disk...").
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "winsys/base.h"
#include "winsys/device_events.h"

namespace winsys {

namespace {

constexpr const char* kUsbDeviceClass = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr const char* kDiskClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string last_component(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// "PRODUCT=46d/c52b/1201" gives VID_046D&PID_C52B.
std::string usb_ids(const std::string& product) {
  unsigned vid = 0, pid = 0;
  if (std::sscanf(product.c_str(), "%x/%x", &vid, &pid) != 2) return "VID_0000&PID_0000";
  char buf[32];
  std::snprintf(buf, sizeof buf, "VID_%04X&PID_%04X", vid & 0xFFFF, pid & 0xFFFF);
  return buf;
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

bool uevent_to_device_event(const std::string& message, std::uint32_t& event_type, DEV_BROADCAST& out) {
  // Only the kernel's own messages: "ACTION@DEVPATH" then NUL-separated pairs.
  auto head_end = message.find('\0');
  std::string head = message.substr(0, head_end);
  if (head.find('@') == std::string::npos) return false;
  std::map<std::string, std::string> env;
  for (std::size_t pos = head_end; pos != std::string::npos && pos < message.size();) {
    std::size_t next = message.find('\0', pos + 1);
    std::string pair =
        message.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    auto eq = pair.find('=');
    if (eq != std::string::npos) env[pair.substr(0, eq)] = pair.substr(eq + 1);
    pos = next;
  }
  const std::string& action = env["ACTION"];
  if (action == "add")
    event_type = DBT_DEVICEARRIVAL;
  else if (action == "remove")
    event_type = DBT_DEVICEREMOVECOMPLETE;
  else
    return false;
  const std::string& subsystem = env["SUBSYSTEM"];
  const std::string& devtype = env["DEVTYPE"];
  const std::string& devpath = env["DEVPATH"];
  const std::string& devname = env["DEVNAME"];
  std::string name;
  if (subsystem == "usb" && devtype == "usb_device") {
    name = "\\\\?\\USB#" + usb_ids(env["PRODUCT"]) + "#" + last_component(devpath) + "#" + kUsbDeviceClass;
    out.dbch_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  } else if (subsystem == "block" && devtype == "disk") {
    std::string disk = last_component(devname.empty() ? devpath : devname);
    if (starts_with(disk, "loop") || starts_with(disk, "ram") || starts_with(disk, "zram") ||
        starts_with(disk, "dm-"))
      return false;
    // A disk behind USB is a USB storage disk, as on the system the texts know.
    std::string bus = devpath.find("/usb") != std::string::npos ? "USBSTOR" : "SCSI";
    name = "\\\\?\\" + bus + "#Disk&Ven_Linux&Prod_" + upper(disk) + "#" + last_component(devpath) + "#" +
           kDiskClass;
    out.dbch_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  } else if (subsystem == "tty" && (starts_with(devname, "ttyUSB") || starts_with(devname, "ttyACM"))) {
    name = devname;
    out.dbch_devicetype = DBT_DEVTYP_PORT;
  } else {
    return false;
  }
  out.name = widen(name);
  return true;
}

bool mount_to_volume_event(const vorn::mounts::MountChange& change, std::uint32_t& event_type,
                           DEV_BROADCAST& out) {
  static const char* const kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "fuse.sshfs"};
  bool network = false;
  for (const char* t : kNetwork) network = network || change.mount.fs_type == t;
  // A RAM disk is a volume too, but not the system's own memory file systems
  // under /run, /dev and /sys (a login's /run/user/<uid>, /dev/shm).
  const std::string& point = change.mount.mount_point;
  bool system_place = false;
  for (const char* dir : {"/run", "/dev", "/sys", "/proc"})
    system_place = system_place || vorn::mounts::path_at_or_under(point, dir);
  const bool ram = (change.mount.fs_type == "tmpfs" || change.mount.fs_type == "ramfs") && !system_place;
  // A bind of a directory is no volume; nor is another file system without a device.
  if (change.mount.root != "/" || (!network && !ram && !starts_with(change.mount.source, "/dev/")))
    return false;
  event_type = change.attached ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
  out.dbch_devicetype = DBT_DEVTYP_VOLUME;
  out.dbcv_flags = network ? DBTF_NET : 0;
  out.mount_point = widen(change.mount.mount_point);
  return true;
}

// Opens the kernel's uevent broadcast; -1 with the last error set.
int open_uevent_socket() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    set_last_error_from_errno();
    return -1;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's group, not udev's re-broadcast
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    set_last_error_from_errno();
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace winsys
