#pragma once
// Removes the UTF-8 byte-order mark from text files, one file or a tree; the
// previous content stays beside each converted file with ".bak" appended.
// The walk holds each directory open and goes on from it by name alone: a
// directory swapped for a link meanwhile leads nowhere, and only regular
// files are opened (without waiting, so that a FIFO cannot hold the run).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorn/global_cls.h"

namespace vorn::fixwright {

class CUTF8NoBOM : public std::enable_shared_from_this<CUTF8NoBOM> {
 public:
  static std::shared_ptr<CUTF8NoBOM> make(const CGlobalClsPtr& registry);
  explicit CUTF8NoBOM(const CGlobalClsPtr& registry);
  void convert(const std::filesystem::path& path, bool follow_directory_links);
  void convert_file(const std::wstring& path);

 private:
  // The tree below the open directory dir (shown as path); directory links
  // are entered only when follow.
  void walk(int dir, const std::filesystem::path& path, bool follow, unsigned depth, std::vector<std::string>& errors);
  // The entry name of the open directory dir, when it is a regular file with a mark.
  void convert_at(int dir, const std::string& name, const std::filesystem::path& shown);

  std::shared_ptr<CUtility> utility_;
  std::set<std::string> extensions_;
  std::uint64_t converted_ = 0;
};

}  // namespace vorn::fixwright
