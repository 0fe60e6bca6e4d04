#pragma once
// The driver's guards that the original platform's kernel calls and that no
// product path reaches on Linux: handles opened to the product's processes
// and threads, listens held until the clients answer, drive-letter links deleted through the mount point
// manager, and the net rules and port redirection applied to each packet. Here the daemon's mount guard and
// its nftables table carry those jobs. The tests keep these as the model of what the driver decides, so that
// the switches, rule lists and redirections the clients send stay checked against it.
#include <array>
#include <cstdint>
#include <optional>

#include "driver/filter_driver.h"

namespace vorn::drv {

constexpr std::uint32_t kProcessRightsGuarded = 0x520C2BEF;
constexpr std::uint32_t kThreadRightsGuarded = 0x520C17B3;

// The net record of a packet (the net rule layout).
using PacketRecord = NetRule;

enum class NetVerdict { Pass, Block };

// Does the rule match the packet for the asked action?
bool net_rule_matches(const NetRule& r, const PacketRecord& p, std::uint8_t action);

class CGuardModel {
 public:
  explicit CGuardModel(CFilterDriver& driver) : core_(driver.core()), guards_(driver.guards()) {}

  // A handle to a process or thread is being made or duplicated: the access
  // the handle gets. target / owner_pid: the process the object is (or belongs to).
  std::uint32_t process_handle(std::uint64_t opener, std::uint64_t target, std::uint32_t desired,
                               bool kernel);
  std::uint32_t thread_handle(std::uint64_t opener, std::uint64_t owner_pid, std::uint32_t desired,
                              bool kernel);

  // A listen as the original platform's classify callout holds it: asked of
  // client 2 (else 1) through the guards' worker, held until the answer;
  // false = blocked.
  bool listen(std::uint64_t pid, bool ipv6, std::uint16_t port, const std::array<std::uint8_t, 16>& address);

  // A device control to the mount point manager with its input buffer.
  NTSTATUS mount_manager_control(std::uint64_t pid, std::uint32_t code, const Bytes& input);

  NetVerdict net_decision(const PacketRecord& p) const;
  // Port redirection: the new destination port of an inbound TCP packet to a
  // public port, and the new source port of an outbound one from a private
  // port; nullopt when the packet is left alone.
  std::optional<std::uint16_t> redirect_inbound(const PacketRecord& p) const;
  std::optional<std::uint16_t> redirect_outbound(const PacketRecord& p) const;

 private:
  bool redirect_ready() const;

  CDriverCore& core_;
  CGuards& guards_;
};

}  // namespace vorn::drv
