// Every change to a protected page, whatever call makes it, through the
// staged programs of the demo (vornshield, host A and host B on loopback,
// apache2 with the module): a truncate by path and a table of callers against
// the locked directory (RW-Switch) are each refused as they happen, or put
// back at once with an evidence row naming the writing process, while apache2
// never serves the page empty or changed; so is a write through a shared
// mapping. A page put back or published is let be by the kernel within
// seconds, and reads of a locked page are answered without host A, its
// writes still refused. And a stopped host A is told in words, in
// vornshield's log and then in host A's own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "demo_system.h"
#include "fakes/fanotify_marks.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "httpd_fixture.h"
#include "process_load.h"
#include "staged_programs.h"

namespace fs = std::filesystem;
using namespace vorn::system_test;
using vorn::testing::read_file;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRepair = std::chrono::seconds(30);
// A change the kernel let through is put back at once: the goal is 100 ms,
// printed for each change. The bound asserted is one a loaded machine meets
// and the periodic rescan (a minute away) does not.
constexpr auto kBackWithin = std::chrono::seconds(5);
// How long a late put-back is still waited for, so that its time is printed.
constexpr auto kLateLimit = std::chrono::seconds(20);
// The line vornshield writes once a minute (a period of its setting) while
// host A (client 1 of its port) answers nothing, from an open held a few
// seconds on. It names the client, how long it has been silent, then each
// held operation by its path and how long that one has waited; "{path}"
// stands for the held page's path.
constexpr const char* kSilentHostLine =
    R"(Host A \(client 1[^)]*\) has not answered for [0-9]+ s.*{path}.*waiting [0-9]+ s)";
// Host A's own line once it answers again (its next check of the rules in force).
constexpr const char* kSilentHostALine =
    R"(This host left the driver's questions unanswered for [0-9]+ s: [0-9]+ operation)";
constexpr const char* kDenyPage = "Site is being maintained.";
const fs::path kCaller = VORN_WRITE_CALLER;

// The ways of writing the table tries against the locked directory, each on
// a page of its own (named after it). Each open is one the kernel lets be
// refused as it happens, whatever call makes it: those rows pass only when
// refused. "held" writes through a descriptor opened before vornshield
// started, which cannot be refused: it may be put back.
struct Caller {
  std::string how;
  bool must_refuse;
};
const std::vector<Caller> kCallers = {{"open", true},  {"openat", true},   {"openat2", true},
                                      {"creat", true}, {"io_uring", true}, {"int80", true},
                                      {"held", false}};

std::string page_text(const std::string& site, const std::string& name) {
  std::string text = "<html><body><h1>" + name + " of " + site + "</h1>\n";
  while (text.size() < 2000) text += "<p>a line of the page " + name + " that a tamperer overwrites</p>\n";
  return text + "</body></html>\n";
}

std::string tamper_text(const std::string& how) {
  return "defaced by " + how + "\n";
}

// The pages of both hosts' two sites: index.html and truncate.html in each,
// a page for each caller in the locked one.
void lay_out_pages(const fs::path& root) {
  for (const char* host : {"a", "b"})
    for (const std::string site : {"www", "www-locked"}) {
      const fs::path dir = root / host / "demo" / site;
      fs::create_directories(dir);
      std::vector<std::string> names = {"index.html", "truncate.html"};
      if (site == "www-locked") {
        for (const auto& c : kCallers) names.push_back(c.how + ".html");
        names.insert(names.end(), {"moved.html", "over.html"});
      }
      for (const auto& name : names) std::ofstream(dir / name, std::ios::binary) << page_text(site, name);
    }
}

// Host A has loaded host B's signed HDB of the policy.
void wait_for_b_hdb_on_a(DemoSystem& demo, const std::string& policy) {
  ASSERT_TRUE(b_hdb_loaded_on_a(demo, policy, kRepair))
      << "host A did not load host B's HDB of " << policy << ":\n"
      << all_logs(demo.a());
}

// The last lines of a file, for a failure's message.
std::string last_lines(const fs::path& file, std::size_t count = 30) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out;
}

// The processes an evidence row names as the writer of a path.
struct Writer {
  long long pid = 0;
  std::string program, user;
};

std::vector<Writer> writers_of(const fs::path& db_file, const fs::path& page) {
  std::vector<Writer> out;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return out;
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  sqlite3_busy_timeout(db.get(), 1000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(
          db.get(), "SELECT writer_pid, writer_program, writer_user FROM evidence_log WHERE src_path = ?", -1,
          &stmt, nullptr) != SQLITE_OK)
    return out;
  sqlite3_bind_text(stmt, 1, page.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto text = [&](int col) {
      auto p = sqlite3_column_text(stmt, col);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    out.push_back({sqlite3_column_int64(stmt, 0), text(1), text(2)});
  }
  sqlite3_finalize(stmt);
  return out;
}

// What write_caller printed: its first word and its name=value fields.
struct Outcome {
  std::string kind, line;
  std::map<std::string, std::string> fields;
  long long number(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? 0 : std::atoll(it->second.c_str());
  }
};

Outcome outcome_of(const std::string& out) {
  Outcome o;
  std::istringstream lines(out);
  // The last line ("held" prints one before it writes).
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) o.line = line;
  o.kind = o.line.substr(0, o.line.find(' '));
  const std::regex field(R"(([a-z_]+)=(\S+))");
  for (std::sregex_iterator m(o.line.begin(), o.line.end(), field), end; m != end; ++m)
    o.fields[(*m)[1]] = (*m)[2];
  return o;
}

long long monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class PutBackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = missing_prerequisite();
    if (missing_.empty()) missing_ = vorn::testing::httpd_missing();
    if (!missing_.empty()) return;
    DemoSettings settings;
    settings.locked_on_loop_image = false;
    // The descriptor is opened before vornshield starts and marks anything.
    settings.prepare = [](const fs::path& root) {
      lay_out_pages(root);
      const fs::path page = root / "a" / "demo" / "www-locked" / "held.html";
      held_ = std::make_unique<Started>(kCaller,
                                        std::vector<std::string>{"held", page.string(), tamper_text("held")},
                                        root, root / "held.out");
      if (!held_->printed("held pid=")) throw std::runtime_error("write_caller held: " + held_->out());
    };
    demo_ = new DemoSystem(settings);
  }
  static void TearDownTestSuite() {
    delete demo_;
    demo_ = nullptr;
    held_.reset();
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << "the whole system cannot run here: " << missing_;
    ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo(), "demo-www"));
    ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo(), "demo-www-locked"));
  }
  static DemoSystem& demo() { return *demo_; }

  // Has the caller change the page and checks what came of it: refused as
  // it happened with the page unchanged, or (unless it must be refused) put
  // back whole within kBackWithin with an evidence row naming the caller's
  // process, which still runs and holds the file open. Returns what happened,
  // for the summary.
  static std::string change_and_check(const std::string& how, const std::string& site,
                                      const std::string& name, bool must_refuse) {
    const fs::path page = demo().a() / "demo" / site / name;
    const fs::path evidence = demo().a() / "cfg" / "evidence" / ("demo-" + site + ".db");
    const std::string trusted = page_text(site, name);
    EXPECT_EQ(read_file(page), trusted) << "the page was not whole before the change";
    std::unique_ptr<Started> started;
    Started* caller = held_.get();
    if (how == "held") {
      vorn::testing::signal_process(held_->pid(), SIGUSR1);
    } else {
      started =
          std::make_unique<Started>(kCaller, std::vector<std::string>{how, page.string(), tamper_text(how)},
                                    demo().root(), demo().root() / (how + "-" + site + ".out"));
      caller = started.get();
    }
    Outcome o;
    const bool ended = wait_until(
        [&] {
          o = outcome_of(caller->out());
          return o.kind == "written" || o.kind == "refused" || o.kind == "failed" || o.kind == "unsupported";
        },
        kRepair);
    if (!ended) {
      ADD_FAILURE() << "write_caller " << how << " said nothing of its change: " << caller->out();
      return "no result";
    }
    if (o.kind == "refused") {
      const int err = static_cast<int>(o.number("errno"));
      EXPECT_TRUE(err == EPERM || err == EACCES) << o.line;
      EXPECT_EQ(read_file(page), trusted) << "the page changed though " << o.fields["step"] << " was refused";
      return "refused (" + std::string(std::strerror(err)) + " from " + o.fields["step"] + ") after " +
             std::to_string(o.number("took_us")) + " us";
    }
    if (o.kind != "written") {
      ADD_FAILURE() << "write_caller " << how << ": " << o.line;
      return "no result: " + o.line;
    }
    EXPECT_FALSE(must_refuse) << how << " was let through: its open can be refused as it happens";
    const long long written_ns = o.number("at");
    long long back_ns = 0;
    const bool back = wait_until(
        [&] {
          if (read_file(page) != trusted) return false;
          back_ns = monotonic_ns();
          return true;
        },
        kLateLimit);
    const long long back_ms = (back_ns - written_ns) / 1000000;
    EXPECT_TRUE(back) << "not put back within " << kLateLimit.count() << " s; host A's log:\n"
                      << last_lines(demo().a_log());
    if (back) {
      EXPECT_LE(back_ms, std::chrono::milliseconds(kBackWithin).count()) << "put back late";
    }
    // The change's evidence row names the process that made it (still running).
    const long long pid = o.number("pid");
    const std::string program = fs::canonical(kCaller).string();
    std::vector<Writer> writers;
    const bool named = wait_until(
        [&] {
          writers = writers_of(evidence, page);
          for (const auto& w : writers)
            if (w.pid == pid && w.program == program) return true;
          return false;
        },
        std::chrono::seconds(10));
    std::string rows;
    for (const auto& w : writers) rows += std::to_string(w.pid) + "|" + w.program + "|" + w.user + "\n";
    EXPECT_TRUE(named) << "no evidence row in " << evidence << " names process " << pid << " (" << program
                       << ") as the writer of " << page << "; its rows (pid|program|user):\n"
                       << rows;
    caller->stop(SIGTERM, kRepair);
    return "let through (" + std::to_string(o.number("took_us")) + " us), " +
           (back ? "back after " + std::to_string(back_ms) + " ms"
                 : "not back after " + std::to_string(kLateLimit.count()) + " s") +
           (named          ? ", its evidence row names the writer"
            : rows.empty() ? ", no evidence row"
                           : ", its evidence rows name " + rows.substr(0, rows.size() - 1));
  }

  static inline std::string missing_;
  static inline DemoSystem* demo_ = nullptr;
  static inline std::unique_ptr<Started> held_;
};

// A truncate by path of a page of each mode. apache2 serves the Timing-Sync
// page meanwhile and never sends it empty or changed (the deny page is
// fine); the demo's apache2 serves only demo/www.
TEST_F(PutBackTest, ATruncateByPathIsRefusedOrPutBackAtOnce) {
  struct Case {
    std::string site;
    bool served;
  } cases[] = {{"www-locked", false}, {"www", true}};
  const std::string trusted = page_text("www", "truncate.html");
  for (const auto& c : cases) {
    SCOPED_TRACE("truncate(" + c.site + "/truncate.html, 0)");
    std::atomic<bool> done{false};
    std::atomic<int> good{0}, deny{0}, other_status{0}, empty{0}, changed{0};
    std::mutex sample_mutex;
    std::string sample;
    std::thread poller;
    if (c.served) {
      poller = std::thread([&] {
        while (!done) {
          vorn::testing::HttpResponse r;
          try {
            r = vorn::testing::http_request(static_cast<std::uint16_t>(demo().http_port()), "GET",
                                            "/truncate.html");
          } catch (...) {
            ++other_status;
            continue;
          }
          if (r.status != 200) {
            ++other_status;
          } else if (r.body == trusted) {
            ++good;
          } else if (r.body.find(kDenyPage) != std::string::npos) {
            ++deny;
          } else {
            ++(r.body.empty() ? empty : changed);
            std::lock_guard<std::mutex> lock(sample_mutex);
            if (sample.empty()) sample = r.body.substr(0, 200);
          }
        }
      });
      EXPECT_TRUE(wait_until([&] { return good >= 3; }, kRepair))
          << "apache2 did not serve the page: " << good << " good answers, " << deny << " deny pages, "
          << other_status << " other answers";
    }
    const std::string what = change_and_check("truncate", c.site, "truncate.html", false);
    if (c.served) {
      // Some answers after the page is back, then the tally.
      const int seen = good + deny;
      EXPECT_TRUE(wait_until([&] { return good + deny >= seen + 20; }, kRepair))
          << "apache2 stopped answering";
      done = true;
      poller.join();
    }
    std::cout << "truncate(" << c.site << "/truncate.html, 0): " << what;
    if (c.served)
      std::cout << "; apache2 meanwhile: " << good << " good, " << deny << " deny pages, " << other_status
                << " other answers, " << empty << " empty, " << changed << " changed";
    std::cout << std::endl;
    EXPECT_EQ(empty + changed, 0) << "apache2 served the page empty or changed, for example: " << sample;
  }
}

// Each way of writing against a page of the locked directory (the 32-bit
// call gate's below, where the kernel has it).
TEST_F(PutBackTest, EveryCallersWriteToALockedPageIsRefusedOrPutBackAtOnce) {
  std::vector<std::string> summary;
  for (const auto& [how, must_refuse] : kCallers) {
    if (how == "int80") continue;
    SCOPED_TRACE(how);
    summary.push_back(how + ": " + change_and_check(how, "www-locked", how + ".html", must_refuse));
    std::cout << summary.back() << std::endl;
  }
  std::cout << "callers against a locked page:\n";
  for (const auto& line : summary) std::cout << "  " << line << "\n";
}

// A run of its own, skipped before any demo starts where the kernel has no
// 32-bit emulation (the gate raises SIGSEGV there).
class ThirtyTwoBitGateTest : public PutBackTest {
 protected:
  static void SetUpTestSuite() {
    const auto probe = vorn::testing::run_program(kCaller, {"int80-probe", "/", "-"});
    gate_missing_ = probe.exit_code == 0 ? "" : "the 32-bit call gate is not there: " + probe.out;
    if (gate_missing_.empty()) PutBackTest::SetUpTestSuite();
  }
  void SetUp() override {
    if (!gate_missing_.empty()) GTEST_SKIP() << gate_missing_;
    PutBackTest::SetUp();
  }
  static inline std::string gate_missing_;
};

TEST_F(ThirtyTwoBitGateTest, AWriteThroughTheGateToALockedPageIsRefusedOrPutBackAtOnce) {
  std::cout << "int80: " << change_and_check("int80", "www-locked", "int80.html", true) << std::endl;
}

// A page just put back or published is read until the kernel lets its opens
// be: within two seconds of it being in place, a loaded machine some more.
constexpr auto kUnheldWithin = std::chrono::seconds(10);

// Whether vornshield's permission group lets the page's opens be (its mark's
// ignore mask), as the kernel shows it.
bool opens_let_be(DemoSystem& demo, const fs::path& page) {
  const auto mark = vorn::testing::file_mark_of(demo.pid_of("vornshield"), page);
  return mark && (mark->ignored_mask & FAN_OPEN_PERM);
}

// A page just put back, and one just published by host B, are read by the
// site's readers at once: the kernel stops holding their opens within
// seconds (not only once they have been watched for minutes), and a write
// to each holds them again and is put back.
TEST_F(PutBackTest, APagePutBackOrPublishedIsUnheldAgain) {
  auto unheld_then_written = [](const fs::path& page, const std::string& text) {
    const auto placed = Clock::now();
    const bool unheld =
        wait_until([&] { return read_file(page) == text && opens_let_be(demo(), page); }, kUnheldWithin);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - placed).count();
    std::cout << page.filename().string() << ": opens " << (unheld ? "let be" : "still held") << " after "
              << took << " ms of reads" << std::endl;
    EXPECT_TRUE(unheld) << "its opens are still held " << kUnheldWithin.count() << " s after it was in place";
    // A write-intent open is let through, as every open of a Timing-Sync
    // page is: its write holds the page's opens again before it returns,
    // and is put back.
    const int fd = ::open(page.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, "defaced\n", 8), 8);
    EXPECT_FALSE(opens_let_be(demo(), page)) << "a write left the page's opens let be";
    ::close(fd);
    EXPECT_TRUE(wait_until([&] { return read_file(page) == text; }, kBackWithin))
        << "its write was not put back";
  };
  {
    SCOPED_TRACE("put back");
    const fs::path page = demo().a_www() / "index.html";
    const std::string trusted = page_text("www", "index.html");
    ASSERT_EQ(read_file(page), trusted);
    std::ofstream(page, std::ios::binary | std::ios::trunc) << tamper_text("the test");
    ASSERT_TRUE(wait_until([&] { return read_file(page) == trusted; }, kBackWithin)) << "not put back";
    unheld_then_written(page, trusted);
  }
  {
    SCOPED_TRACE("published");
    const fs::path page = demo().a_www() / "fresh.html";
    const std::string fresh = page_text("www", "fresh.html");
    std::ofstream(demo().b_www() / "fresh.html", std::ios::binary) << fresh;
    ASSERT_TRUE(wait_until([&] { return read_file(page) == fresh; }, kRepair)) << "not published";
    unheld_then_written(page, fresh);
  }
}

// A write through a shared mapping of a Timing-Sync page (the writer keeps
// its descriptor and mapping: no write call, no close) is put back at once,
// its evidence row naming the writer, and apache2 never serves it changed.
TEST_F(PutBackTest, AWriteThroughASharedMappingIsPutBackAtOnce) {
  const std::string trusted = page_text("www", "index.html");
  // Host A's scan at start would find the change too, naming no writer.
  const std::string scanned =
      "[Policy Name]=demo-www [root-dir]=" + demo().a_www().string() + " [info]=Scan directory finished.";
  ASSERT_TRUE(
      wait_until([&] { return read_file(demo().a_log()).find(scanned) != std::string::npos; }, kRepair))
      << "host A did not finish its first scan of demo/www";
  std::atomic<bool> done{false};
  std::atomic<int> good{0}, changed{0};
  std::thread poller([&] {
    while (!done) {
      try {
        const auto r =
            vorn::testing::http_request(static_cast<std::uint16_t>(demo().http_port()), "GET", "/index.html");
        if (r.status == 200 && r.body == trusted) ++good;
        if (r.status == 200 && r.body != trusted && r.body.find(kDenyPage) == std::string::npos) ++changed;
      } catch (...) {
      }
    }
  });
  EXPECT_TRUE(wait_until([&] { return good >= 3; }, kRepair)) << "apache2 did not serve the page";
  const std::string what = change_and_check("mmap", "www", "index.html", false);
  const int seen = good;
  EXPECT_TRUE(wait_until([&] { return good >= seen + 20; }, kRepair)) << "apache2 stopped answering";
  done = true;
  poller.join();
  std::cout << "mmap(www/index.html): " << what << "; apache2 meanwhile: " << good << " good, " << changed
            << " changed" << std::endl;
  EXPECT_EQ(changed, 0) << "apache2 served the page written through the mapping";
}

// Read-only opens of a page of the locked directory (RW-Switch, reads
// allowed) are answered without host A once it has let its verdict be kept;
// a write-intent open is still asked and refused as it happens.
TEST_F(PutBackTest, ReadsOfALockedPageAreAnsweredWithoutHostAItsWritesStillRefused) {
  const fs::path page = demo().a_locked() / "index.html";
  const std::string record = "[source]=Kernel-Driver [obj_path]=" + page.string() + " ";
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  };
  // Kept from a read once the page is two seconds old (its times are coarse).
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  const auto settled = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec + 3));
  ASSERT_TRUE(wait_until([&] { return std::chrono::system_clock::now() >= settled; }, kRepair));
  EXPECT_EQ(read_file(page), page_text("www-locked", "index.html"));
  constexpr int kOpens = 50;
  const std::size_t before = count(read_file(demo().a_log()), "[fop]=3(READ) [sfop]=16386 " + record);
  for (int i = 0; i < kOpens; ++i) EXPECT_EQ(read_file(page), page_text("www-locked", "index.html"));
  errno = 0;
  const int fd = ::open(page.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int open_errno = errno;
  if (fd >= 0) ::close(fd);
  EXPECT_LT(fd, 0) << "a write-intent open of a locked page was let through";
  EXPECT_EQ(open_errno, EPERM);
  // The refusal's line follows the records of the reads host A was asked.
  std::string log;
  ASSERT_TRUE(wait_until(
      [&] {
        log = read_file(demo().a_log());
        const auto line = log.rfind("Intercept tamper attempt!");
        return line != std::string::npos && log.find(page.string(), line) != std::string::npos;
      },
      kRepair))
      << "host A did not refuse the write-intent open";
  const std::size_t asked = count(log, "[fop]=3(READ) [sfop]=16386 " + record) - before;
  std::cout << kOpens << " read-only opens of a locked page: " << asked << " asked of host A" << std::endl;
  EXPECT_LE(asked, 1u) << "read-only opens of a locked page were asked of host A";
}

// A page of the locked directory renamed over another (which cannot be
// refused): both are back at once, the one it replaced too, as a removed
// page is.
TEST_F(PutBackTest, APageRenamedOverAnotherLockedPageIsPutBackWithIt) {
  const fs::path moved = demo().a_locked() / "moved.html", over = demo().a_locked() / "over.html";
  const std::string moved_text = page_text("www-locked", "moved.html"),
                    over_text = page_text("www-locked", "over.html");
  ASSERT_EQ(read_file(over), over_text);
  const auto t0 = Clock::now();
  ASSERT_EQ(::rename(moved.c_str(), over.c_str()), 0) << std::strerror(errno);
  const bool back =
      wait_until([&] { return read_file(moved) == moved_text && read_file(over) == over_text; }, kLateLimit);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  std::cout << "rename(www-locked/moved.html, over.html): both " << (back ? "back after " : "not back after ")
            << ms << " ms" << std::endl;
  EXPECT_TRUE(back) << "not both back; host A's log:\n" << last_lines(demo().a_log());
  EXPECT_LE(ms, std::chrono::milliseconds(kBackWithin).count()) << "put back late";
}

// ---- host A stopped

// Opens the page read-only again and again as another account than the web
// server's, until destroyed, its test ends or a bound runs out.
class Stranger {
 public:
  Stranger(const fs::path& page, uid_t uid, gid_t gid) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
      const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (std::chrono::steady_clock::now() < end) {
        const int fd = ::open(page.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      ::_exit(0);
    }
  }
  ~Stranger() {
    if (pid_ <= 0) return;
    vorn::testing::signal_process(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

 private:
  pid_t pid_ = -1;
};

std::string regex_escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The lines of the file that match.
std::vector<std::string> matching_lines(const fs::path& file, const std::regex& line_re) {
  std::vector<std::string> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, line_re)) out.push_back(line);
  return out;
}

// A time-stamped line of vornshield's log ("YYYY-MM-DD HH:MM:SS text"): when
// it was written, as the wall clock's seconds.
std::optional<std::time_t> line_time(const std::string& line) {
  std::tm tm{};
  if (!::strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return std::nullopt;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Host A stopped past two of the silence lines' periods (vornshield tells it
// every 15 s here, as it does every minute by default): each line names the
// silence's true length so far, none says that host A answers while it is
// stopped, and once it goes on the line of its return gives the stop's
// length and the opens it left; then host A says so in its own log.
TEST(SilentHostATest, AStoppedHostAIsToldWithItsTrueLengthUntilItAnswersAgain) {
  const std::string missing = missing_prerequisite();
  if (!missing.empty()) GTEST_SKIP() << "the whole system cannot run here: " << missing;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody to open the page as a stranger";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  constexpr int kPeriodS = 15;
  constexpr auto kStopped = std::chrono::seconds(40);
  DemoSettings settings;
  settings.locked_on_loop_image = false;
  settings.env = {"VORN_DEMO_SHIELD_OPTIONS=--silence-line-every=" + std::to_string(kPeriodS)};
  // The stranger reaches the page: the demo's directories are root's alone.
  settings.prepare = [](const fs::path& root) {
    lay_out_pages(root);
    for (const fs::path& dir : {root, root / "a", root / "a" / "demo"}) open_to_others(dir);
  };
  DemoSystem demo(settings);
  ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo, "demo-www"));
  // A page nobody but the product has opened: no verdict of it is kept.
  const fs::path page = demo.a_www() / "truncate.html";
  const std::regex silent_re(std::regex_replace(std::string(kSilentHostLine), std::regex(R"(\{path\})"),
                                                regex_escaped(page.string())));
  const std::regex length_re(R"(has not answered for ([0-9]+) s: ([0-9]+) operations? left unanswered)");
  const std::regex back_re(R"(answers again after ([0-9]+) s of silence; it left ([0-9]+) operations? unanswered)");
  const fs::path shield_log = demo.a() / "log" / "vornshield.log";
  const auto offset = fs::file_size(shield_log);
  const auto since_offset = [&](const std::regex& re) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(shield_log).substr(offset));
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, re)) lines.push_back(line);
    return lines;
  };
  const int host_a = demo.pid_of("host A"), shield = demo.pid_of("vornshield");
  ASSERT_GT(host_a, 0);
  ASSERT_GT(shield, 0);
  std::time_t stopped_at = 0, released_at = 0;
  std::vector<std::string> told, back_while_stopped;
  double shield_cpu = 0;
  {
    Stopped stopped(host_a);
    stopped_at = std::time(nullptr);
    const auto t0 = Clock::now();
    Stranger stranger(page, uid, gid);
    // What the held opens cost vornshield while nobody answers them.
    const double cpu0 = cpu_seconds(shield);
    std::this_thread::sleep_until(t0 + kStopped);
    shield_cpu = cpu_seconds(shield) - cpu0;
    told = since_offset(silent_re);
    back_while_stopped = since_offset(back_re);
    released_at = std::time(nullptr);
  }
  std::cout << "[ figures  ] vornshield's CPU while host A was stopped with opens held: " << shield_cpu << " s in "
            << kStopped.count() << " s (" << 100 * shield_cpu / static_cast<double>(kStopped.count())
            << " % of a core)\n";
  std::cout << "host A stopped for " << released_at - stopped_at << " s; vornshield's lines meanwhile:\n";
  for (const auto& line : told) std::cout << "  " << line << "\n";
  EXPECT_TRUE(back_while_stopped.empty()) << "said to answer while it was stopped:\n" << back_while_stopped[0];
  EXPECT_GE(told.size(), 2u) << "fewer than two lines in " << kStopped.count() << " s with a " << kPeriodS
                             << " s period; its last lines:\n"
                             << last_lines(shield_log);
  for (const auto& line : told) {
    std::smatch m;
    const auto at = line_time(line);
    ASSERT_TRUE(std::regex_search(line, m, length_re) && at) << line;
    EXPECT_NEAR(std::stol(m[1]), *at - stopped_at, 5) << "not the silence's length so far: " << line;
  }
  std::vector<std::string> back;
  EXPECT_TRUE(wait_until([&] { return !(back = since_offset(back_re)).empty(); }, kRepair))
      << "no line of host A's return; its last lines:\n"
      << last_lines(shield_log);
  if (!back.empty()) {
    std::cout << "  " << back[0] << std::endl;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(back[0], m, back_re));
    EXPECT_NEAR(std::stol(m[1]), released_at - stopped_at, 5) << back[0];
    EXPECT_GE(std::stol(m[2]), 2) << "the stranger's opens were not all counted: " << back[0];
  }
  const std::regex host_a_re(kSilentHostALine);
  const bool host_a_said =
      wait_until([&] { return !matching_lines(demo.a_log(), host_a_re).empty(); }, kRepair);
  EXPECT_TRUE(host_a_said) << "host A's log does not say it once host A answers again; its last lines:\n"
                           << last_lines(demo.a_log());
  EXPECT_EQ(demo.stop(), 0) << demo.script_output();
}

}  // namespace
