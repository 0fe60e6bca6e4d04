#pragma once
// HDB saves into memory, unsigned: for targets and seeds that need the
// writer's bytes without a signing key.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "hdb_files.h"
#include "hdb_format.h"
#include "vorn/text.h"

namespace vorn::fuzz {

class MemoryFiles : public CHdbFileSeam {
 public:
  std::unique_ptr<std::ostream> open_new(const std::wstring&) override {
    // The writer seeks past the header before it writes the records.
    return std::make_unique<std::stringstream>(std::string(vorn::hdb::HDB_HEADER_SIZE, '\0'),
                                               std::ios::in | std::ios::out);
  }
  void finish(std::unique_ptr<std::ostream> out, const std::wstring&) override {
    bytes = static_cast<std::stringstream&>(*out).str();
  }
  // The save looks for a signature file beside the file it signed.
  void sign(const std::wstring& path) override { std::ofstream(vorn::to_fs_path(path + L".p7s")); }
  bool remove(const std::wstring&) override { return true; }
  bool move(const std::wstring&, const std::wstring&) override { return true; }
  std::string bytes;
};

}  // namespace vorn::fuzz
