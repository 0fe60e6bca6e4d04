/*
 * Derives a 64-bit id from a name, using the first eight bytes of its SHA-256 digest, and formats
 * the "id|name" entry.
 */
#include "vorn/name_id.h"

#include <Poco/SHA2Engine.h>

#include <cstdio>
#include "vorn/byte_order.h"

namespace vorn {

std::uint64_t policy_name_id(const std::string& name) {
  Poco::SHA2Engine sha(Poco::SHA2Engine::SHA_256);
  sha.update(name);
  const auto& digest = sha.digest();
  return vorn::read_be(digest.data(), 8);
}

std::string match_a_entry(const std::string& name) {
  // Sixteen zero-padded hex digits and the closing NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(policy_name_id(name)));
  return std::string(hex) + "|" + name;
}

}  // namespace vorn
