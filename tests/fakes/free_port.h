#pragma once
// A free port on 127.0.0.1 for a server a test starts later.
//
// A port the system hands out for bind(0) is let go before the server binds
// it, and meanwhile any outgoing connection of any test may take it as its
// own end. So ports come from below the system's ephemeral range, and each
// one is claimed by a lock file that this process holds until it ends, so that
// no two test processes running side by side pick the same one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorn/unique_fd.h"

namespace vorn::testing {

namespace free_port_detail {

// A TCP socket bound to the port of 127.0.0.1 (0: one the system picks), or none.
inline vorn::UniqueFd bound_loopback(std::uint16_t port) {
  vorn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

inline std::uint16_t ephemeral_port() {
  vorn::UniqueFd fd = bound_loopback(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd.get() < 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
  return ntohs(addr.sin_port);
}

// The ports below the ephemeral range this machine leaves to servers.
inline std::pair<unsigned, unsigned> server_range() {
  unsigned low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low <= 11024) return {0, 0};  // too little room below it: use the system's own picks
  return {low > 26384 ? low - 16384 : 10000u, low - 1};
}

inline const char* claim_dir() { return "/tmp/vorn-test-ports"; }

}  // namespace free_port_detail

inline std::uint16_t free_loopback_port() {
  using namespace free_port_detail;
  static std::mutex mutex;
  static std::mt19937 pick(static_cast<unsigned>(::getpid()) ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::lock_guard lock(mutex);
  static const std::pair<unsigned, unsigned> range = server_range();  // read once a process
  const auto [bottom, top] = range;
  if (bottom == 0) return ephemeral_port();
  std::uniform_int_distribution<unsigned> any(bottom, top);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(any(pick));
    const std::string claim = std::string(claim_dir()) + "/" + std::to_string(port);
    const mode_t old_mask = ::umask(0);
    ::mkdir(claim_dir(), 01777);  // shared by test processes of every account
    const int fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    ::umask(old_mask);
    if (fd < 0) return ephemeral_port();  // no shared place to claim in: the system's pick is the best left
    // Held until the process ends: another process's claim, or our own earlier one, fails here.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || bound_loopback(port).get() < 0) {
      ::close(fd);
      continue;
    }
    return port;
  }
  throw std::runtime_error("no free port left to claim");
}

// n free ports, no two alike.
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
