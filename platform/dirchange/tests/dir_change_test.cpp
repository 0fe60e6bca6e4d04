// The inotify side on real temporary trees. Every collection ends at a
// sentinel file made last, so a test sees exactly what came before it.
#include "dirchange/dir_change.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "fakes/program_dir.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
using namespace vorn::platform;

namespace {

using Record = std::pair<std::uint32_t, std::string>;
using Records = std::vector<Record>;

// Under this filter the cases below see creations, deletions, writes, permission changes and
// renames.
constexpr std::uint32_t kDefaultFilter = 0x8F;

// Truncates an existing file. The stream is closed before the return, so the kernel has queued the
// events of the write by then. An empty content on a new file gives a single added record, a
// non-empty one a modified record as well.
void touch(const fs::path& p, const std::string& content = {}) {
  std::ofstream(p) << content;
}

// Keeps one read outstanding on a temporary tree from construction on, so changes made between two
// collections are not missed. collect and collect_until take finished reads and start the next; a
// guard thread bounds the wait.
class Watch {
 public:
  // The buffer is counted in 32-bit words, 16384 of them for 64 KiB, which gives it the alignment
  // read_changes insists on. Arming comes last, once the event and the handle exist.
  explicit Watch(std::uint32_t filter = kDefaultFilter) : filter_(filter), buffer_(64 * 1024 / 4) {
    std::uint32_t error = 0;
    event_ = ChangeEvent::create(error);
    handle_ = DirectoryHandle::open(vorn::from_fs_path(root()), error);
    if (!handle_) throw std::runtime_error("open failed: " + std::to_string(error));
    arm();
  }
  ~Watch() {
    {
      // Setting done_ under the lock keeps the guard from missing the wake-up between testing it
      // and going to sleep. The join must follow before the mutex and the condition variable are
      // destroyed.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (guard_.joinable()) guard_.join();
  }

  const fs::path& root() const { return tree_.path(); }
  const fs::path& outside() const { return outside_.path(); }

  // The records up to the next sentinel, which is made now.
  Records collect() {
    // A fresh number each time makes the sentinel a new file; writing to an old one would not give
    // the added record that collect waits for.
    const std::string sentinel = "zz-end-" + std::to_string(++sentinels_);
    touch(root() / sentinel);
    return collect_until([&](const Record& r) { return r == Record{FILE_ACTION_ADDED, sentinel}; });
  }

  // The records read until one for which stop holds (not included).
  Records collect_until(const std::function<bool(const Record&)>& stop) {
    Records out;
    for (;;) {
      std::uint32_t bytes = 0, error = 0;
      if (!handle_->overlapped_result(bytes, error))
        throw std::runtime_error("read failed: " + std::to_string(error));
      // The guard ends a stuck read through the event, which looks like a successful read of zero
      // bytes. This test must therefore come before zero is taken as lost data.
      if (timed_out()) throw std::runtime_error("no sentinel");
      Records got;
      if (bytes == 0) {
        // Action 0 stands for a read without records, so an unexpected loss shows up as a mismatch
        // in the compared list.
        got.emplace_back(0, "<no data>");
      } else {
        ChangeRecordReader reader(buffer_.data(), bytes);
        ChangeRecordRef ref;
        while (reader.next(ref)) got.emplace_back(ref.action, fs::path(change_record_name(ref)).string());
      }
      // The next read may overwrite buffer_, so it starts only after the records have been copied
      // into got. It starts before the stop test so that a read is outstanding when the function
      // returns.
      arm();
      for (auto& r : got) {
        if (stop(r)) return out;
        out.push_back(r);
      }
    }
  }

  DirectoryHandle& handle() { return *handle_; }
  std::shared_ptr<ChangeEvent> event() { return event_; }

 private:
  void arm() {
    std::uint32_t error = 0;
    if (!handle_->read_changes(buffer_.data(), buffer_.size() * 4, true, filter_, event_, error))
      throw std::runtime_error("arm failed: " + std::to_string(error));
    // Started by the first arm alone: the 30 seconds cover the whole life of the Watch, not each
    // read.
    if (!guard_.joinable()) {
      // Ends a read that would otherwise wait for ever on a broken watch.
      guard_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; })) {
          // Set before the event, so that the reader it wakes finds the reason in timed_out.
          expired_ = true;
          event_->set();
        }
      });
    }
  }
  bool timed_out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return expired_;
  }

  vorn::testing::TempDir tree_;
  vorn::testing::TempDir outside_;
  std::uint32_t filter_;
  std::vector<std::uint32_t> buffer_;
  std::shared_ptr<ChangeEvent> event_;
  // Declared after the tree, the buffer and the event, hence destroyed before them, while the
  // outstanding read can still refer to them.
  std::unique_ptr<DirectoryHandle> handle_;
  int sentinels_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread guard_;
};

// expected is compared whole and in order, with paths relative to the root. Its actions are 1
// added, 2 removed, 3 modified, 4 old name and 5 new name.
struct SequenceCase {
  const char* name;
  std::uint32_t filter;
  std::function<void(const fs::path& root, const fs::path& outside)> prepare;  // not reported
  std::function<void(const fs::path& root, const fs::path& outside)> act;
  Records expected;
};

void nothing(const fs::path&, const fs::path&) {}

}  // namespace

TEST(DirChange, EachChangeBecomesItsRecord) {
  const SequenceCase cases[] = {
      {"create, write, delete",
       kDefaultFilter,
       nothing,
       [](const fs::path& r, const fs::path&) {
         touch(r / "a.txt", "x");
         fs::remove(r / "a.txt");
       },
       {{1, "a.txt"}, {3, "a.txt"}, {2, "a.txt"}}},
      {"permissions change",
       kDefaultFilter,
       [](const fs::path& r, const fs::path&) { touch(r / "a"); },
       [](const fs::path& r, const fs::path&) { fs::permissions(r / "a", fs::perms::owner_read); },
       {{3, "a"}}},
      {"rename inside, into a subdirectory",
       kDefaultFilter,
       [](const fs::path& r, const fs::path&) {
         touch(r / "a");
         fs::create_directory(r / "sub");
       },
       [](const fs::path& r, const fs::path&) { fs::rename(r / "a", r / "sub" / "b"); },
       {{4, "a"}, {5, "sub/b"}}},
      {"move in and out",
       kDefaultFilter,
       [](const fs::path&, const fs::path& o) { touch(o / "in.txt"); },
       [](const fs::path& r, const fs::path& o) {
         // A move across the edge of the tree has only one half inside it, so it is reported as
         // added or removed and not as a rename pair.
         fs::rename(o / "in.txt", r / "in.txt");
         fs::rename(r / "in.txt", o / "back.txt");
       },
       {{1, "in.txt"}, {2, "in.txt"}}},
      {"a directory moved in is reported with what it holds",
       kDefaultFilter,
       [](const fs::path&, const fs::path& o) {
         fs::create_directory(o / "d");
         touch(o / "d" / "old");
       },
       [](const fs::path& r, const fs::path& o) { fs::rename(o / "d", r / "d"); },
       {{1, "d"}, {1, "d/old"}}},
      {"a renamed directory keeps being watched under its new name",
       kDefaultFilter,
       [](const fs::path& r, const fs::path&) { fs::create_directories(r / "d" / "e"); },
       [](const fs::path& r, const fs::path&) {
         // The watch on e was set while its path was d/e; the record must carry x/e/f, so renaming
         // a directory has to reach the paths below it too.
         fs::rename(r / "d", r / "x");
         touch(r / "x" / "e" / "f");
       },
       {{4, "d"}, {5, "x"}, {1, "x/e/f"}}},
      {"a directory moved out is no longer watched",
       kDefaultFilter,
       [](const fs::path& r, const fs::path&) { fs::create_directory(r / "d"); },
       [](const fs::path& r, const fs::path& o) {
         fs::rename(r / "d", o / "d");
         // An inotify watch follows the directory itself and not its path, so this file would
         // still be reported if the watch on d were kept.
         touch(o / "d" / "f");
       },
       {{2, "d"}}},
      {"a run of writes to one file below the root is one change",
       kDefaultFilter,
       [](const fs::path& r, const fs::path&) {
         fs::create_directory(r / "d");
         touch(r / "d" / "f");
       },
       [](const fs::path& r, const fs::path&) {
         touch(r / "d" / "f", "x");
         touch(r / "d" / "f", "yy");
       },
       {{3, "d/f"}}},
      {"writes to two files of alike names stay two changes",
       kDefaultFilter,
       [](const fs::path& r, const fs::path&) {
         fs::create_directory(r / "ab");
         touch(r / "ab" / "c");
         touch(r / "abxc");
       },
       [](const fs::path& r, const fs::path&) {
         // abxc and ab/c have equal length and differ only where the slash stands, so a comparison
         // that skipped the separator would merge the two writes.
         touch(r / "abxc", "x");
         touch(r / "ab" / "c", "y");
       },
       {{3, "abxc"}, {3, "ab/c"}}},
      {"file names only",
       FILE_NOTIFY_CHANGE_FILE_NAME,
       nothing,
       [](const fs::path& r, const fs::path&) {
         // Neither the new directory nor the write to f may appear, yet d must still be watched
         // for f to be reported.
         fs::create_directory(r / "d");
         touch(r / "d" / "f", "x");
       },
       {{1, "d/f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel is itself a file creation: without this flag collect would wait until the guard
    // expires.
    Watch w(c.filter | FILE_NOTIFY_CHANGE_FILE_NAME);
    c.prepare(w.root(), w.outside());
    // Discards the records of prepare and, by reading them, lets the directories it made get their
    // watches before act runs.
    w.collect();
    c.act(w.root(), w.outside());
    EXPECT_EQ(w.collect(), c.expected);
  }
}

TEST(DirChange, WhatANewDirectoryHeldBeforeItsWatchIsReported) {
  Watch w;
  // Nothing is read between these steps, so d and d/e get their watches only
  // after the files inside them exist.
  fs::create_directory(w.root() / "d");
  touch(w.root() / "d" / "f1");
  fs::create_directory(w.root() / "d" / "e");
  touch(w.root() / "d" / "e" / "f2");
  // Only presence and parent order are checked below, as the rest of the order is left open.
  Records got = w.collect();
  for (const char* name : {"d", "d/f1", "d/e", "d/e/f2"})
    EXPECT_NE(std::find(got.begin(), got.end(), Record{1, name}), got.end()) << name;
  // Parents come before what they hold.
  auto at = [&](const char* name) {
    return std::find(got.begin(), got.end(), Record{1, name}) - got.begin();
  };
  EXPECT_LT(at("d"), at("d/e"));
  EXPECT_LT(at("d/e"), at("d/e/f2"));
}

TEST(DirChange, QueueOverflowIsReadAsNoDataAndTheWatchGoesOn) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // The limit stays 0 when the file cannot be read, and a very large one would take too many
  // writes.
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit;
  Watch w;
  touch(w.root() / "a");
  touch(w.root() / "b");
  w.collect();
  {
    // Alternating writes are never merged by the kernel; nothing reads meanwhile.
    std::ofstream a(w.root() / "a"), b(w.root() / "b");
    // Runs limit + 1 times, one event more than the queue holds: with a limit of 16384, 16385
    // writes. Each flush makes its character a separate write.
    for (long i = 0; i <= limit; ++i) {
      (i % 2 ? b : a) << 'x' << std::flush;
    }
  }
  // Whatever came before the loss is delivered; the loss itself is a read of no data.
  Records got = w.collect_until([](const Record& r) { return r.first == 0; });
  EXPECT_GT(got.size(), 1000u);
  // The loss must be reported once and leave nothing behind for later reads.
  EXPECT_EQ(w.collect(), Records{});
  touch(w.root() / "after");
  EXPECT_EQ(w.collect(), (Records{{1, "after"}}));
}

TEST(DirChange, StopEventEndsAWaitingRead) {
  Watch w;
  // The event may be set before or after the wait begins; either way the read must succeed with no
  // data. bytes starts at 1 so that the zero is known to have been written.
  std::thread stopper([&] { w.event()->set(); });
  std::uint32_t bytes = 1, error = 0;
  EXPECT_TRUE(w.handle().overlapped_result(bytes, error));
  EXPECT_EQ(bytes, 0u);
  stopper.join();
}

TEST(DirChange, Refusals) {
  vorn::testing::TempDir tmp;
  touch(tmp / "file");
  std::uint32_t error = 0;
  EXPECT_FALSE(DirectoryHandle::open(vorn::from_fs_path(tmp / "missing"), error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(ENOENT));
  EXPECT_FALSE(DirectoryHandle::open(vorn::from_fs_path(tmp / "file"), error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(ENOTDIR));

  auto handle = DirectoryHandle::open(vorn::from_fs_path(tmp.path()), error);
  ASSERT_TRUE(handle);
  alignas(4) std::uint8_t buf[64];
  // Only the address is wrong here: 60 is a multiple of 4, and the range ends at byte 61 of 64.
  EXPECT_FALSE(handle->read_changes(buf + 1, 60, true, kDefaultFilter, nullptr, error));
  EXPECT_EQ(error, ERROR_NOACCESS);
  std::uint32_t bytes = 0;
  // The refused call left no read outstanding, so this must fail at once and not wait.
  EXPECT_FALSE(handle->overlapped_result(bytes, error));
  EXPECT_EQ(error, ERROR_IO_INCOMPLETE);
}

TEST(DirChange, RemovingTheWatchedDirectoryEndsTheWatch) {
  auto tmp = std::make_unique<vorn::testing::TempDir>();
  // A subdirectory is watched, so it can be removed while the TempDir around it stays.
  fs::create_directory(*tmp / "w");
  std::uint32_t error = 0;
  auto handle = DirectoryHandle::open(vorn::from_fs_path(*tmp / "w"), error);
  ASSERT_TRUE(handle);
  alignas(4) std::uint8_t buf[4096];
  ASSERT_TRUE(handle->read_changes(buf, sizeof buf, true, kDefaultFilter, nullptr, error));
  fs::remove(*tmp / "w");
  std::uint32_t bytes = 0;
  // Unlike a stop or an overflow, which succeed with zero bytes, the end of the watch is a failure
  // with an error code.
  EXPECT_FALSE(handle->overlapped_result(bytes, error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(ENOENT));
}
