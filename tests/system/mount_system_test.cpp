// Another directory at the demo site's path. A mount over it, made in the
// demo's own mount namespace: the bound content is served for at most a
// moment, the mount is taken off, the real site is served again and the bound
// directory is left as it was. The site moved aside for a symbolic link and
// put back: nothing is put into the link's place or taken out of the site.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "demo_system.h"
#include "fakes/mount_namespace.h"
#include "fakes/program_dir.h"
#include "httpd_fixture.h"
#include "mountwatch/mount_watch.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::system_test::DemoSettings;
using vorn::system_test::DemoSystem;
using vorn::system_test::wait_until;
using vorn::testing::read_file;
using vorn::testing::run_program;

namespace {

constexpr const char* kBound = "bound-by-a-mount";

// Every file under dir with its content.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return out;
}

bool mounted_at(int ns_pid, const std::string& point) {
  for (const auto& m : vorn::mounts::parse_mountinfo(vorn::mounts::read_mountinfo(ns_pid)))
    if (m.mount_point == point) return true;
  return false;
}

// The demo in a mount namespace of its own, its locked site on the root file
// system: the mounts a test makes touch nothing of the machine's.
DemoSettings in_a_mount_namespace_of_its_own() {
  DemoSettings settings;
  settings.locked_on_loop_image = false;
  settings.private_mounts = true;
  return settings;
}

TEST(MountSystemTest, ABindOverTheSiteIsTakenOffAndItsContentNeverServedForMoreThanASecond) {
  std::string missing = vorn::system_test::missing_prerequisite();
  if (missing.empty()) missing = vorn::testing::httpd_missing();
  if (missing.empty()) missing = vorn::testing::PrivateMountNamespace::missing();
  if (!missing.empty()) GTEST_SKIP() << "the whole system cannot run here: " << missing;
  DemoSystem demo(in_a_mount_namespace_of_its_own());
  const int ns = demo.namespace_pid();
  ASSERT_GT(ns, 0);
  const int port = demo.http_port();
  auto body_of = [&](const std::string& target) {
    try {
      return vorn::testing::http_request(static_cast<std::uint16_t>(port), "GET", target).body;
    } catch (const std::exception& e) {
      return std::string("no answer: ") + e.what();
    }
  };
  const std::string real = read_file(demo.b_www() / "index.html");
  ASSERT_FALSE(real.empty());
  ASSERT_TRUE(wait_until([&] { return body_of("/index.html") == real; }, 60s)) << body_of("/index.html");

  // The intruder's directory: a page of the site and one of its own.
  const fs::path intruder = demo.root() / "intruder";
  fs::create_directories(intruder);
  std::ofstream(intruder / "index.html") << kBound << "\n";
  std::ofstream(intruder / "extra.html") << kBound << " too\n";
  fs::permissions(intruder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const auto before = contents(intruder);
  const std::string www = demo.a_www().string();

  // Reads the page as fast as it answers, noting when the bound content came.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_bound;
  std::atomic<int> reads{0};  // reads finished
  std::thread reader([&] {
    while (!stop) {
      const std::string body = body_of("/index.html");
      ++reads;
      if (body.find(kBound) == std::string::npos) continue;
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lock(mutex);
      last_bound = now;
    }
  });
  const auto mounted = std::chrono::steady_clock::now();
  auto r = vorn::testing::run_program(
      "/usr/bin/nsenter",
      {"-t", std::to_string(ns), "-m", "--", "/usr/bin/mount", "--bind", intruder.string(), www});
  const bool taken_off = r.exit_code == 0 && wait_until([&] { return !mounted_at(ns, www); }, 10s);
  // Said once the unmount has returned, a moment after the mount is gone.
  const std::string taken_off_line = "The mount at " + www + " was taken off.";
  const bool said =
      taken_off &&
      wait_until(
          [&] {
            return read_file(demo.a() / "log" / "vornshield.log").find(taken_off_line) != std::string::npos;
          },
          10s);
  // The real page again, a moment after the mount went.
  const bool real_again = wait_until([&] { return body_of("/index.html") == real; }, 10s);
  // A read the reader began after the real page came back has finished: any
  // bound page served until then has been noted.
  const int seen = reads.load();
  const bool read_after = wait_until([&] { return reads.load() >= seen + 2; }, 10s);
  stop = true;
  reader.join();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Host A is asked once the mount is off: its line may come after.
  const std::string intercept = "Intercept change drive letter: " + www + " [Append info]=";
  const bool asked =
      wait_until([&] { return read_file(demo.a_log()).find(intercept) != std::string::npos; }, 10s);
  const std::string shield_log = read_file(demo.a() / "log" / "vornshield.log");
  const std::string a_log = read_file(demo.a_log());
  EXPECT_TRUE(taken_off) << "the intruding mount stayed\n" << shield_log;
  EXPECT_TRUE(real_again) << body_of("/index.html");
  EXPECT_TRUE(read_after) << "the reader read nothing more within 10 s";
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (last_bound) {
      const auto served = std::chrono::duration_cast<std::chrono::milliseconds>(*last_bound - mounted);
      EXPECT_LT(served, 1s) << "the bound page was served for " << served.count() << " ms";
    }
  }
  EXPECT_EQ(contents(intruder), before) << "the bound directory was changed";
  EXPECT_TRUE(asked) << a_log;
  EXPECT_TRUE(said) << shield_log;
  EXPECT_FALSE(mounted_at(ns, www));
}

// Binds over the site made again and again for a while, in the demo's mount
// namespace, with host A refusing each: once they stop, nothing foreign
// stands over, under or inside the site, run after run.
TEST(MountSystemTest, BindsOverTheSiteInALoopLeaveNothingForeignStanding) {
  std::string missing = vorn::system_test::missing_prerequisite();
  if (missing.empty()) missing = vorn::testing::PrivateMountNamespace::missing();
  if (!missing.empty()) GTEST_SKIP() << "the whole system cannot run here: " << missing;
  DemoSystem demo(in_a_mount_namespace_of_its_own());
  const int ns = demo.namespace_pid();
  ASSERT_GT(ns, 0);
  const fs::path intruder = demo.root() / "intruder";
  fs::create_directories(intruder);
  std::ofstream(intruder / "index.html") << kBound << "\n";
  const std::string www = demo.a_www().string(), from = intruder.string();
  const std::string shield_log = (demo.a() / "log" / "vornshield.log").string();
  ASSERT_TRUE(wait_until([&] { return read_file(shield_log).find("are watched") != std::string::npos; }, 60s))
      << read_file(shield_log);
  std::set<std::string> before;
  for (const auto& m : vorn::mounts::parse_mountinfo(vorn::mounts::read_mountinfo(ns)))
    before.insert(std::to_string(m.id) + " " + m.mount_point);
  auto foreign = [&] {
    std::string out;
    for (const auto& m : vorn::mounts::parse_mountinfo(vorn::mounts::read_mountinfo(ns)))
      if (vorn::mounts::path_at_or_under(m.mount_point, www) &&
          !before.count(std::to_string(m.id) + " " + m.mount_point))
        out += "  " + std::to_string(m.id) + " " + m.mount_point + "\n";
    return out;
  };
  constexpr int kRuns = 5;
  constexpr auto kLoop = 2s;
  for (int run = 0; run < kRuns; ++run) {
    const std::string loop =
        "end=$(($(date +%s%N) + " + std::to_string(std::chrono::nanoseconds(kLoop).count()) +
        ")); while [ $(date +%s%N) -lt $end ]; do mount --bind '" + from + "' '" + www + "'; done";
    auto r = run_program("/usr/bin/nsenter", {"-t", std::to_string(ns), "-m", "--", "/bin/sh", "-c", loop});
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ASSERT_TRUE(wait_until([&] { return foreign().empty(); }, 60s))
        << "run " << run << ": foreign mounts still stand:\n"
        << foreign() << read_file(shield_log).substr(0, 20000);
    std::cout << "run " << run << ": nothing foreign stood "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       ended)
                     .count()
              << " ms after the loop ended" << std::endl;
  }
  EXPECT_NE(read_file(shield_log).find("The mount at " + www + " was taken off."), std::string::npos)
      << "no mount was made";
}

// The site's directory moved aside, a symbolic link to another directory
// put at its path and, after a rescan, the directory put back: the link and
// the directory it names are left alone, their pages are not served, and the
// put-back site keeps what visitors uploaded and is protected as before.
TEST(MountSystemTest, ASiteSwappedForALinkAndPutBackKeepsItsUploadsAndIsProtectedAgain) {
  std::string missing = vorn::system_test::missing_prerequisite();
  if (missing.empty()) missing = vorn::testing::httpd_missing();
  if (!missing.empty()) GTEST_SKIP() << "the whole system cannot run here: " << missing;
  DemoSettings settings;
  settings.locked_on_loop_image = false;
  DemoSystem demo(settings);
  ASSERT_TRUE(vorn::system_test::b_hdb_loaded_on_a(demo, "demo-www", 60s))
      << vorn::system_test::all_logs(demo.a());
  const std::string kUpload = "a visitor's picture\n", kElsewhere = "the page of another directory\n";
  const fs::path www = demo.a_www(), real = www.parent_path() / "www.real",
                 elsewhere = demo.root() / "elsewhere";
  const fs::path upload = www / "uploads" / "photo.jpg";
  std::ofstream(upload) << kUpload;
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "index.html") << kElsewhere;
  fs::permissions(elsewhere, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const auto before = contents(elsewhere);
  auto body_of = [&](const std::string& target) {
    try {
      return vorn::testing::http_request(static_cast<std::uint16_t>(demo.http_port()), "GET", target).body;
    } catch (const std::exception& e) {
      return std::string("no answer: ") + e.what();
    }
  };
  // Scans of the site's directory host A's log tells of, walked or left out.
  auto scans = [&] {
    std::size_t n = 0;
    std::istringstream logs(vorn::system_test::all_logs(demo.a()));
    for (std::string line; std::getline(logs, line);)
      if (line.find("[Policy Name]=demo-www ") != std::string::npos &&
          (line.find("Enum dir finished!") != std::string::npos ||
           line.find("Scan left out: the monitor directory is not the one") != std::string::npos))
        ++n;
    return n;
  };

  const std::size_t scans_before = scans();
  fs::rename(www, real);
  fs::create_directory_symlink(elsewhere, www);
  // The scheduled rescan comes within its minute.
  ASSERT_TRUE(wait_until([&] { return scans() > scans_before; }, 150s))
      << vorn::system_test::all_logs(demo.a());
  EXPECT_EQ(body_of("/index.html").find(kElsewhere), std::string::npos)
      << "the linked directory's page was served";
  EXPECT_TRUE(fs::is_symlink(www)) << "the link was taken away";
  EXPECT_EQ(contents(elsewhere), before) << "the linked directory was changed";

  // Put back as an administrator would.
  auto r = run_program("/bin/rm", {www.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  r = run_program("/bin/mv", {real.string(), www.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_file(upload), kUpload) << "the upload is gone; host A's log:\n" << read_file(demo.a_log());
  for (const auto& e : fs::recursive_directory_iterator(demo.a() / "cfg" / "evidence"))
    EXPECT_FALSE(e.is_regular_file() && read_file(e.path()) == kUpload)
        << "the upload went to evidence: " << e.path();

  // Protected as before: a defaced page comes back.
  const std::string trusted = read_file(demo.b_www() / "index.html");
  std::ofstream(www / "index.html", std::ios::trunc) << "defaced\n";
  EXPECT_TRUE(wait_until([&] { return read_file(www / "index.html") == trusted; }, 60s))
      << "the defaced page did not come back; host A's log:\n"
      << read_file(demo.a_log());
  EXPECT_TRUE(wait_until([&] { return body_of("/index.html") == trusted; }, 30s)) << body_of("/index.html");
  EXPECT_EQ(read_file(upload), kUpload);
}

}  // namespace
