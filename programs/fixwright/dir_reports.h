#pragma once
// Reports on a directory tree that change nothing: the largest files and
// the extensions in use, the symbolic links below a path, and the object of
// the directory comparison.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "vorn/global_cls.h"

namespace vorn::fixwright {

class CShowTopSizeAndExts {
 public:
  struct Entry {
    std::filesystem::path path;
    std::uint64_t size;
  };

  CShowTopSizeAndExts();
  // Fills the lists that are set; prints the number of files collected.
  void show(const std::filesystem::path& source, std::uint64_t top,
            const std::shared_ptr<std::vector<std::filesystem::path>>& extensions,
            const std::shared_ptr<std::vector<Entry>>& largest, bool follow_directory_links);
  void collect(const std::filesystem::path& source, bool follow_directory_links);

 private:
  std::shared_ptr<std::vector<Entry>> files_;
  std::shared_ptr<std::map<std::filesystem::path, bool>> extensions_;
};

class CFindAllSymlink {
 public:
  explicit CFindAllSymlink(const CGlobalClsPtr& registry);
  ~CFindAllSymlink();
  void find(const std::filesystem::path& path);
  void print_found(const std::wstring& object, bool junction);

 private:
  std::shared_ptr<CUtility> utility_;
  std::uint64_t found_ = 0;
};

// The comparison of two directories takes its inputs and does nothing yet.
class CDirCompare {
 public:
  explicit CDirCompare(const CGlobalClsPtr& registry);

 private:
  std::shared_ptr<CUtility> utility_;
};

}  // namespace vorn::fixwright
