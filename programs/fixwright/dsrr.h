#pragma once
// The shape of a directory tree in a record file (dsrr_format.md), and its
// rebuilding: directories made, files made to exist with their recorded size.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "vorn/global_cls.h"

namespace vorn::fixwright {

class CDSRR {
 public:
  explicit CDSRR(const CGlobalClsPtr& registry);
  ~CDSRR();
  void record(const std::filesystem::path& root, const std::filesystem::path& record_file,
              bool follow_directory_links);
  // largest: restored sizes are taken modulo it (all ones: no limit; 0 is
  // refused). An existing file of another size is resized only with overwrite.
  void restore(const std::filesystem::path& destination, const std::filesystem::path& record_file,
               std::uint64_t largest, bool overwrite);

 private:
  std::shared_ptr<CUtility> utility_;
};

}  // namespace vorn::fixwright
