#include "unchanged_files.h"

#include <time.h>

namespace {
std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
}  // namespace

CFileFacts CFileFacts::of(const struct stat& st) {
  return CFileFacts{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::uint64_t CUnchangedFiles::key_of(const std::string& path) { return std::hash<std::string>{}(path); }

CUnchangedFiles::Shard& CUnchangedFiles::shard_of(std::uint64_t key) {
  // The low bits pick the map's bucket: the shard from the high ones.
  return shards_[(key >> 56) % kShards];
}

std::optional<CFileDigest> CUnchangedFiles::find(const std::string& path, const CFileFacts& facts) {
  if (count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  const std::uint64_t key = key_of(path);
  Shard& shard = shard_of(key);
  vorn::Lock lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  if (!(it->second.facts == facts)) {
    shard.entries.erase(it);
    --count_;
    return std::nullopt;
  }
  return CFileDigest{it->second.digest.text(), it->second.algorithm};
}

void CUnchangedFiles::remember(const std::string& path, const CFileFacts& facts, const CFileDigest& digest) {
  // File times are the kernel's wall clock, whatever clock the engine runs on.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t newest = facts.modify_ns > facts.change_ns ? facts.modify_ns : facts.change_ns;
  const std::uint64_t key = key_of(path);
  Shard& shard = shard_of(key);
  vorn::Lock lock(shard.mutex);
  if (ns_of(now) - newest < settle_ns_) {
    count_ -= shard.entries.erase(key);
    return;
  }
  auto [it, added] = shard.entries.try_emplace(key);
  if (added) ++count_;
  it->second.facts = facts;
  it->second.algorithm = digest.algorithm;
  it->second.digest.assign(digest.hash);
}

void CUnchangedFiles::forget(const std::string& path) {
  const std::uint64_t key = key_of(path);
  Shard& shard = shard_of(key);
  vorn::Lock lock(shard.mutex);
  count_ -= shard.entries.erase(key);
}
