#pragma once
// The port-defender policies as the driver's listen rules (command 29): what
// of each policy the kernel can check itself (port, address, process id,
// effective uids, the program file) decides a listen before it happens; a
// listen that depends on more (time of day, session, path patterns, a list
// too long for the kernel's rule) is left to the judgement of this host, which
// hears of it after.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/port_codec.h"
#include "vorn/net_mon_plc.h"

namespace vorn::kernbridge {

struct ListenRuleLookups {
  // The uids a policy's user name names as the judgement compares names: the
  // user of that name (also in lower case), or the number itself for a uid
  // without a name.
  std::function<std::vector<std::uint32_t>(const std::string& name)> uids_of;
  // The program file at path as the kernel numbers it (device major << 20 |
  // minor, inode); nullopt when there is none.
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(const std::wstring& path)> program_of;
};
// The lookups of this machine: the user database and the mount table.
ListenRuleLookups system_lookups();

// One rule per policy, in their order (a rule that cannot say what its policy
// says leaves the listens it could concern to the judgement); past the
// driver's 64 rules, the last one leaves every listen to it.
std::vector<drv::ListenRule> listen_rules_of(const std::vector<std::shared_ptr<CNetMonPlc>>& policies,
                                             const ListenRuleLookups& lookups);

}  // namespace vorn::kernbridge
