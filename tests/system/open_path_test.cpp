// The open path of a protected site on the demo (apache2 with the connector
// module in front of host A's demo/www): what a remembered verdict must not
// hide, a web server's page while host A is stopped, and what readers see
// while a tamperer writes. One demo serves every case.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "demo_system.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "httpd_fixture.h"
#include "process_load.h"
#include "vorn/web_epoch.h"

namespace fs = std::filesystem;
using namespace vorn::system_test;
using vorn::testing::read_file;

namespace {

constexpr auto kRepair = std::chrono::seconds(30);
constexpr const char* kDenyPage = "Site is being maintained.";

// One busy process per processor until the end of the scope.
class CpuLoad {
 public:
  CpuLoad() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      const int pid = ::fork();
      if (pid == 0) {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (int pid : pids_) vorn::testing::signal_process(pid, SIGKILL);
    for (int pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<int> pids_;
};

// Written as a tamperer writes: truncated, then the new text, then closed.
bool overwrite(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

class OpenPathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = missing_prerequisite();
    if (missing_.empty()) missing_ = vorn::testing::httpd_missing();
    if (missing_.empty()) demo_ = new DemoSystem(false);
  }
  static void TearDownTestSuite() {
    delete demo_;
    demo_ = nullptr;
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << "the whole system cannot run here: " << missing_;
  }
  static DemoSystem& demo() { return *demo_; }
  static vorn::testing::HttpResponse get(const std::string& target) {
    return vorn::testing::http_request(static_cast<std::uint16_t>(demo().http_port()), "GET", target);
  }
  static std::string body_of(const std::string& target) {
    try {
      return get(target).body;
    } catch (const std::exception& e) {
      return std::string("no answer: ") + e.what();
    }
  }
  // Waits until the page is served as host B keeps it.
  static void await_intact(const std::string& page) {
    const std::string trusted = read_file(demo().b_www() / page);
    ASSERT_TRUE(wait_until([&] { return read_file(demo().a_www() / page) == trusted; }, kRepair))
        << page << " was not put back; host A's log:\n"
        << read_file(demo().a_log());
    ASSERT_TRUE(wait_until([&] { return body_of("/" + page) == trusted; }, kRepair))
        << page << " is not served again: " << body_of("/" + page);
  }

  static inline std::string missing_;
  static inline DemoSystem* demo_ = nullptr;
};

// A remembered verdict of many reads must not let a write through, nor a
// tampered page out to the web server.
TEST_F(OpenPathTest, ManyReadsBeforeChangeNothing) {
  const fs::path locked = demo().a_locked() / "index.html";
  const std::string before = read_file(locked);
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(read_file(locked).empty());
  errno = 0;
  const int fd = ::open(locked.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  EXPECT_LT(fd, 0) << "a write-intent open of a protected file was let through after many reads";
  EXPECT_EQ(errno, EPERM);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(read_file(locked), before);

  const std::string trusted = read_file(demo().b_www() / "about.html");
  for (int i = 0; i < 500; ++i) ASSERT_EQ(get("/about.html").body, trusted) << "request " << i;
  {
    Stopped held(demo().pid_of("host B"));
    ASSERT_TRUE(overwrite(demo().a_www() / "about.html", "defaced\n"));
    // From the write on, the tampered text is never served.
    for (int i = 0; i < 50; ++i) {
      const std::string body = body_of("/about.html");
      EXPECT_NE(body.find(kDenyPage), std::string::npos) << "request " << i << " after the tamper: " << body;
    }
  }
  await_intact("about.html");
}

// New files in a directory whose writes are refused: each create is refused
// as it happens, with every processor busy. The create's notice may reach
// host A before the open is decided, and host A then moves the file into its
// evidence directory: the open stays refused all the same.
TEST_F(OpenPathTest, NoNewFileInALockedDirectoryUnderLoad) {
  int through = 0;
  std::string first;
  {
    CpuLoad load;
    for (int i = 0; i < 1000; ++i) {
      const fs::path file = demo().a_locked() / ("new-" + std::to_string(i) + ".html");
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      ++through;
      if (first.empty()) first = file.string();
      ::close(fd);
    }
  }
  EXPECT_EQ(through, 0) << "of 1000 creates let through under load, the first " << first
                        << "\nvornshield's log:\n"
                        << read_file(demo().a() / "log" / "vornshield.log") << "\nhost A's lines of it:\n"
                        << [&] {
                             std::string out, log = read_file(demo().a_log());
                             const std::string name = fs::path(first).filename().string();
                             for (std::size_t at = 0, end; !name.empty() && at < log.size(); at = end + 1) {
                               end = log.find('\n', at);
                               if (end == std::string::npos) end = log.size();
                               if (log.compare(at, end - at, name) != 0 &&
                                   log.substr(at, end - at).find(name) != std::string::npos)
                                 out += log.substr(at, end - at) + "\n";
                             }
                             return out;
                           }();
}

// Readers through apache2 and the module while a tamperer keeps writing a
// page: each answer is the good page or a refusal, never the tamperer's. A
// page opened or mapped before the tamperer's open was judged is caught by
// the module's look at the file before the answer leaves.
TEST_F(OpenPathTest, ReadersNeverGetTheTamperersPage) {
  const std::string trusted = read_file(demo().b_www() / "about.html");
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, refused{0}, tampered{0}, failed{0};
  std::mutex sample_mutex;
  std::string sample;
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        std::string body;
        int status = 0;
        try {
          auto response = get("/about.html");
          body = response.body;
          status = response.status;
        } catch (...) {
          ++failed;
          continue;
        }
        // Refused: the deny page, the open refused (403), the page missing
        // while the changed copy is moved out before the good one is back
        // (404), or the read refused (500, or the good page cut short).
        if (status == 403 || status == 404 || status == 500 ||
            (body.size() < trusted.size() && trusted.starts_with(body))) {
          ++refused;
        } else if (body == trusted) {
          ++served;
        } else if (body.find(kDenyPage) != std::string::npos) {
          ++refused;
        } else {
          ++tampered;
          std::lock_guard<std::mutex> lock(sample_mutex);
          if (sample.empty()) sample = body;
        }
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int writes = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (overwrite(demo().a_www() / "about.html", "defaced " + std::to_string(writes) + "\n")) ++writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  done = true;
  for (auto& t : readers) t.join();
  std::cout << "tamperer writes " << writes << "; answers: " << served << " good, " << refused << " refused, "
            << tampered << " tampered, " << failed << " failed\n";
  EXPECT_GT(writes, 0);
  EXPECT_GT(served + refused, 0);
  EXPECT_EQ(tampered, 0) << "for example: " << sample;
  await_intact("about.html");
}

// A page changed through another name than the site's: a hard link made
// outside the site, or a truncate by path. In the locked directory a
// write-intent open is refused as it happens; a truncate by path, which the
// kernel lets be refused only by holding every read, is put back at once. In
// the served one each is let through, but apache2 never sends the changed
// bytes, nor an empty page, and the page is back at once (the rescan, a
// minute away, is not what puts it back).
TEST_F(OpenPathTest, AChangeThroughAnotherNameIsJudgedAsThePage) {
  const fs::path outside = demo().root() / "outside";
  fs::create_directories(outside);
  const fs::path locked = demo().a_locked() / "index.html";
  const std::string locked_before = read_file(locked);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(read_file(locked), locked_before);
  const fs::path locked_link = outside / "locked-index.html";
  ASSERT_EQ(::link(locked.c_str(), locked_link.c_str()), 0) << std::strerror(errno);
  errno = 0;
  const int fd = ::open(locked_link.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  EXPECT_LT(fd, 0) << "a write-intent open through a hard link outside the locked directory was let through";
  EXPECT_EQ(errno, EPERM);
  if (fd >= 0) ::close(fd);
  for (const fs::path& name : {locked_link, locked}) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::truncate(name.c_str(), 0), 0) << std::strerror(errno);
    const bool back =
        wait_until([&] { return read_file(locked) == locked_before; }, std::chrono::seconds(10));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "truncate(" << name << ", 0) in the locked directory: back after " << ms << " ms\n";
    EXPECT_TRUE(back) << "not put back within 10 s; host A's log:\n" << read_file(demo().a_log());
  }

  const std::string page = "about.html";
  const std::string trusted = read_file(demo().b_www() / page);
  const fs::path served = demo().a_www() / page;
  const fs::path link = outside / "www-about.html";
  // Evidence rows made before (by the other cases on this demo) are not this case's.
  const fs::path evidence = demo().a() / "cfg" / "evidence" / "demo-www.db";
  auto sql = [&](const std::string& query) {
    return vorn::testing::run_program("/usr/bin/sqlite3", {evidence.string(), query}).out;
  };
  const std::string rows_before =
      std::to_string(std::atoll(sql("SELECT coalesce(max(rowid), 0) FROM evidence_log").c_str()));
  const std::size_t log_before = read_file(demo().a_log()).size();
  // Host A's lines naming the page since then: what made each row.
  auto page_lines = [&] {
    std::string out;
    const std::string log = read_file(demo().a_log());
    for (std::size_t at = std::min(log_before, log.size()), end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      if (log.substr(at, end - at).find("/" + page) != std::string::npos) out += log.substr(at, end - at + 1);
    }
    return out;
  };
  // Readers through apache2 for as long as the changes last.
  std::atomic<bool> done{false};
  std::atomic<int> polls{0}, changed{0}, empty{0};
  std::mutex sample_mutex;
  std::string sample;
  std::thread reader_thread([&] {
    while (!done) {
      vorn::testing::HttpResponse r;
      try {
        r = get("/" + page);
      } catch (...) {
        continue;
      }
      ++polls;
      if (r.status != 200 || r.body == trusted || r.body.find(kDenyPage) != std::string::npos) continue;
      ++(r.body.empty() ? empty : changed);
      std::lock_guard<std::mutex> lock(sample_mutex);
      if (sample.empty()) sample = r.body;
    }
  });
  struct Joined {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joined() {
      done = true;
      thread.join();
    }
  } reader{done, reader_thread};
  struct Change {
    const char* what;
    std::function<bool()> make;
  } changes[] = {
      {"a write through a hard link outside the site", [&] { return overwrite(link, "defaced\n"); }},
      {"truncate(link, 0)", [&] { return ::truncate(link.c_str(), 0) == 0; }},
      {"truncate(page, 0)", [&] { return ::truncate(served.c_str(), 0) == 0; }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    ASSERT_TRUE(wait_until([&] { return read_file(served) == trusted; }, kRepair));
    // Some polls of the good page first.
    const int before = polls;
    ASSERT_TRUE(wait_until([&] { return polls >= before + 3; }, kRepair)) << "apache2 does not answer";
    // A link to the page as it stands (a page put back is another file).
    fs::remove(link);
    ASSERT_EQ(::link(served.c_str(), link.c_str()), 0) << std::strerror(errno);
    const int changed_before = changed, empty_before = empty;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(change.make()) << std::strerror(errno) << "; host A's log:\n" << read_file(demo().a_log());
    const bool back = wait_until([&] { return read_file(served) == trusted; }, std::chrono::seconds(10));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::cout << change.what << ": the page was back after " << ms << " ms\n";
    EXPECT_TRUE(back) << "not put back within 10 s; host A's log:\n" << read_file(demo().a_log());
    const int after = polls;
    ASSERT_TRUE(wait_until([&] { return polls >= after + 20; }, kRepair)) << "apache2 does not answer";
    EXPECT_EQ(changed - changed_before, 0) << "apache2 served the changed bytes";
    EXPECT_EQ(empty - empty_before, 0) << "apache2 served the page empty";
  }
  done = true;
  fs::remove_all(outside);
  std::cout << polls << " polls through apache2: " << changed << " with changed bytes, " << empty
            << " empty\n";
  EXPECT_GT(polls, 10);
  EXPECT_EQ(changed, 0) << "for example: " << sample;
  await_intact(page);
  // Each changed copy went to evidence, its row naming this process as the
  // writer, though the change came through another name.
  const std::string writer =
      std::to_string(::getpid()) + "|" + fs::read_symlink("/proc/self/exe").string() + "|root";
  std::string rows;
  auto page_rows = [&] {
    rows = sql("SELECT writer_pid, writer_program, writer_user, src_path FROM evidence_log WHERE rowid > " +
               rows_before + " AND src_path LIKE '%/" + page + "'");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; at < rows.size(); at = end + 1) {
      end = rows.find('\n', at);
      if (end == std::string::npos) end = rows.size();
      if (end > at) lines.push_back(rows.substr(at, end - at));
    }
    return lines;
  };
  EXPECT_TRUE(wait_until([&] { return page_rows().size() >= std::size(changes); }, kRepair))
      << "fewer evidence rows than changes:\n"
      << rows;
  for (const std::string& row : page_rows())
    EXPECT_EQ(row.rfind(writer, 0), 0u) << row << "\nhost A's lines of " << page << ":\n" << page_lines();
}

// Host A's web verdict epoch: the web server's account reads it and can
// neither write nor replace it, and a write-intent open of a protected page
// moves it on before the write is let through.
TEST_F(OpenPathTest, TheWebAccountReadsTheEpochButCannotChangeIt) {
  std::smatch port;
  const std::string cfg = read_file(demo().a() / "cfg" / "a_cfg.xml");
  ASSERT_TRUE(std::regex_search(cfg, port, std::regex("<a_port>\\s*([0-9]+)"))) << cfg;
  const std::string path = vorn::web_epoch_file("", port[1]);
  vorn::WebEpochView view(path);
  const auto before = view.read();
  ASSERT_TRUE(before) << path << " is not published as a file of root's alone";
  const passwd* web = ::getpwnam("www-data");
  if (!web) GTEST_SKIP() << "no www-data account";
  const uid_t uid = web->pw_uid;
  const gid_t gid = web->pw_gid;
  const int pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    int failures = 0;
    const int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ro < 0) failures |= 1;  // cannot read it
    if (::open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0) failures |= 2;
    if (::unlink(path.c_str()) == 0) failures |= 4;
    const std::string other = path + ".web";
    if (::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) >= 0) failures |= 8;
    if (::chmod(path.c_str(), 0666) == 0) failures |= 16;
    ::_exit(failures);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not readable, 2: opened for writing, 4: removed, 8: another made "
                                       "beside it, 16: made writable; 100: could not become www-data";

  // A write moves it: at its write-intent open, or once it is seen (a page
  // put back a moment ago has its opens let be by the kernel, as any page
  // every open passes of).
  ASSERT_TRUE(overwrite(demo().a_www() / "about.html", "defaced\n"));
  std::optional<std::uint64_t> after;
  EXPECT_TRUE(wait_until(
      [&] {
        after = view.read();
        return after && *after > *before;
      },
      std::chrono::seconds(5)))
      << "a write left the epoch as it was";
  await_intact("about.html");
}

// Host A stopped: the web server's page is answered by the failure action
// within the read time-out (two fifths of it for the module's question, as
// much for the open), not after the driver's reply time-out; the bound below only
// tells the two apart, the time itself is the benchmark's.
TEST_F(OpenPathTest, HostAStoppedTheWebServerIsAnsweredWithinTheSetting) {
  const std::string trusted = read_file(demo().b_www() / "index.html");
  {
    Stopped held(demo().pid_of("host A"));
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    std::atomic<long> slowest_ms{0};
    for (int c = 0; c < 10; ++c) {
      clients.emplace_back([&, c] {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string body = body_of(c % 2 ? "/index.html" : "/about.html");
        const long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                .count();
        long seen = slowest_ms.load();
        while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
        }
        if (body.find("no answer") == std::string::npos) ++good;
      });
    }
    for (auto& t : clients) t.join();
    std::cout << "10 requests with host A stopped; the slowest took " << slowest_ms << " ms\n";
    EXPECT_EQ(good, 10);
    EXPECT_LT(slowest_ms, 10000);
  }
  EXPECT_TRUE(wait_until([&] { return body_of("/index.html") == trusted; }, kRepair));
}

}  // namespace
