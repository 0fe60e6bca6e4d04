#pragma once
// The build of an HDB from a directory tree as the directory scan makes it:
// worker threads take one directory at a time, hash each of its files and
// insert the record at once, so that a record lives only while its file is
// hashed and the insert runs beside the hashing.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_obj_info_impl.h"
#include "hash_db_impl.h"
#include "vorn/crypto.h"
#include "vorn/text.h"

namespace vorn::testing {

struct BenchTree {
  std::filesystem::path root;
  // Relative paths of the directories, and of the files of each.
  std::vector<std::string> dirs;
  std::vector<std::vector<std::string>> files;
  std::size_t file_count() const {
    std::size_t n = 0;
    for (auto& f : files) n += f.size();
    return n;
  }
};

// The record a scan makes of one object from a single statx and, for a
// file, its hash: the same values the utility's separate queries give.
inline CFileObjInfoPtr scan_record(const CGlobalClsPtr& registry, const std::filesystem::path& root,
                                   const std::string& rel) {
  auto r = vorn::tunables::make_file_obj_info(registry, root.wstring());
  r->set_relative_path(vorn::from_utf8(rel));
  const std::string full = (root / rel).string();
  struct statx s {};
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
  if (::statx(AT_FDCWD, full.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, mask, &s) != 0) {
    r->mark_not_exist();
    return r;
  }
  auto ticks = [](const struct statx_timestamp& t) {
    return 116444736000000000ull + static_cast<std::uint64_t>(t.tv_sec * 10000000LL) + t.tv_nsec / 100;
  };
  r->set_is_dir(S_ISDIR(s.stx_mode));
  r->set_attributes(s.stx_mode);
  r->set_create_time(s.stx_mask & STATX_BTIME ? ticks(s.stx_btime) : ~0ull);
  r->set_modify_time(ticks(s.stx_mtime));
  char security[32];
  std::snprintf(security, sizeof security, "mode=%04o", s.stx_mode & 07777u);
  r->set_security_data(security);
  if (S_ISREG(s.stx_mode)) {
    r->set_size(s.stx_size);
    r->set_file_hash(registry->get_crypto()->crypto_hash_file(vorn::from_utf8(full), 4));
  }
  return r;
}

inline void build_streaming(const CGlobalClsPtr& registry, CHashDB& hdb, const BenchTree& tree,
                            unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    try {
      std::weak_ptr<CHashNode> node;
      std::shared_ptr<void> none;
      for (std::size_t d; (d = next++) < tree.dirs.size();) {
        hdb.insert_obj(node, none, scan_record(registry, tree.root, tree.dirs[d]));
        for (auto& f : tree.files[d]) hdb.insert_obj(node, none, scan_record(registry, tree.root, f));
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mutex);
      failure = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  for (unsigned n = 0; n < std::max(1u, threads); ++n) workers.emplace_back(work);
  for (auto& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn::testing
