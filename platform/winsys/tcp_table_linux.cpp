#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "vorn/proc_file.h"
#include "winsys/base.h"
#include "winsys/tcp_table.h"

namespace fs = std::filesystem;

namespace winsys {

namespace {

std::mutex g_tcp_table_mutex;
fs::path& proc_net() {
  static auto* dir = new fs::path("/proc/net");
  return *dir;
}

// The kernel's state numbers (1..11) to the table's (1..12).
std::uint32_t mib_state(unsigned linux_state) {
  static const std::uint32_t kMap[] = {0, 5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9};
  return linux_state < std::size(kMap) ? kMap[linux_state] : 0;
}

std::uint32_t net_port(unsigned host_port) {
  auto p = static_cast<std::uint16_t>(host_port);
  return static_cast<std::uint32_t>(static_cast<std::uint16_t>((p >> 8) | (p << 8)));
}

// "0100007F:0016" is the address as the kernel stores it (network order in
// memory, printed as host words) and the port in host order.
bool parse_endpoint(const std::string& text, std::uint8_t* addr, std::size_t addr_len, std::uint32_t& port) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon != addr_len * 2) return false;
  for (std::size_t w = 0; w < addr_len / 4; ++w) {
    std::uint32_t word = static_cast<std::uint32_t>(std::stoul(text.substr(w * 8, 8), nullptr, 16));
    std::memcpy(addr + w * 4, &word, 4);
  }
  port = net_port(static_cast<unsigned>(std::stoul(text.substr(colon + 1), nullptr, 16)));
  return true;
}

struct Row {
  std::uint8_t local[16] = {};
  std::uint8_t remote[16] = {};
  std::uint32_t local_port = 0;
  std::uint32_t remote_port = 0;
  std::uint32_t state = 0;
};

std::vector<Row> read_rows(bool v6, bool with_listeners) {
  fs::path dir;
  {
    std::lock_guard<std::mutex> lock(g_tcp_table_mutex);
    dir = proc_net();
  }
  std::istringstream in(vorn::proc_text((dir / (v6 ? "tcp6" : "tcp")).c_str()));
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // heading
  std::size_t len = v6 ? 16 : 4;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    if (!(fields >> slot >> local >> remote >> st)) continue;
    Row r;
    try {
      if (!parse_endpoint(local, r.local, len, r.local_port) ||
          !parse_endpoint(remote, r.remote, len, r.remote_port))
        continue;
      r.state = mib_state(static_cast<unsigned>(std::stoul(st, nullptr, 16)));
    } catch (...) {
      continue;
    }
    if (!with_listeners && r.state == MIB_TCP_STATE_LISTEN) continue;
    rows.push_back(r);
  }
  return rows;
}

}  // namespace

void set_proc_net_dir(const fs::path& dir) {
  std::lock_guard<std::mutex> lock(g_tcp_table_mutex);
  proc_net() = dir;
}

std::uint32_t GetExtendedTcpTable(void* table, std::uint32_t* size, bool, std::uint32_t af,
                                  std::uint32_t table_class, std::uint32_t) {
  if (!size || (af != TCP_AF_INET && af != TCP_AF_INET6) ||
      (table_class != TCP_TABLE_OWNER_PID_CONNECTIONS && table_class != TCP_TABLE_OWNER_PID_ALL))
    return ERROR_INVALID_PARAMETER;
  bool v6 = af == TCP_AF_INET6;
  auto rows = read_rows(v6, table_class == TCP_TABLE_OWNER_PID_ALL);
  std::size_t row_size = v6 ? sizeof(MIB_TCP6ROW_OWNER_PID) : sizeof(MIB_TCPROW_OWNER_PID);
  std::size_t header =
      v6 ? offsetof(MIB_TCP6TABLE_OWNER_PID, table) : offsetof(MIB_TCPTABLE_OWNER_PID, table);
  std::size_t needed = header + rows.size() * row_size;
  if (!table || *size < needed) {
    *size = static_cast<std::uint32_t>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* base = static_cast<std::uint8_t*>(table);
  auto count = static_cast<std::uint32_t>(rows.size());
  std::memcpy(base, &count, 4);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (v6) {
      MIB_TCP6ROW_OWNER_PID out{};
      std::memcpy(out.ucLocalAddr, r.local, 16);
      std::memcpy(out.ucRemoteAddr, r.remote, 16);
      out.dwLocalPort = r.local_port;
      out.dwRemotePort = r.remote_port;
      out.dwState = r.state;
      std::memcpy(base + header + i * row_size, &out, row_size);
    } else {
      MIB_TCPROW_OWNER_PID out{};
      std::memcpy(&out.dwLocalAddr, r.local, 4);
      std::memcpy(&out.dwRemoteAddr, r.remote, 4);
      out.dwLocalPort = r.local_port;
      out.dwRemotePort = r.remote_port;
      out.dwState = r.state;
      std::memcpy(base + header + i * row_size, &out, row_size);
    }
  }
  *size = static_cast<std::uint32_t>(needed);
  return NO_ERROR;
}

}  // namespace winsys
