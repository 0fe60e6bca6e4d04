#include "peer_identity.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "vorn/unique_fd.h"

namespace vorn::ipc {

namespace {

// Fills the diag id's address and port of one side; false for a family
// other than IPv4/IPv6.
bool put_side(const sockaddr_storage& ss, __be16& port, __be32* addr) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    port = in.sin_port;
    std::memcpy(addr, &in.sin_addr, 4);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    port = in6.sin6_port;
    std::memcpy(addr, &in6.sin6_addr, 16);
    return true;
  }
  return false;
}

// An IPv4-mapped IPv6 address (a dual-stack listener's view of an IPv4
// client) as the IPv4 address the client's own socket has.
bool unmap(const sockaddr_storage& ss, sockaddr_storage& out) {
  if (ss.ss_family != AF_INET6) return false;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return false;
  out = {};
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  in.sin_port = in6.sin6_port;
  std::memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
  return true;
}

std::optional<SocketOwner> ask_kernel(const sockaddr_storage& self, const sockaddr_storage& peer);

// The kernel's state of a request socket (not in the C library's list).
constexpr std::uint8_t kNewSynRecv = 12;

}  // namespace

std::optional<SocketOwner> find_tcp_socket(const sockaddr_storage& self, const sockaddr_storage& peer) {
  if (auto found = ask_kernel(self, peer)) return found;
  sockaddr_storage self4, peer4;
  if (unmap(self, self4) && unmap(peer, peer4)) return ask_kernel(self4, peer4);
  return std::nullopt;
}

namespace {

std::optional<SocketOwner> ask_kernel(const sockaddr_storage& self, const sockaddr_storage& peer) {
  if (self.ss_family != peer.ss_family) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, not a dump
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(self.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!put_side(self, msg.req.id.idiag_sport, msg.req.id.idiag_src) ||
      !put_side(peer, msg.req.id.idiag_dport, msg.req.id.idiag_dst))
    return std::nullopt;

  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char answer[8192];
  ssize_t n;
  do {
    n = ::recv(fd.get(), answer, sizeof(answer), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::size_t left = static_cast<std::size_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: no such socket
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* d = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A connection not yet through its handshake is reported without its
    // owner (as uid 0): it names no one.
    if (d->idiag_state == TCP_SYN_RECV || d->idiag_state == kNewSynRecv) return std::nullopt;
    return SocketOwner{d->idiag_uid, d->idiag_inode};
  }
  return std::nullopt;
}

}  // namespace

bool process_holds_socket(std::uint64_t pid, std::uint64_t inode, const std::string& proc_root) {
  if (pid == 0 || inode == 0) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root + "/" + std::to_string(pid) + "/fd", ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && target.native() == wanted) return true;
  }
  return false;
}

}  // namespace vorn::ipc
