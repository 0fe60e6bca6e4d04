/*
 * Remembers file digests so that a rescan can skip reading files whose facts have not moved.
 * find() and remember() both reduce the path to a key, pick one of the shards by it and work under
 * that shard's mutex alone. A lookup with other facts drops the entry, and remember() drops it too
 * when the new digest cannot be kept, so a stale digest does not linger. count_ follows every add
 * and erase across the shards.
 */
#include "unchanged_files.h"

#include <time.h>

#include <cstring>
#include <random>

namespace {
std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Upper case is refused on purpose: hex_of() writes lower case, so a digest comes back from find()
// exactly as it was given.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of a non-empty lower-case hex text of at most room bytes.
bool bytes_of(const std::string& hex, std::uint8_t* out, std::size_t room) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * room) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// Each step can be undone (a shift-xor, or a product with an odd number modulo 2^64), so two
// different inputs never give the same result.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

std::uint64_t random_secret() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out(2 * size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}
}  // namespace

CFileFacts CFileFacts::of(const struct stat& st) {
  return CFileFacts{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

CUnchangedFiles::CUnchangedFiles(std::int64_t settle_ns) : settle_ns_(settle_ns), secret_(random_secret()) {}

std::uint64_t CUnchangedFiles::hash_of(const CFileFacts& facts) const {
  // Folding the fields in one at a time makes their order count: swapping two values, say size and
  // inode, gives another chain of inputs.
  std::uint64_t h = secret_;
  for (const std::uint64_t field : {facts.device, facts.inode, facts.size, static_cast<std::uint64_t>(facts.modify_ns),
                                    static_cast<std::uint64_t>(facts.change_ns)})
    h = mix(h ^ field) + secret_;
  return h;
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
  Entry* entry = shard.entries.find(key);
  if (!entry) return std::nullopt;
  if (entry->facts != hash_of(facts)) {
    count_ -= shard.entries.erase(key);
    return std::nullopt;
  }
  return CFileDigest{hex_of(entry->digest, entry->digest_size), entry->algorithm};
}

void CUnchangedFiles::remember(const std::string& path, const CFileFacts& facts, const CFileDigest& digest) {
  // File times are the kernel's wall clock, whatever clock the engine runs on.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t newest = facts.modify_ns > facts.change_ns ? facts.modify_ns : facts.change_ns;
  std::uint8_t bytes[sizeof Entry::digest];
  const bool fits = digest.algorithm <= 0xFFu && bytes_of(digest.hash, bytes, sizeof bytes);
  const std::uint64_t facts_hash = hash_of(facts);
  const std::uint64_t key = key_of(path);
  Shard& shard = shard_of(key);
  vorn::Lock lock(shard.mutex);
  // With the default of one second, a file changed 0.4 s ago is not kept. A time in the future
  // gives a negative age and is refused as well. The old entry goes in either case, since it
  // describes an earlier state of the file.
  if (!fits || ns_of(now) - newest < settle_ns_) {
    count_ -= shard.entries.erase(key);
    return;
  }
  Entry* entry = shard.entries.find(key);
  if (!entry) {
    entry = &shard.entries.add(key);
    ++count_;
  }
  entry->facts = facts_hash;
  entry->algorithm = static_cast<std::uint8_t>(digest.algorithm);
  // bytes_of() has limited the text to 64 digits, so the size is at most 32 and fits both the byte
  // and the array.
  entry->digest_size = static_cast<std::uint8_t>(digest.hash.size() / 2);
  std::memcpy(entry->digest, bytes, entry->digest_size);
}

void CUnchangedFiles::forget(const std::string& path) {
  const std::uint64_t key = key_of(path);
  Shard& shard = shard_of(key);
  vorn::Lock lock(shard.mutex);
  count_ -= shard.entries.erase(key);
}
