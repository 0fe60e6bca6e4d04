#pragma once
// The registry of the tests (staged utility, cfg and crypto plug-ins), for
// targets whose parsers reach the file system through them.
#include <filesystem>
#include <string>

#include "fakes/support_registry.h"
#include "vorn/text.h"

namespace vorn::fuzz {

inline vorn::testing::SupportRegistry& registry() {
  return vorn::testing::support_registry();
}

inline CBufPtr buf_of(const std::uint8_t* data, std::size_t size) {
  return registry().registry->get_utility()->util_copy_buf(data, size);
}

// The text the PKCS#7 target checks signatures against.
inline constexpr const char* kSignedText = "vorn fuzz: signed bytes \xE7\xAB\x99\xE7\x82\xB9\n";

// The monitored root the targets join record paths to.
inline const std::wstring& root() {
  static const std::wstring dir = [] {
    const auto p = registry().dir.path() / "site";
    std::filesystem::create_directories(p / "sub");
    return vorn::from_fs_path(p);
  }();
  return dir;
}

// True when path names root or something below it.
inline bool under_root(const std::wstring& path) {
  const auto base = vorn::to_fs_path(root()).lexically_normal();
  const auto p = vorn::to_fs_path(path).lexically_normal();
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end() && !b->empty(); ++b, ++q)
    if (q == p.end() || *q != *b) return false;
  for (; q != p.end(); ++q)
    if (*q == "..") return false;
  return true;
}

}  // namespace vorn::fuzz
