#pragma once
// A free port on 127.0.0.1 as the system hands one out now: bound to 0, read
// back and let go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/unique_fd.h"

namespace vorn::testing {

inline std::uint16_t free_loopback_port() {
  vorn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
  return ntohs(addr.sin_port);
}

// n free ports, no two alike (the system may hand one out twice in a row).
inline std::vector<std::uint16_t> distinct_free_loopback_ports(std::size_t n) {
  std::vector<std::uint16_t> ports;
  while (ports.size() < n) {
    const std::uint16_t p = free_loopback_port();
    bool seen = false;
    for (std::uint16_t q : ports) seen = seen || q == p;
    if (!seen) ports.push_back(p);
  }
  return ports;
}

}  // namespace vorn::testing
