// The watch of a mount namespace, through the kernel's mount events and
// through the mountinfo, on a private namespace of the test.
#include "mountwatch/mount_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <tuple>

#include "fakes/mount_namespace.h"
#include "fakes/program_dir.h"

using namespace vorn::mounts;
using vorn::testing::PrivateMountNamespace;
using vorn::testing::TempDir;

namespace {

// Keeps the changes the watch's callback tells and lets the test thread wait for one. Nothing is
// removed from changes_, so a change told before the wait began is still found. mutex_ guards
// changes_ only.
class Seen {
 public:
  void add(const std::vector<MountChange>& changes) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.insert(changes_.end(), changes.begin(), changes.end());
    cv_.notify_all();
  }
  // The first change of that kind at that mount point, waited for.
  std::optional<MountChange> await(bool attached, const std::string& point) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<MountChange> found;
    // The predicate runs before the first sleep and after each wake-up, under the lock. After ten
    // seconds without a match the optional stays empty, which the callers assert on, so a change
    // that is not told fails the test instead of hanging it.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& c : changes_)
        if (c.attached == attached && c.mount.mount_point == point) found = c;
      return found.has_value();
    });
    return found;
  }
  // The n-th change (from 1) of that kind at that mount point, waited for.
  std::optional<MountChange> await_nth(bool attached, const std::string& point, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<MountChange> found;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      // Counted from zero on each run of the predicate, as the whole list is walked again. The &&
      // chain raises it for matching changes only: with n = 2, an attach, a detach and an attach
      // at one point count 1, 1, 2, and the last is taken.
      std::size_t seen = 0;
      for (const auto& c : changes_)
        if (c.attached == attached && c.mount.mount_point == point && ++seen == n) found = c;
      return found.has_value();
    });
    return found;
  }
  // Filled by the log callbacks of the tests, which guard it with their own log_mutex and not with
  // mutex_.
  std::vector<std::string> lines;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<MountChange> changes_;
};

TEST(MountWatch, BindOverADirectoryAndItsRemovalAreToldWithTheirSource) {
  // missing() gives the reason why no private namespace can be had; an empty text means the test
  // can run.
  if (auto why = PrivateMountNamespace::missing(); !why.empty()) GTEST_SKIP() << why;
  // Each round has its own namespace, directory, watch and Seen, so no mount or log line of the
  // first is counted in the second.
  for (bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "kernel events" : "mountinfo");
    PrivateMountNamespace ns;
    TempDir dir;
    std::filesystem::create_directories(dir / "site");
    std::filesystem::create_directories(dir / "intruder");
    Seen seen;
    // Declared before the watch, like seen: locals go in reverse order, so what the callbacks hold
    // by reference outlives the watch even when an ASSERT leaves the test early.
    std::mutex log_mutex;
    CMountWatch watch([&](const auto& changes, const auto&) { seen.add(changes); },
                      [&](const std::string& line) {
                        std::lock_guard<std::mutex> lock(log_mutex);
                        seen.lines.push_back(line);
                      },
                      {ns.pid(), kernel});
    ASSERT_TRUE(watch.start());
    // A system without the kernel's events does not fail this round. It goes on without them,
    // provided exactly one line was logged to say so.
    if (kernel && !watch.kernel_events()) {
      std::lock_guard<std::mutex> lock(log_mutex);
      ASSERT_EQ(seen.lines.size(), 1u);
      std::cout << "[ NOTE ] " << seen.lines[0] << "\n";
    }
    if (!kernel) {
      EXPECT_FALSE(watch.kernel_events());
      std::lock_guard<std::mutex> lock(log_mutex);
      ASSERT_EQ(seen.lines.size(), 1u) << "the fallback is said once";
      EXPECT_NE(seen.lines[0].find("is watched for changes instead"), std::string::npos) << seen.lines[0];
    }
    const std::string site = (dir / "site").string(), intruder = (dir / "intruder").string();
    // The exit code is asserted first, so a mount that failed is not taken for a change that was
    // not told.
    ASSERT_EQ(ns.run({"/usr/bin/mount", "--bind", intruder, site}).exit_code, 0);
    auto attached = seen.await(true, site);
    ASSERT_TRUE(attached) << "no attach seen";
    // A bind's own entry names the device as its source. The directory it shows is worked out
    // together with the other mounts, hence the table.
    EXPECT_EQ(mount_source_text(attached->mount, watch.table()), intruder);
    // The mountinfo names no process, so the pid is checked only when the kernel's events are in
    // use.
    if (watch.kernel_events()) {
      EXPECT_GT(attached->pid, 0) << "the kernel names the mounting process";
    }
    // Not seen from the test's own namespace.
    EXPECT_NE(mount_id_of(site), attached->mount.id);

    ASSERT_EQ(ns.run({"/usr/bin/umount", site}).exit_code, 0);
    auto detached = seen.await(false, site);
    ASSERT_TRUE(detached) << "no detach seen";
    // The detach has to describe the mount that was there, not merely the path that became free.
    EXPECT_EQ(detached->mount.id, attached->mount.id);
    watch.stop();
  }
}

// A source that fails (which the kernel's events do not do at will, hence the
// failing wait) is said once, opened again and said back: mounts keep coming.
TEST(MountWatch, AFailedSourceIsSaidOnceAndOpenedAgain) {
  if (auto why = PrivateMountNamespace::missing(); !why.empty()) GTEST_SKIP() << why;
  for (bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "kernel events" : "mountinfo");
    PrivateMountNamespace ns;
    TempDir dir;
    std::filesystem::create_directories(dir / "ram");
    Seen seen;
    std::mutex log_mutex;
    // The first waits fail: the second and third come right after an opening again.
    std::atomic<int> failures{3};
    // Takes the place of poll in the watch, so the test decides when a source fails.
    CMountWatch::Options options{ns.pid(), kernel, [&](pollfd* fds, nfds_t n, int timeout) {
                                   // fetch_sub returns the count before the subtraction: calls
                                   // that see 3, 2 and 1 fail, and from 0 downwards each goes to
                                   // the real poll.
                                   if (failures.fetch_sub(1) <= 0) return ::poll(fds, n, timeout);
                                   // The kernel raises POLLERR on a mountinfo descriptor for an
                                   // ordinary change as well, so a failure there has to be shown
                                   // by POLLNVAL.
                                   fds[0].revents = kernel ? POLLERR : POLLNVAL;
                                   // poll would have written both entries. Clearing the second
                                   // leaves the first as the only one ready, in line with the
                                   // returned 1.
                                   fds[1].revents = 0;
                                   return 1;
                                 }};
    CMountWatch watch([&](const auto& changes, const auto&) { seen.add(changes); },
                      [&](const std::string& line) {
                        std::lock_guard<std::mutex> lock(log_mutex);
                        seen.lines.push_back(line);
                      },
                      options);
    ASSERT_TRUE(watch.start());
    if (kernel && !watch.kernel_events()) GTEST_SKIP() << "no kernel mount events here";
    const std::string ram = (dir / "ram").string();
    // The mount may fall before, between or after the failed waits; in each case it has to be
    // told.
    ASSERT_EQ(ns.run({"/usr/bin/mount", "-t", "tmpfs", "vorn-ram", ram}).exit_code, 0);
    ASSERT_TRUE(seen.await(true, ram)) << "no attach seen after the failures";
    ASSERT_EQ(ns.run({"/usr/bin/umount", ram}).exit_code, 0);
    ASSERT_TRUE(seen.await(false, ram)) << "no detach seen after the failures";
    watch.stop();
    std::lock_guard<std::mutex> lock(log_mutex);
    // The line about the fallback tells which source is used, not that one failed, so it is left
    // out of the count.
    std::vector<std::string> lines;
    for (const auto& line : seen.lines)
      if (line.find("is watched for changes instead") == std::string::npos) lines.push_back(line);
    // Three waits failed, yet two lines are expected: one for the failure and one for the
    // recovery. A line per failed try would break this.
    ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines.back());
    EXPECT_NE(lines[0].find("The watch of mounts failed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Mounts are watched again"), std::string::npos) << lines[1];
  }
}

// The kernel's table is the mountinfo's with ids never given again: a bind
// taken off and made again at once, which may get the number of the one
// before and look the same in the mountinfo, is told as a new mount.
TEST(MountWatch, TheKernelsTableTellsAMountMadeAgainFromTheOneBefore) {
  if (auto why = PrivateMountNamespace::missing(); !why.empty()) GTEST_SKIP() << why;
  PrivateMountNamespace ns;
  if (!read_kernel_mount_table(ns.pid())) GTEST_SKIP() << "the kernel has no listmount and statmount";
  TempDir dir;
  std::filesystem::create_directories(dir / "site");
  std::filesystem::create_directories(dir / "intruder");
  const std::string site = (dir / "site").string(), intruder = (dir / "intruder").string();
  Seen seen;
  CMountWatch watch([&](const auto& changes, const auto&) { seen.add(changes); }, [](const std::string&) {},
                    {ns.pid(), true});
  ASSERT_TRUE(watch.start());
  ASSERT_EQ(ns.run({"/usr/bin/mount", "--bind", intruder, site}).exit_code, 0);
  auto first = seen.await(true, site);
  ASSERT_TRUE(first) << "no attach seen";

  // The kernel's table is the mountinfo's, with unique ids.
  const auto kernel = *read_kernel_mount_table(ns.pid());
  const auto info = parse_mountinfo(read_mountinfo(ns.pid()));
  // Equal sizes, together with each mountinfo id being found below, mean that neither table has a
  // mount the other lacks.
  ASSERT_EQ(kernel.size(), info.size());
  for (const auto& m : info) {
    auto k = std::find_if(kernel.begin(), kernel.end(), [&](const MountEntry& e) { return e.id == m.id; });
    ASSERT_NE(k, kernel.end()) << m.mount_point;
    EXPECT_NE(k->unique_id, 0u);
    // The id has matched already, and unique_id is left out because the mountinfo does not have
    // it.
    EXPECT_EQ(std::tie(k->parent, k->device, k->root, k->mount_point, k->fs_type, k->source),
              std::tie(m.parent, m.device, m.root, m.mount_point, m.fs_type, m.source))
        << m.mount_point;
  }

  // One shell does both steps, which keeps the time between them short, and && makes the new bind
  // only if the old one came off.
  ASSERT_EQ(
      ns.run({"/bin/sh", "-c", "umount '" + site + "' && mount --bind '" + intruder + "' '" + site + "'"})
          .exit_code,
      0);
  // The first attach at this point is still in seen, so a plain await would be content with it at
  // once.
  auto second = seen.await_nth(true, site, 2);
  ASSERT_TRUE(second) << "the mount made again was not told";
  // The ordinary id may be the same for both mounts; only unique_id has to differ.
  EXPECT_NE(second->mount.unique_id, first->mount.unique_id);
  watch.stop();
}

// Mounts made by several processes while the watch was busy come in one
// reading of the kernel's events: each is read alone and told with the
// process that made it, and the table follows them as a whole reading would.
TEST(MountWatch, MountsToldTogetherEachNameTheirOwnProcess) {
  if (auto why = PrivateMountNamespace::missing(); !why.empty()) GTEST_SKIP() << why;
  PrivateMountNamespace ns;
  if (!read_kernel_mount_table(ns.pid())) GTEST_SKIP() << "the kernel has no listmount and statmount";
  TempDir dir;
  for (const char* d : {"a", "b", "intruder"}) std::filesystem::create_directories(dir / d);
  const std::string a = (dir / "a").string(), b = (dir / "b").string(),
                    intruder = (dir / "intruder").string();
  // The watch's first wait is held until both mounts are made.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  // Guarded by gate_mutex. Once true it stays true, so only waits before release() are held.
  bool open = false;
  CMountWatch::Options options{ns.pid(), true, [&](pollfd* fds, nfds_t n, int timeout) {
                                 {
                                   // The inner block gives the mutex back before poll, which may
                                   // block for long; otherwise release() could wait behind it.
                                   std::unique_lock<std::mutex> lock(gate_mutex);
                                   // The time limit keeps the watch from being held for good if
                                   // the test ends without opening the gate.
                                   gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
                                 }
                                 return ::poll(fds, n, timeout);
                               }};
  Seen seen;
  CMountWatch watch([&](const auto& changes, const auto&) { seen.add(changes); }, [](const std::string&) {},
                    options);
  ASSERT_TRUE(watch.start());
  if (!watch.kernel_events()) GTEST_SKIP() << "no kernel mount events here";
  auto release = [&] {
    std::lock_guard<std::mutex> lock(gate_mutex);
    open = true;
    gate_cv.notify_all();
  };
  for (const std::string& point : {a, b}) {
    const auto r = ns.run({"/usr/bin/mount", "--bind", intruder, point});
    // Opened before the ASSERT below can return, so the watch is not left at the gate while the
    // test is torn down.
    if (r.exit_code != 0) release();
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  release();
  auto at_a = seen.await(true, a), at_b = seen.await(true, b);
  ASSERT_TRUE(at_a && at_b) << "an attach was not told";
  EXPECT_GT(at_a->pid, 0);
  EXPECT_GT(at_b->pid, 0);
  // Each run starts a mount process of its own. Equal pids would mean that one process was named
  // for both changes.
  EXPECT_NE(at_a->pid, at_b->pid) << "each mount names the process that made it";
  // Takes its arguments by value, so sorting leaves the callers' tables alone. Both are put in
  // order of unique_id because the order of entries is not part of the comparison.
  auto same = [](std::vector<MountEntry> x, std::vector<MountEntry> y) {
    auto by_id = [](const MountEntry& l, const MountEntry& r) { return l.unique_id < r.unique_id; };
    std::sort(x.begin(), x.end(), by_id);
    std::sort(y.begin(), y.end(), by_id);
    return x == y;
  };
  // Compares the table the watch has kept with a fresh reading of the kernel's.
  EXPECT_TRUE(same(watch.table(), *read_kernel_mount_table(ns.pid())));

  // The gate is open by now, so the two detaches may be told together or one by one; the checks
  // hold either way.
  ASSERT_EQ(ns.run({"/usr/bin/umount", a}).exit_code, 0);
  ASSERT_EQ(ns.run({"/usr/bin/umount", b}).exit_code, 0);
  auto gone_a = seen.await(false, a), gone_b = seen.await(false, b);
  ASSERT_TRUE(gone_a && gone_b) << "a detach was not told";
  EXPECT_EQ(gone_a->mount.unique_id, at_a->mount.unique_id);
  EXPECT_GT(gone_b->pid, 0);
  EXPECT_TRUE(same(watch.table(), *read_kernel_mount_table(ns.pid())));
  watch.stop();
}

}  // namespace
