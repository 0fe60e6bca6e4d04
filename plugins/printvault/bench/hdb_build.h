#pragma once
// The build of an HDB from a directory tree as the directory scan makes it:
// worker threads take one directory at a time, hash each of its files and
// insert the record at once, so that a record lives only while its file is
// hashed and the insert runs beside the hashing.
#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/test_records.h"
#include "hash_db_impl.h"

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
        hdb.insert_obj(node, none, record_of_file(registry, tree.root, tree.dirs[d]));
        for (auto& f : tree.files[d]) hdb.insert_obj(node, none, record_of_file(registry, tree.root, f));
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
