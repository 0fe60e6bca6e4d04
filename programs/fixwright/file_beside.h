#pragma once
// A file written beside its target under a temporary name and renamed over
// the target only once it is whole; a failure leaves the target as it was and
// the temporary file gone.
#include <filesystem>

#include "vorn/unique_fd.h"

namespace vorn::fixwright {

class FileBeside {
 public:
  // Creates "<target>.tmp-XXXXXX", readable by its owner alone; throws when it cannot.
  explicit FileBeside(const std::filesystem::path& target);
  ~FileBeside();
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  void write(const void* data, std::size_t size);
  // Syncs, closes and renames over the target; throws when any step fails.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  vorn::UniqueFd fd_{-1};
  bool committed_ = false;
};

}  // namespace vorn::fixwright
