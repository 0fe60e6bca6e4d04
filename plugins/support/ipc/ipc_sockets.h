#pragma once
// What the link's files share about sockets and threads: addresses as text,
// names resolved, and the threads reused from one connection to the next.
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vorn::ipc {

// The numeric text of an IPv4 or IPv6 address, and its port (0 for others).
std::string address_text(const sockaddr_storage& ss, std::uint16_t& port);
// A connected socket's own (local) or peer's address; throws for other families.
void endpoint(int fd, bool local, std::string& address, std::uint16_t& port);

// The addresses a name or numeric text stands for; throws when none.
struct AddrList {
  addrinfo* head = nullptr;
  AddrList(const std::string& host, std::uint16_t port, bool passive);
  ~AddrList();
  AddrList(const AddrList&) = delete;
  AddrList& operator=(const AddrList&) = delete;
};

// Runs fn on a thread that serves one connection after another
// (CIpcSettings::reuse_threads); false when no thread could be made.
bool run_on_pool_thread(std::function<void()> fn);

}  // namespace vorn::ipc
