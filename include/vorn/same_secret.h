#pragma once
// Whether two secrets (passwords, their digests, login answers) are equal, in
// a time that does not tell where they differ; their sizes are not secret.
#include <cstddef>
#include <string_view>

namespace vorn {

inline bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

}  // namespace vorn
