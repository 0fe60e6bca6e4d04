#include "net_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "thread_guard.h"

namespace vorn::shield {

using drv::NetRule;
using drv::PortRedirectEntry;

namespace {

constexpr std::uint8_t kAny8 = 0xFF;
constexpr std::uint32_t kAnyV4 = 0xFFFFFFFF;

std::string v4_text(std::uint32_t network_order) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &network_order, buf, sizeof buf);
  return buf;
}

std::string v6_text(const std::uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, bytes, buf, sizeof buf);
  return buf;
}

std::uint32_t first_word(const std::array<std::uint8_t, 16>& a) {
  std::uint32_t w;
  std::memcpy(&w, a.data(), 4);
  return w;
}

bool any_v6(const std::array<std::uint8_t, 16>& a) {
  for (auto b : a)
    if (b != 0xFF) return false;
  return true;
}

// The lines that match what rule r matches on one direction's packets, each
// ending in the verdict; none when it matches nothing there. A packet's local
// side is the destination of what comes in and the source of what goes out.
std::vector<std::string> rule_lines(const NetRule& r, bool outbound, const std::string& verdict) {
  if (r.direction != kAny8 && r.direction != (outbound ? 1 : 0)) return {};
  if (r.ip_version != kAny8 && r.ip_version > 1) return {};
  std::string match;
  auto add = [&](const std::string& part) { match += part + " "; };
  if (r.ip_version == 0) add("meta nfproto ipv4");
  if (r.ip_version == 1) add("meta nfproto ipv6");
  if (r.ip_version == 0) {
    if (r.local_ipv4 != kAnyV4)
      add(std::string(outbound ? "ip saddr " : "ip daddr ") + v4_text(r.local_ipv4));
    if (r.remote_ipv4 != kAnyV4)
      add(std::string(outbound ? "ip daddr " : "ip saddr ") + v4_text(r.remote_ipv4));
  } else if (r.ip_version == 1) {
    if (!any_v6(r.local_ipv6))
      add(std::string(outbound ? "ip6 saddr " : "ip6 daddr ") + v6_text(r.local_ipv6.data()));
    if (!any_v6(r.remote_ipv6))
      add(std::string(outbound ? "ip6 daddr " : "ip6 saddr ") + v6_text(r.remote_ipv6.data()));
  }
  if (r.protocol != kAny8) add("meta l4proto " + std::to_string(r.protocol));
  // Ports count only for TCP and UDP packets: a rule of any protocol that
  // names a port matches every other packet whatever its ports.
  std::string ports;
  if (r.local_port)
    ports += std::string(outbound ? "th sport " : "th dport ") + std::to_string(r.local_port) + " ";
  if (r.remote_port)
    ports += std::string(outbound ? "th dport " : "th sport ") + std::to_string(r.remote_port) + " ";
  const std::string tail = "counter " + verdict;
  if (ports.empty() || (r.protocol != kAny8 && r.protocol != 6 && r.protocol != 17)) return {match + tail};
  if (r.protocol != kAny8) return {match + ports + tail};
  return {match + "meta l4proto { tcp, udp } " + ports + tail,
          match + "meta l4proto != { tcp, udp } " + tail};
}

// One direction's filter chain body.
void filter_chain(std::ostringstream& out, const NetTableState& s, bool outbound) {
  auto lines = [&](int list, std::uint8_t action, const std::string& verdict) {
    for (const NetRule& r : s.lists[list - 1])
      if (r.action == action)
        for (const auto& line : rule_lines(r, outbound, verdict)) out << "    " << line << "\n";
  };
  // IPv6 neighbour discovery is what ARP is to IPv4: below the traffic the
  // rules are about, and without it no IPv6 packet they let through could go.
  out << "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
         "nd-redirect } accept\n";
  if (s.mode == 3) {
    // Loopback alone: the remote side is the source of what comes in.
    const char* side = outbound ? "daddr" : "saddr";
    out << "    ip " << side << " 127.0.0.1 counter accept\n";
    out << "    ip6 " << side << " ::1 counter accept\n";
    out << "    counter drop\n";
    return;
  }
  if (s.unloading) {
    out << "    counter drop\n";
    return;
  }
  // The order of precedence: a block rule of list 1, an allow rule of list 2,
  // an allow rule of list 3, then mode 2 blocks the rest and mode 4 what a
  // block rule of list 3 names.
  lines(1, 1, "drop");
  lines(2, 0, "accept");
  lines(3, 0, "accept");
  if (s.mode == 2) {
    out << "    counter drop\n";
  } else {
    lines(3, 1, "drop");
  }
}

void redirect_chain(std::ostringstream& out, const NetTableState& s) {
  // The first entry that fits decides: a translation ends the chain. Only the
  // port changes: the connection keeps the address it was made to (nft's
  // redirect would take the interface's first address, or 127.0.0.1).
  for (const PortRedirectEntry& e : s.redirects) {
    auto line = [&](bool ipv6, const std::string& match) {
      const char* family = ipv6 ? "ip6" : "ip";
      out << "    " << match << "tcp dport " << e.public_port << " counter dnat " << family << " to "
          << family << " daddr:" << e.private_port << "\n";
    };
    if (e.any_remote) {
      line(false, "meta nfproto ipv4 ");
      line(true, "meta nfproto ipv6 ");
    } else if (e.ipv6) {
      line(true, "ip6 saddr " + v6_text(e.remote.data()) + " ");
    } else {
      line(false, "ip saddr " + v4_text(first_word(e.remote)) + " ");
    }
  }
}

}  // namespace

std::string net_table_name(const std::filesystem::path& state_dir) {
  const std::string dir = state_dir.lexically_normal().string();
  if (dir == "/var/lib/vorn" || dir == "/var/lib/vorn/") return "vornshield";
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : dir) h = (h ^ c) * 16777619u;
  char digest[9];
  std::snprintf(digest, sizeof digest, "%08x", h);
  return std::string("vornshield_") + digest;
}

std::string remove_net_table(const std::string& table_name) {
  // Made first, so that the removal never fails for want of it.
  return "table inet " + table_name + " {}\ndelete table inet " + table_name + "\n";
}

std::string render_net_table(const NetTableState& s, const std::string& table_name) {
  const bool filter = s.mode == 2 || s.mode == 3 || s.mode == 4;
  const bool redirect = !s.redirects.empty() && !s.unloading;
  std::ostringstream out;
  out << remove_net_table(table_name);
  if (!filter && !redirect) return out.str();
  out << "table inet " << table_name << " {\n";
  if (filter) {
    out << "  chain inbound {\n    type filter hook input priority filter; policy accept;\n";
    filter_chain(out, s, false);
    out << "  }\n  chain outbound {\n    type filter hook output priority filter; policy accept;\n";
    filter_chain(out, s, true);
    out << "  }\n";
  }
  if (redirect) {
    // What arrives, and what this host sends itself; replies go back through
    // the connection's translation.
    out << "  chain redirect_in {\n    type nat hook prerouting priority dstnat; policy accept;\n";
    redirect_chain(out, s);
    out << "  }\n  chain redirect_out {\n    type nat hook output priority -100; policy accept;\n";
    redirect_chain(out, s);
    out << "  }\n";
  }
  out << "}\n";
  return out.str();
}

// ---- CNetTable ----

CNetTable::CNetTable(std::filesystem::path namespace_file) : namespace_file_(std::move(namespace_file)) {
  thread_ = std::thread([this] { run_guarded("net table's thread", [this] { thread_body(); }); });
}

CNetTable::~CNetTable() {
  {
    vorn::Lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

void CNetTable::thread_body() {
  if (!namespace_file_.empty()) {
    const int fd = ::open(namespace_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      const int error = errno;
      vorn::Lock lock(mutex_);
      join_error_ =
          "cannot join the network namespace " + namespace_file_.string() + ": " + std::strerror(error);
    }
    if (fd >= 0) ::close(fd);
  }
  for (;;) {
    std::function<void()> work;
    {
      vorn::Lock lock(mutex_);
      while (!stopping_ && work_.empty()) cv_.wait(mutex_);
      if (work_.empty()) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    work();
  }
}

std::string CNetTable::on_thread(std::function<std::string()> work) {
  auto task = std::make_shared<std::packaged_task<std::string()>>([this, work = std::move(work)] {
    {
      vorn::Lock lock(mutex_);
      if (!join_error_.empty()) throw std::runtime_error(join_error_);
    }
    return work();
  });
  auto result = task->get_future();
  {
    vorn::Lock lock(mutex_);
    work_.push_back([task] { (*task)(); });
    cv_.notify_all();
  }
  return result.get();
}

namespace {
struct NftContext {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  NftContext() {
    if (!ctx) throw std::runtime_error("libnftables: no context");
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
  }
  ~NftContext() { nft_ctx_free(ctx); }
  // nft's own message, on one line.
  std::string error() const {
    std::string e = nft_ctx_get_error_buffer(ctx) ? nft_ctx_get_error_buffer(ctx) : "";
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    return e.empty() ? "nft failed" : e;
  }
};
}  // namespace

void CNetTable::run(const std::string& script) {
  on_thread([&script] {
    NftContext nft;
    if (nft_run_cmd_from_buffer(nft.ctx, script.c_str()) != 0) throw std::runtime_error(nft.error());
    return std::string();
  });
}

std::string CNetTable::list(const std::string& table_name) {
  return on_thread([&table_name] {
    NftContext nft;
    if (nft_run_cmd_from_buffer(nft.ctx, ("list table inet " + table_name).c_str()) != 0)
      return std::string();
    const char* out = nft_ctx_get_output_buffer(nft.ctx);
    return std::string(out ? out : "");
  });
}

}  // namespace vorn::shield
