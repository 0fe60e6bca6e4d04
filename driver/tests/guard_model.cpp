/*
 * Decides the outcome of process and thread handle requests, listens, mount point deletions and
 * packets, from the switches, tables and client state that core_ holds and the exemptions that
 * guards_ knows. Process handles, listens and mount point deletions can be put to user mode, and
 * there only PORT_VERDICT_DENY restricts the request. Thread handles and packets are settled
 * without asking. The packet side has two independent parts: net_decision gives pass or block
 * through net_rule_matches, while the redirect lookups swap ports through address_matches once
 * redirect_ready holds.
 */
#include "guard_model.h"

#include <cstring>
#include <future>
#include <memory>

namespace vorn::drv {

std::uint32_t CGuardModel::process_handle(std::uint64_t opener, std::uint64_t target, std::uint32_t desired,
                                          bool kernel) {
  if (guards_.exempt(opener, true) || !core_.switches().process_guard || kernel) return desired;
  // Zero means that the target belongs to no client; any other value is the client that gets the
  // question.
  const int owner = core_.is_client_process(target);
  if (!owner || !(desired & kProcessRightsGuarded)) return desired;
  if (!core_.client_present(owner)) return desired;
  EventMessage m;
  m.header.event_code = DRV_EVT_PROCESS_HANDLE;
  m.header.process_id = opener;
  if (core_.ask_user_mode(owner, m).verdict != PORT_VERDICT_DENY) return desired;
  // The open is not refused: the caller keeps the requested rights outside the guarded mask.
  return desired & ~kProcessRightsGuarded;
}

std::uint32_t CGuardModel::thread_handle(std::uint64_t opener, std::uint64_t owner_pid, std::uint32_t desired,
                                         bool kernel) {
  if (guards_.exempt(opener, true) || !core_.switches().thread_guard || kernel) return desired;
  const int owner = core_.is_client_process(owner_pid);
  // Unlike process_handle, this does not depend on the owner being present.
  if (!owner || !(desired & kThreadRightsGuarded)) return desired;
  // Not asked: the guarded rights are always taken off.
  return desired & ~kThreadRightsGuarded;
}

bool CGuardModel::listen(std::uint64_t pid, bool ipv6, std::uint16_t port,
                         const std::array<std::uint8_t, 16>& address) {
  // Owned by the answer alone: a report the guards drop unanswered breaks the
  // promise, and the listen then passes.
  auto verdict = std::make_shared<std::promise<std::uint32_t>>();
  // The future must be taken before the lambda below moves the pointer away.
  std::future<std::uint32_t> answered = verdict->get_future();
  if (!guards_.report_listen(pid, ipv6, port, address,
                             [verdict = std::move(verdict)](std::uint32_t v) { verdict->set_value(v); }))
    return true;
  try {
    // Blocks until the callback sets a verdict or is destroyed without having run; the latter
    // arrives as future_error.
    return answered.get() != PORT_VERDICT_DENY;
  } catch (const std::future_error&) {
    return true;
  }
}

NTSTATUS CGuardModel::mount_manager_control(std::uint64_t pid, std::uint32_t code, const Bytes& input) {
  constexpr std::uint32_t kDeletePoints = 0x6DC004, kDeletePointsDbOnly = 0x6DC00C;
  if ((code != kDeletePoints && code != kDeletePointsDbOnly) || guards_.exempt(pid, false))
    return STATUS_SUCCESS;
  // Covers the header reads below, which touch the first six bytes.
  if (input.size() < 24) return STATUS_SUCCESS;
  const std::uint32_t offset = rd32(input.data());
  const std::uint16_t length = rd16(input.data() + 4);
  // The sum is widened to 64 bits so that a huge offset cannot wrap past the bounds check. A
  // length of 28 bytes is 14 UTF-16 units: 12 of prefix, the drive character and a colon. With
  // offset 24 the input must hold at least 52 bytes.
  if (std::uint64_t{offset} + length > input.size() || length != 28) return STATUS_SUCCESS;
  std::u16string link;
  for (std::size_t i = 0; i < 14; ++i)
    link.push_back(static_cast<char16_t>(rd16(input.data() + offset + 2 * i)));
  const char16_t drive = link[12];
  // The drive character must be upper case or 0x00FF, while the prefix below is compared without
  // regard to case.
  if (!((drive >= u'A' && drive <= u'Z') || drive == 0x00FF) || link[13] != u':') return STATUS_SUCCESS;
  if (ascii_lower(link.substr(0, 12)) != u"\\dosdevices\\") return STATUS_SUCCESS;
  EventMessage m;
  m.header.event_code = DRV_EVT_MOUNT_POINT_DELETE;
  m.header.process_id = pid;
  m.name1 = link;
  return core_.ask_user_mode(1, m).verdict == PORT_VERDICT_DENY ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

// Each field has a wildcard: 0xFF for version, direction and protocol, 0 for ports, all bits set
// for addresses. Ports count only for TCP and UDP packets, and addresses only when the rule itself
// names version 0 or 1.
bool net_rule_matches(const NetRule& r, const PacketRecord& p, std::uint8_t action) {
  if (r.action != action) return false;
  if (r.ip_version != 0xFF && r.ip_version != p.ip_version) return false;
  if (r.direction != 0xFF && r.direction != p.direction) return false;
  if (r.protocol != 0xFF && r.protocol != p.protocol) return false;
  if (p.protocol == 6 || p.protocol == 17) {
    if (r.local_port != 0 && r.local_port != p.local_port) return false;
    if (r.remote_port != 0 && r.remote_port != p.remote_port) return false;
  }
  std::array<std::uint8_t, 16> any;
  any.fill(0xFF);
  if (r.ip_version == 1) {
    if (r.local_ipv6 != any && r.local_ipv6 != p.local_ipv6) return false;
    if (r.remote_ipv6 != any && r.remote_ipv6 != p.remote_ipv6) return false;
  } else if (r.ip_version == 0) {
    if (r.local_ipv4 != 0xFFFFFFFF && r.local_ipv4 != p.local_ipv4) return false;
    if (r.remote_ipv4 != 0xFFFFFFFF && r.remote_ipv4 != p.remote_ipv4) return false;
  }
  return true;
}

NetVerdict CGuardModel::net_decision(const PacketRecord& p) const {
  const std::uint32_t mode = core_.switches().net_rule_mode;
  if (mode == 1) return NetVerdict::Pass;
  if (mode == 3) {
    static const std::uint8_t loop4[4] = {127, 0, 0, 1};
    std::array<std::uint8_t, 16> loop6{};
    loop6[15] = 1;
    const bool loopback =
        p.ip_version == 1 ? p.remote_ipv6 == loop6 : std::memcmp(&p.remote_ipv4, loop4, 4) == 0;
    return loopback ? NetVerdict::Pass : NetVerdict::Block;
  }
  if (mode != 2 && mode != 4) return NetVerdict::Pass;
  // Modes 1 and 3 have already returned, so unloading does not affect them.
  if (core_.unloading()) return NetVerdict::Block;
  auto any_match = [&](int list, std::uint8_t action) {
    auto rules = core_.active_net_rules(list);
    if (!rules) return false;
    for (const NetRule& r : *rules)
      if (net_rule_matches(r, p, action)) return true;
    return false;
  };
  // Order sets precedence: a block in list 1 beats a pass in list 2, and both beat list 3. In list
  // 3 a pass rule beats a block rule in mode 4. A packet that matches nothing passes in mode 4 and
  // is blocked in mode 2.
  if (any_match(1, 1)) return NetVerdict::Block;
  if (any_match(2, 0)) return NetVerdict::Pass;
  if (mode == 4) {
    if (any_match(3, 0)) return NetVerdict::Pass;
    return any_match(3, 1) ? NetVerdict::Block : NetVerdict::Pass;
  }
  return any_match(3, 0) ? NetVerdict::Pass : NetVerdict::Block;
}

bool CGuardModel::redirect_ready() const {
  auto table = core_.port_redirects();
  return !core_.unloading() && table && !table->empty() && core_.any_client_present();
}

namespace {
bool address_matches(const PortRedirectEntry& e, const PacketRecord& p) {
  if (e.any_remote) return true;
  // Families must agree before the bytes are compared, as an IPv4 entry uses just the first four
  // bytes of remote.
  if ((e.ipv6 != 0) != (p.ip_version == 1)) return false;
  if (e.ipv6) return std::memcmp(e.remote.data(), p.remote_ipv6.data(), 16) == 0;
  return std::memcmp(e.remote.data(), &p.remote_ipv4, 4) == 0;
}
}  // namespace

// The first matching entry wins. With public port 8080 and private port 80, a packet for local
// port 8080 yields 80, and redirect_outbound turns 80 back into 8080 for the reply.
std::optional<std::uint16_t> CGuardModel::redirect_inbound(const PacketRecord& p) const {
  if (!redirect_ready() || p.protocol != 6) return std::nullopt;
  for (const auto& e : *core_.port_redirects())
    if (e.public_port == p.local_port && address_matches(e, p)) return e.private_port;
  return std::nullopt;
}

std::optional<std::uint16_t> CGuardModel::redirect_outbound(const PacketRecord& p) const {
  if (!redirect_ready() || p.protocol != 6) return std::nullopt;
  for (const auto& e : *core_.port_redirects())
    if (e.private_port == p.local_port && address_matches(e, p)) return e.public_port;
  return std::nullopt;
}

}  // namespace vorn::drv
