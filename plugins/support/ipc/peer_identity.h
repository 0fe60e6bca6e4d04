#pragma once
// Who is at the other end of a TCP connection on this host, asked of the
// kernel: the owner and inode of the other end's socket (sock_diag over
// netlink), and whether a process holds that socket (its /proc fd table).
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::ipc {

struct SocketOwner {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The socket whose own address is `self` and whose peer is `peer` (both IPv4
// or both IPv6); nothing when this host's kernel has no such socket.
std::optional<SocketOwner> find_tcp_socket(const sockaddr_storage& self, const sockaddr_storage& peer);

// The process pid has a descriptor open on the socket inode.
bool process_holds_socket(std::uint64_t pid, std::uint64_t inode, const std::string& proc_root = "/proc");

}  // namespace vorn::ipc
