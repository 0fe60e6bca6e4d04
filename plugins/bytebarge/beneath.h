#pragma once
// File operations on a peer's relative path, confined beneath a local
// directory: the text is refused when it is empty, absolute or rooted, has a
// drive or UNC prefix, a NUL or a ".." element; every component is resolved
// beneath the directory without following a link out of it.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/unique_fd.h"

namespace vorn::bytebarge {

class BeneathDir {
 public:
  // Throws when the directory cannot be opened.
  explicit BeneathDir(const std::string& base);

  // The parent directory of rel, opened beneath the base (missing
  // directories made when create_parents); leaf receives the last element.
  UniqueFd open_parent(const std::string& rel, bool create_parents, std::string& leaf) const;
  // The object itself, opened beneath the base; flags as for openat.
  UniqueFd open_file(const std::string& rel, int flags, bool create_parents, unsigned mode = 0644) const;

  void create_dirs(const std::string& rel) const;
  // Fails when the target exists or the source does not.
  void rename(const std::string& from, const std::string& to) const;
  // A link is removed itself; a directory with everything in it.
  void remove(const std::string& rel) const;
  void write_empty_file(const std::string& rel) const;
  // 100 ns ticks since 1601, the unit of the platform's records.
  void set_modify_time(const std::string& rel, std::uint64_t ticks) const;
  void set_mode(const std::string& rel, std::uint32_t mode) const;
  // Kind of the object, without following a final link: 0 none, 1 file,
  // 2 directory, 3 other; size of a file.
  int stat(const std::string& rel, std::uint64_t& size) const;
  // Moves from onto to (both beneath), replacing to; directories to needs are made.
  void replace(const std::string& from, const std::string& to) const;

 private:
  // Shared by copies: a copy opens nothing.
  std::shared_ptr<const UniqueFd> fd_;
  std::string base_;
};

}  // namespace vorn::bytebarge
