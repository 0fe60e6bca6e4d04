#pragma once
// Whether paths name directories now, as stat() would answer with links
// followed, for the many paths of one change read. Asking stat for each path
// costs a system call apiece; a directory that holds many of the paths is
// read once instead, its entries' types answering for all of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform {

class PathKinds {
 public:
  enum Kind : std::uint8_t { kAsk, kDirectory, kNotDirectory };

  // Forgets the paths added so far.
  void clear();
  // Adds a path (the bytes stat would be given); returns its number.
  std::size_t add(std::string_view path);
  // Reads each directory that holds enough of the added paths to be worth it.
  void resolve();
  // kAsk when the answer must come from stat: the directory was not read,
  // the entry is a link, or its type is not known without a stat.
  Kind kind(std::size_t i) const { return kinds_[i]; }

  // Directories read by resolve since this object was made.
  std::size_t directories_read() const { return directories_read_; }

 private:
  struct Entry {
    std::uint32_t offset;  // of the path in paths_
    std::uint32_t leaf;    // where its last component starts
    std::uint32_t length;
    std::uint32_t next_named;  // next added path with the same leaf in one directory, or kNone
  };

  std::string_view path_of(const Entry& e) const { return {paths_.data() + e.offset, e.length}; }
  std::string_view parent_of(const Entry& e) const;
  std::string_view leaf_of(const Entry& e) const {
    return {paths_.data() + e.leaf, e.length - (e.leaf - e.offset)};
  }
  void read_directory(std::string_view parent, const std::vector<std::uint32_t>& members);

  std::string paths_;
  std::vector<Entry> entries_;
  std::vector<Kind> kinds_;
  std::vector<char> listing_;
  std::vector<std::uint32_t> table_;  // names looked for in a listing
  std::size_t directories_read_ = 0;
};

}  // namespace vorn::platform
