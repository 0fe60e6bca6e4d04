// Packages of the update: any bytes as a gzip stream of one file, unpacked
// with a bound. What unpacks stays within the bound and packs and unpacks to
// the same bytes; what does not leaves no file behind.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "vorn/compress.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLimit = 1 << 20;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Setup {
  Setup() {
    vorn::fuzz::registry().registry->load_plugin("compress");
    compress = vorn::fuzz::registry().registry->get_compress();
    dir = vorn::fuzz::registry().dir.path() / "packages";
    fs::create_directories(dir);
  }
  std::shared_ptr<CCompress> compress;
  fs::path dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup s;
  const fs::path out = s.dir / "file";
  std::istringstream package(std::string(reinterpret_cast<const char*>(data), size));
  bool unpacked = true;
  try {
    s.compress->compress_unpack_stream(package, vorn::from_fs_path(out), kLimit);
  } catch (const std::exception&) {
    unpacked = false;
  }
  std::error_code ec;
  if (!unpacked) {
    FUZZ_CHECK(!fs::exists(out, ec));
    return 0;
  }
  FUZZ_CHECK(fs::file_size(out) <= kLimit);
  const fs::path repacked = s.dir / "file.bin", back = s.dir / "back";
  s.compress->compress_pack_file(vorn::from_fs_path(out), vorn::from_fs_path(repacked));
  s.compress->compress_unpack_file(vorn::from_fs_path(repacked), vorn::from_fs_path(back), 0);
  FUZZ_CHECK(read(back) == read(out));
  fs::remove(out, ec);
  return 0;
}
