#pragma once
// The real crypto plug-in in a throw-away program directory, with a test CA,
// a signer under it (key behind a pass phrase), a signer under an intermediate
// CA of it, and a second CA with its own signer, all made by the openssl
// command line.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/program_dir.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace vorn::testing {

class CryptoEnv {
 public:
  // Made once per process: a plug-in publishes one instance per process.
  static CryptoEnv& get();

  std::filesystem::path sign_dir() const { return dir_ / "cfg" / "hdb_sign"; }
  std::wstring file(const std::string& name) const { return vorn::from_fs_path(sign_dir() / name); }
  std::filesystem::path temp() const { return dir_.path(); }
  static constexpr const char* kPass = "s3cret pass";

  std::shared_ptr<CGlobalClsImp> registry;
  std::shared_ptr<CCrypto> crypto;
  std::shared_ptr<CCfg> cfg;

 private:
  CryptoEnv();
  TempProgramDir dir_;
};

// Runs the openssl command line in dir; throws with its output on failure.
std::string openssl(const std::vector<std::string>& args, const std::filesystem::path& dir);

std::vector<std::uint8_t> pseudo_random_bytes(std::size_t n, std::uint32_t seed);
void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p);

}  // namespace vorn::testing
