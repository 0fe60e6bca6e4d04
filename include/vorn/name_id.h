#pragma once
// A policy's name id: the first 8 bytes of the SHA-256 of its name, big-endian.
// Hosts pair an A policy with a B policy by it (a B policy's match_a entries).
#include <cstdint>
#include <string>

namespace vorn {

std::uint64_t policy_name_id(const std::string& name);

// The match_a entry that pairs a B policy with the A policy of this name: "<id in hex>|<name>".
std::string match_a_entry(const std::string& name);

}  // namespace vorn
