#include "unchanged_files.h"

#include <time.h>

namespace {
std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
}  // namespace

CFileFacts CFileFacts::of(const struct stat& st) {
  return CFileFacts{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

CUnchangedFiles::Shard& CUnchangedFiles::shard_of(const std::string& path) {
  return shards_[std::hash<std::string>{}(path) % kShards];
}

std::optional<CFileDigest> CUnchangedFiles::find(const std::string& path, const CFileFacts& facts) {
  if (count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  Shard& shard = shard_of(path);
  vorn::Lock lock(shard.mutex);
  auto it = shard.entries.find(path);
  if (it == shard.entries.end()) return std::nullopt;
  if (!(it->second.facts == facts)) {
    shard.entries.erase(it);
    --count_;
    return std::nullopt;
  }
  return it->second.digest;
}

void CUnchangedFiles::remember(const std::string& path, const CFileFacts& facts, CFileDigest digest) {
  // File times are the kernel's wall clock, whatever clock the engine runs on.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t newest = facts.modify_ns > facts.change_ns ? facts.modify_ns : facts.change_ns;
  Shard& shard = shard_of(path);
  vorn::Lock lock(shard.mutex);
  if (ns_of(now) - newest < settle_ns_) {
    count_ -= shard.entries.erase(path);
    return;
  }
  auto [it, added] = shard.entries.try_emplace(path);
  if (added) ++count_;
  it->second.facts = facts;
  it->second.digest = std::move(digest);
}

void CUnchangedFiles::forget(const std::string& path) {
  Shard& shard = shard_of(path);
  vorn::Lock lock(shard.mutex);
  count_ -= shard.entries.erase(path);
}
