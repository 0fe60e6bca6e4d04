#pragma once
// Peers named in a setting: each entry the common name of a peer's checked
// certificate, or "sha256:" and its fingerprint (hex, any case), entries
// separated by ',', ';' or blanks.
#include <string>

#include "vorn/net.h"
#include "vorn/utility.h"

namespace vorn {

inline bool peer_listed(const std::string& list, CNetLink& link, CUtility& utility) {
  const std::string name = link.net_link_peer_name();
  const std::string fingerprint = link.net_link_peer_fingerprint();
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find_first_of(",; \t\r\n", at);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (entry.rfind("sha256:", 0) == 0) {
      if (!fingerprint.empty() && utility.util_iequals(entry.substr(7), fingerprint)) return true;
    } else if (!name.empty() && entry == name) {
      return true;
    }
  }
  return false;
}

}  // namespace vorn
