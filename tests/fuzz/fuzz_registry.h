#pragma once
// The registry of the tests (staged utility, cfg and crypto plug-ins), for
// targets whose parsers reach the file system through them.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "fakes/support_registry.h"
#include "fakes/test_pki.h"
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

// The CA (ca.pem) and the signer (cert.pem, key.pem) the PKCS#7 target
// trusts: the seed maker makes them afresh and signs its seeds with them; a
// target run without the seed maker makes them itself.
inline std::filesystem::path fuzz_pki() {
  namespace fs = std::filesystem;
  const fs::path dir = VORN_FUZZ_PKI_DIR;
  if (fs::exists(dir / "key.pem")) return dir;
  vorn::testing::TestPki pki;
  const auto ca = pki.make_ca("Fuzz CA");
  const auto signer = pki.make_cert(ca, "fuzz signer");
  // Made beside it and renamed into place: a reader finds all three or none.
  const fs::path made = dir.string() + ".new-" + std::to_string(::getpid());
  fs::remove_all(made);
  fs::create_directories(made);
  fs::copy_file(ca.cert, made / "ca.pem");
  fs::copy_file(signer.cert, made / "cert.pem");
  fs::copy_file(signer.key, made / "key.pem");
  std::error_code ec;
  fs::rename(made, dir, ec);
  if (ec) fs::remove_all(made);  // another run was first
  return dir;
}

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
