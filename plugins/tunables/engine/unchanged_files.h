#pragma once
// The digests of files as they were when last hashed, keyed by path (its
// UTF-8 bytes, as the system calls take it) and by
// what a change of the file always changes (device, inode, size, modification
// and status-change times). A rescan that finds a file with the same facts
// takes its digest from here instead of opening and reading it again.
// One entry is kept for every file of a site: the path is held as a hash of
// it only, the facts as a keyed hash of them, and the digest as its bytes; a
// digest that is not hex is not remembered.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "vorn/keyed_store.h"
#include "vorn/thread_annotations.h"

struct CFileFacts {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modify_ns = 0;
  std::int64_t change_ns = 0;

  static CFileFacts of(const struct stat& st);
  bool operator==(const CFileFacts&) const = default;
};

struct CFileDigest {
  std::string hash;
  std::uint32_t algorithm = 0;
};

class CUnchangedFiles {
 public:
  // A file whose last change is closer to now than this is not remembered:
  // a write within the file system's time granularity after the hash would
  // leave its times as they were.
  explicit CUnchangedFiles(std::int64_t settle_ns = 1'000'000'000);

  void set_settle_ns(std::int64_t ns) { settle_ns_ = ns; }
  // The digest remembered for path, when the file still has these facts.
  std::optional<CFileDigest> find(const std::string& path, const CFileFacts& facts);
  void remember(const std::string& path, const CFileFacts& facts, const CFileDigest& digest);
  void forget(const std::string& path);

 private:
  // 52 bytes. The facts are held as a 64-bit hash keyed by a secret of this
  // process: facts that differ in one field never hash alike (each step of
  // the hash is a bijection of what came before), and no file can be made to
  // match another's facts without the secret.
#pragma pack(push, 4)
  struct Entry {
    std::uint64_t key = 0;
    std::uint64_t facts = 0;
    std::uint8_t algorithm = 0;
    std::uint8_t digest_size = 0;
    std::uint8_t digest[32] = {};
  };
#pragma pack(pop)
  static_assert(sizeof(Entry) == 52);
  // The helper threads of a scan look up and remember a file each at once:
  // split by path, they seldom wait for one another.
  struct Shard {
    vorn::Mutex mutex;
    // Two paths of one key only take each other's place: an entry answers
    // only for a file of its own device, inode, size and times, which is the
    // same file under any name.
    vorn::KeyedStore<Entry> entries VORN_GUARDED_BY(mutex);
  };
  static constexpr std::size_t kShards = 16;
  static std::uint64_t key_of(const std::string& path);
  std::uint64_t hash_of(const CFileFacts& facts) const;
  Shard& shard_of(std::uint64_t key);

  std::int64_t settle_ns_;
  const std::uint64_t secret_;
  std::array<Shard, kShards> shards_;
  // How many entries all shards hold: host B's first scan, which finds none,
  // looks up no path.
  std::atomic<std::size_t> count_{0};
};
