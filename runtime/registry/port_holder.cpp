/*
 * Names the processes that listen on a TCP port, for the message of a failed start. It first
 * collects the inodes of the listening sockets from the kernel's tables, then looks through the
 * descriptors of each process for a link to one of them. What cannot be read is skipped, so the
 * answer may be incomplete or empty.
 */
#include "vorn/port_holder.h"

#include <filesystem>
#include <set>
#include <sstream>

#include "vorn/proc_file.h"

namespace fs = std::filesystem;

namespace vorn {

namespace {

// The inodes of the sockets listening on the port in one of the kernel's tables.
void listening_inodes(const std::string& table, std::uint16_t port, std::set<std::string>& inodes) {
  std::istringstream in(vorn::proc_text(table.c_str()));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    // Address and port are in hex: "0100007F:1F90" is port 8080.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
    unsigned long local_port = 0;
    try {
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    // Stored in the form a descriptor's link target has, so that the two can be compared as text.
    if (local_port == port && inode != "0") inodes.insert("socket:[" + inode + "]");
  }
}

}  // namespace

std::string tcp_port_holders(std::uint16_t port, const std::string& proc_root) {
  std::set<std::string> inodes;
  listening_inodes(proc_root + "/net/tcp", port, inodes);
  // An IPv6 socket may hold the port for IPv4 as well, and it is listed only in this table.
  listening_inodes(proc_root + "/net/tcp6", port, inodes);
  if (inodes.empty()) return "";
  std::string found;
  std::error_code ec;
  // Read once, on a failed start: every process's descriptors are looked at.
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Only the entries whose names are all digits are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    // If the directory cannot be opened, as with another user's process, the loop ends at once and
    // that process is left out.
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const auto target = fs::read_symlink(fd->path(), link_ec);
      if (link_ec || !inodes.count(target.native())) continue;
      std::string name;
      std::istringstream comm(vorn::proc_text((it->path() / "comm").c_str()));
      std::getline(comm, name);
      found +=
          (found.empty() ? "" : ", ") + std::string("pid ") + pid + (name.empty() ? "" : " (" + name + ")");
      // One match is enough, so a process with several such descriptors is named once. Processes
      // sharing a socket are each named.
      break;
    }
  }
  return found;
}

// With the setting "port" and 8080 this gives " (port 8080, held by pid 12 (name))", or " (port
// 8080)" when no holder is found.
std::string port_in_use_note(const std::string& setting, std::uint16_t port) {
  const std::string holders = tcp_port_holders(port);
  return " (" + setting + " " + std::to_string(port) + (holders.empty() ? "" : ", held by " + holders) + ")";
}

}  // namespace vorn
