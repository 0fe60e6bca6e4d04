#pragma once
// The extended TCP table, Windows-shaped, read from /proc/net/tcp and tcp6.
// Addresses are in network order; ports sit in the low 16 bits in network
// order, as the system's rows hold them. The owning process is not looked up
// (0): nothing here needs it.
#include <cstdint>
#include <filesystem>

namespace winsys {

constexpr std::uint32_t TCP_AF_INET = 2;
constexpr std::uint32_t TCP_AF_INET6 = 23;
constexpr std::uint32_t TCP_TABLE_OWNER_PID_CONNECTIONS = 4;
constexpr std::uint32_t TCP_TABLE_OWNER_PID_ALL = 5;

constexpr std::uint32_t MIB_TCP_STATE_LISTEN = 2;

struct MIB_TCPROW_OWNER_PID {
  std::uint32_t dwState;
  std::uint32_t dwLocalAddr;
  std::uint32_t dwLocalPort;
  std::uint32_t dwRemoteAddr;
  std::uint32_t dwRemotePort;
  std::uint32_t dwOwningPid;
};
struct MIB_TCPTABLE_OWNER_PID {
  std::uint32_t dwNumEntries;
  MIB_TCPROW_OWNER_PID table[1];
};

struct MIB_TCP6ROW_OWNER_PID {
  std::uint8_t ucLocalAddr[16];
  std::uint32_t dwLocalScopeId;
  std::uint32_t dwLocalPort;
  std::uint8_t ucRemoteAddr[16];
  std::uint32_t dwRemoteScopeId;
  std::uint32_t dwRemotePort;
  std::uint32_t dwState;
  std::uint32_t dwOwningPid;
};
struct MIB_TCP6TABLE_OWNER_PID {
  std::uint32_t dwNumEntries;
  MIB_TCP6ROW_OWNER_PID table[1];
};

// NO_ERROR, ERROR_INSUFFICIENT_BUFFER (size then holds what is needed) or
// ERROR_INVALID_PARAMETER. Class 4 leaves out listening sockets, class 5 not.
std::uint32_t GetExtendedTcpTable(void* table, std::uint32_t* size, bool order, std::uint32_t af,
                                  std::uint32_t table_class, std::uint32_t reserved);

// Where tcp and tcp6 are read from (tests point it at their own files).
void set_proc_net_dir(const std::filesystem::path& dir);

}  // namespace winsys
