#include "dirchange/path_kinds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <utility>

namespace vorn::platform {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// A path whose directory is being read and has not been seen in it yet.
constexpr auto kPending = static_cast<PathKinds::Kind>(0xFF);

// Fewer paths than this in one directory cost less asked one by one than
// the open, status, listing and close of a directory read.
constexpr std::size_t kFewestPaths = 8;
// A stat costs about as much as reading ten listing entries, and an entry
// takes at least 12 bytes of a directory's size: a directory larger than
// this per path it holds, beyond its first block, is cheaper to ask about
// path by path.
constexpr std::int64_t kDirBytesPerPath = 160;
constexpr std::int64_t kDirFirstBytes = 4096;
// For file systems whose directory size says nothing: a listing that runs
// past this many entries per path is given up, its paths asked one by one.
constexpr std::size_t kEntriesPerPath = 16;
constexpr std::size_t kListingBytes = 64 * 1024;

PathKinds::Kind kind_of_type(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return PathKinds::kDirectory;
    case DT_LNK:      // stat follows the link
    case DT_UNKNOWN:  // the file system does not say
      return PathKinds::kAsk;
    default:
      return PathKinds::kNotDirectory;
  }
}

}  // namespace

void PathKinds::clear() {
  paths_.clear();
  entries_.clear();
  kinds_.clear();
}

std::size_t PathKinds::add(std::string_view path) {
  Entry e{static_cast<std::uint32_t>(paths_.size()), kNone, static_cast<std::uint32_t>(path.size()), kNone};
  paths_.append(path);
  const std::size_t slash = path.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  // Only a plain last name under a named directory is looked for in a listing;
  // a NUL would end the path stat is given before its end.
  if (!leaf.empty() && leaf != "." && leaf != ".." && path.find('\0') == std::string_view::npos)
    e.leaf = e.offset + static_cast<std::uint32_t>(slash + 1);
  entries_.push_back(e);
  kinds_.push_back(kAsk);
  return entries_.size() - 1;
}

std::string_view PathKinds::parent_of(const Entry& e) const {
  const std::uint32_t slash = e.leaf - 1 - e.offset;
  // "/name" lies in the root.
  return {paths_.data() + e.offset, slash == 0 ? 1u : slash};
}

void PathKinds::resolve() {
  if (entries_.size() < kFewestPaths) return;
  std::unordered_map<std::string_view, std::uint32_t> group_ids;
  std::vector<std::uint32_t> group_of(entries_.size(), kNone);
  std::vector<std::uint32_t> sizes;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].leaf == kNone) continue;
    auto [it, fresh] =
        group_ids.try_emplace(parent_of(entries_[i]), static_cast<std::uint32_t>(sizes.size()));
    if (fresh) sizes.push_back(0);
    group_of[i] = it->second;
    ++sizes[it->second];
  }
  std::vector<std::vector<std::uint32_t>> members(sizes.size());
  for (std::size_t g = 0; g < sizes.size(); ++g)
    if (sizes[g] >= kFewestPaths) members[g].reserve(sizes[g]);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (group_of[i] != kNone && sizes[group_of[i]] >= kFewestPaths)
      members[group_of[i]].push_back(static_cast<std::uint32_t>(i));
  for (auto& m : members)
    if (!m.empty()) read_directory(parent_of(entries_[m.front()]), m);
}

void PathKinds::read_directory(std::string_view parent, const std::vector<std::uint32_t>& members) {
  const int fd = ::open(std::string(parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // No such directory: stat finds none of its paths. A refusal says nothing,
    // since stat needs only to search the directory, not to read it.
    if (errno == ENOENT || errno == ENOTDIR)
      for (std::uint32_t i : members) kinds_[i] = kNotDirectory;
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 ||
      st.st_size > kDirFirstBytes + static_cast<std::int64_t>(members.size()) * kDirBytesPerPath) {
    ::close(fd);
    return;
  }
  // An open-addressed table of the names looked for, kept between reads:
  // paths of one name are chained, so that one listing entry answers them all.
  std::size_t slots = 16;
  while (slots < 2 * members.size()) slots *= 2;
  table_.assign(slots, kNone);
  const std::size_t mask = slots - 1;
  const std::hash<std::string_view> hash;
  auto slot_of = [&](std::string_view name) {
    std::size_t at = hash(name) & mask;
    while (table_[at] != kNone && leaf_of(entries_[table_[at]]) != name) at = (at + 1) & mask;
    return at;
  };
  for (std::uint32_t i : members) {
    const std::size_t at = slot_of(leaf_of(entries_[i]));
    entries_[i].next_named = std::exchange(table_[at], i);
    kinds_[i] = kPending;
  }
  listing_.resize(kListingBytes);
  const std::size_t most_entries = members.size() * kEntriesPerPath + 1024;
  std::size_t seen = 0;
  bool whole = false;
  for (;;) {
    const ssize_t n = ::getdents64(fd, listing_.data(), listing_.size());
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(listing_.data() + at);
      if (d->d_reclen == 0) break;
      at += d->d_reclen;
      ++seen;
      const std::uint32_t first = table_[slot_of(std::string_view(d->d_name))];
      if (first == kNone) continue;
      const Kind kind = kind_of_type(d->d_type);
      for (std::uint32_t i = first; i != kNone; i = entries_[i].next_named) kinds_[i] = kind;
    }
    if (seen > most_entries) break;
  }
  ::close(fd);
  ++directories_read_;
  // Not in a whole listing: stat would not find it either.
  for (std::uint32_t i : members)
    if (kinds_[i] == kPending) kinds_[i] = whole ? kNotDirectory : kAsk;
}

}  // namespace vorn::platform
