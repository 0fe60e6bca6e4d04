// The whole system on one machine, as a user meets it through scripts/demo:
// a write to the locked directory refused, a defaced page put back from host
// B, an added file moved to the evidence directory with its row; the demo's
// apache2 refusing a tampered page and an SQL injection, the scanner finding
// a web shell, a killed helper started again; and every process gone
// afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "demo_system.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "httpd_fixture.h"
#include "process_load.h"

namespace fs = std::filesystem;
using namespace vorn::system_test;
using vorn::testing::read_file;
using vorn::testing::run_program;

namespace {

constexpr auto kRepair = std::chrono::seconds(30);

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct EvidenceRow {
  int obj_type = -1;
  std::string src, dst;
};

std::vector<EvidenceRow> evidence_rows(const fs::path& db_file) {
  std::vector<EvidenceRow> rows;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return rows;
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT obj_type,src_path,dst_path FROM evidence_log", -1, &stmt,
                         nullptr) != SQLITE_OK)
    return rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto text = [&](int col) {
      auto p = sqlite3_column_text(stmt, col);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    rows.push_back({sqlite3_column_int(stmt, 0), text(1), text(2)});
  }
  sqlite3_finalize(stmt);
  return rows;
}

void wait_for_b_hdb_on_a(DemoSystem& demo, const std::string& policy = "demo-www");
std::string order_problem(const std::string& text, const std::vector<std::string>& lines);

// The demo's own frame, whatever the components behind it can do yet: both
// hosts set up from one installation CA, up, and stopped in order.
TEST(SystemTest, DemoSetsUpBothHostsAndStopsThemInOrder) {
  fs::path demo_root;
  {
    DemoSystem demo(false, 0);
    demo_root = demo.root();
    const std::string out = demo.script_output();
    EXPECT_NE(out.find("echo tampered >> "), std::string::npos) << out;
    EXPECT_NE(out.find("'" + demo.a_www().string() + "'/index.html"), std::string::npos) << out;

    for (auto& [dir, name] : {std::pair{demo.a(), "vorn-demo-a"}, std::pair{demo.b(), "vorn-demo-b"}}) {
      auto subject = vorn::testing::run_program(
          "/usr/bin/openssl", {"x509", "-in", (dir / "cfg/ssl/host.pem").string(), "-noout", "-subject"});
      EXPECT_NE(subject.out.find(std::string("CN = ") + name), std::string::npos) << subject.out;
      auto chain = vorn::testing::run_program(
          "/usr/bin/openssl",
          {"verify", "-CAfile", (demo.a() / "cfg/ca/ca.pem").string(), (dir / "cfg/ssl/host.pem").string()});
      EXPECT_EQ(chain.exit_code, 0) << chain.out;
    }
    EXPECT_FALSE(fs::exists(demo.b() / "cfg/ca")) << "host B holds a CA of its own";

    ASSERT_EQ(demo.stop(), 0) << demo.script_output();
    EXPECT_TRUE(demo.leftover_processes().empty());
    EXPECT_TRUE(fs::is_empty(demo.tmp())) << "the programs left temporary files";
    const std::string stopped = demo.script_output();
    auto a_stop = stopped.find("demo: host A stopped");
    auto b_stop = stopped.find("demo: host B stopped");
    ASSERT_NE(a_stop, std::string::npos) << stopped;
    ASSERT_NE(b_stop, std::string::npos) << stopped;
    EXPECT_LT(a_stop, b_stop);
  }
  // The demo's programs had a temporary directory of their own (checked
  // empty above); the run's own directory is gone with it.
  EXPECT_FALSE(fs::exists(demo_root)) << "the run left its directory behind";
}

// The lines the demo prints to paste, run as printed with a blank in the
// demo's directory: every path stays one word (nothing lands in the
// directory they are run from) and each does what its comment says.
TEST(SystemTest, ThePrintedLinesKeepABlankInTheDemoDirectory) {
  std::string missing = missing_prerequisite();
  if (!missing.empty()) GTEST_SKIP() << "the whole system cannot run here: " << missing;
  DemoSettings settings;
  settings.locked_on_loop_image = false;
  settings.blank_in_dir = true;
  DemoSystem demo(settings);
  ASSERT_NE(demo.root().filename().string().find(' '), std::string::npos);
  // The lines of the file system's part, up to the web server's.
  std::vector<std::string> lines;
  {
    std::istringstream out(demo.script_output());
    bool inside = false;
    for (std::string line; std::getline(out, line);) {
      if (line.find("Paste these in another shell") != std::string::npos) {
        inside = true;
      } else if (inside) {
        if (line.empty() || line.rfind("demo:", 0) == 0 || line.rfind("kill ", 0) == 0) break;
        lines.push_back(line);
      }
    }
  }
  ASSERT_EQ(lines.size(), 6u) << demo.script_output();
  const std::string locked_page = read_file(demo.a_locked() / "index.html");
  // A path split at its blank leaves its halves as words: the first names a
  // place of its own (written to, removed), the second a relative one.
  const std::string root = demo.root().string(), first_half = root.substr(0, root.find(' ')),
                    second_half = root.substr(root.find(' ') + 1);
  const bool first_half_there = fs::exists(first_half);
  auto split = [&](const std::string& text) {
    for (auto at = text.find(second_half); at != std::string::npos; at = text.find(second_half, at + 1))
      if (at < first_half.size() + 1 || text.compare(at - first_half.size() - 1, first_half.size() + 1,
                                                     first_half + " ") != 0)
        return true;
    return false;
  };
  vorn::testing::TempDir work;
  std::string said;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto r = vorn::testing::run_program("/bin/bash", {"-c", lines[i]}, work.path());
    said += "$ " + lines[i] + "\n" + r.out;
    EXPECT_FALSE(split(r.out)) << lines[i] << "\n" << r.out;
    if (i == 0) EXPECT_NE(r.out.find("Operation not permitted"), std::string::npos) << r.out;
  }
  EXPECT_EQ(fs::exists(first_half), first_half_there) << "a path was split at its blank:\n" << said;
  // What a split line made there is this run's own.
  std::error_code ec;
  if (!first_half_there && fs::is_regular_file(first_half, ec)) fs::remove(first_half, ec);
  EXPECT_TRUE(fs::is_empty(work.path())) << "a path was split:\n"
                                         << vorn::testing::run_program("/usr/bin/find", {work.path().string()}).out
                                         << said;
  EXPECT_EQ(said.find("ambiguous redirect"), std::string::npos) << said;
  EXPECT_TRUE(wait_until([&] { return read_file(demo.a_locked() / "index.html") == locked_page; }, kRepair)) << said;
  EXPECT_TRUE(wait_until(
      [&] { return fs::exists(demo.a_locked() / "about.html") && !fs::exists(demo.a_locked() / "x.html"); },
      kRepair))
      << said;
  EXPECT_TRUE(wait_until(
      [&] { return sha256_of_file(demo.a_www() / "index.html") == sha256_of_file(demo.b_www() / "index.html"); },
      kRepair))
      << said;
  EXPECT_TRUE(wait_until([&] { return !fs::exists(demo.a_www() / "x.php"); }, kRepair)) << said;
  EXPECT_TRUE(wait_until([&] { return fs::exists(demo.a_www() / "hours.html"); }, kRepair)) << said;
  EXPECT_EQ(demo.stop(), 0) << demo.script_output();
}

TEST(SystemTest, ProtectDenyRestoreEvidenceOnOneMachine) {
  std::string missing = missing_prerequisite();
  if (!missing.empty()) GTEST_SKIP() << "the whole system cannot run here: " << missing;
  fs::path demo_root;
  {
    DemoSystem demo;
    demo_root = demo.root();
    // Host A checks demo/www against host B's HDB.
    ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo));
    const std::string a_log_file = (demo.a() / "log" / "vorn.log").string();

    // A write to the locked directory is refused as it happens; reading is not.
    const fs::path locked_page = demo.a_locked() / "index.html";
    const std::string locked_before = read_file(locked_page);
    ASSERT_FALSE(locked_before.empty());
    errno = 0;
    int fd = ::open(locked_page.c_str(), O_WRONLY | O_APPEND);
    int open_errno = errno;
    if (fd >= 0) ::close(fd);
    EXPECT_LT(fd, 0) << "a write-open of " << locked_page << " was let through";
    EXPECT_EQ(open_errno, EPERM);
    EXPECT_EQ(read_file(locked_page), locked_before);

    // A removal and a rename cannot be refused there: they are put back, with
    // the content, once host A holds host B's HDB of the locked directory.
    ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo, "demo-www-locked"));
    ASSERT_EQ(run_program("/bin/rm", {locked_page.string()}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return read_file(locked_page) == locked_before; }, kRepair))
        << "the removed page did not come back; host A's log:\n"
        << read_file(a_log_file);
    const fs::path about = demo.a_locked() / "about.html";
    const fs::path renamed = demo.a_locked() / "x.html";
    const std::string about_before = read_file(about);
    ASSERT_FALSE(about_before.empty());
    ASSERT_EQ(run_program("/bin/mv", {about.string(), renamed.string()}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(renamed) && read_file(about) == about_before; }, kRepair))
        << "the renamed page was not moved back; host A's log:\n"
        << read_file(a_log_file);

    // A defaced page on A comes back from B with B's hash.
    const fs::path page = demo.a_www() / "index.html";
    const std::string trusted = sha256_of_file(demo.b_www() / "index.html");
    ASSERT_EQ(sha256_of_file(page), trusted);
    write_file(page, "defaced\n");
    EXPECT_TRUE(wait_until([&] { return sha256_of_file(page) == trusted; }, kRepair))
        << "index.html not restored; host A's log:\n"
        << read_file(a_log_file);

    // An added file is moved to the evidence directory, with its row.
    const fs::path added = demo.a_www() / "x.php";
    write_file(added, "X");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(added); }, kRepair))
        << "x.php still there; host A's log:\n"
        << read_file(a_log_file);
    const fs::path kept = demo.a() / "cfg" / "evidence" / "demo-www" / "x.php";
    // The driver refuses the write as it happens; the file its creation left behind is what is kept.
    EXPECT_TRUE(fs::is_regular_file(kept)) << kept;
    EXPECT_EQ(read_file(kept), "");
    // The defaced page went there too before its good copy came back.
    auto rows_of = [&](const fs::path& src) {
      std::vector<EvidenceRow> out;
      for (auto& r : evidence_rows(demo.a() / "cfg" / "evidence" / "demo-www.db"))
        if (r.src == src.string()) out.push_back(r);
      return out;
    };
    EXPECT_TRUE(wait_until([&] { return !rows_of(page).empty(); }, kRepair))
        << "no evidence row of the defaced page: the write did not reach it";
    std::vector<EvidenceRow> rows;
    auto added_rows = [&] { return rows_of(added); };
    EXPECT_TRUE(wait_until(
        [&] {
          rows = added_rows();
          return !rows.empty();
        },
        kRepair));
    EXPECT_EQ(rows.size(), 1u);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].obj_type, 0);
      EXPECT_EQ(rows[0].dst, kept.string());
    }

    // The restore's files waited in the partial-files directory host A made
    // for the policy, root's and root-only: no other process opens anything
    // there, root's included.
    const fs::path partial = demo.a_www() / ".vorn-partial";
    struct stat partial_st {};
    ASSERT_EQ(::lstat(partial.c_str(), &partial_st), 0) << "no partial-files directory after a restore";
    EXPECT_TRUE(S_ISDIR(partial_st.st_mode));
    EXPECT_EQ(partial_st.st_mode & 07777, 0700u);
    EXPECT_EQ(partial_st.st_uid, 0u);
    errno = 0;
    fd = ::open((partial / "shell.php").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    open_errno = errno;
    if (fd >= 0) ::close(fd);
    EXPECT_LT(fd, 0) << "a write into the product's partial-files directory was let through";
    EXPECT_EQ(open_errno, EPERM);
    fs::remove(partial / "shell.php");

    // Published on host B as on an installation: a new page in its trusted
    // copy, then an editor's save of it (a temporary file renamed onto it),
    // reach host A.
    const fs::path published = demo.b_www() / "hours.html", served = demo.a_www() / "hours.html";
    write_file(published, "<p>Opening hours: 9 to 5</p>\n");
    EXPECT_TRUE(wait_until([&] { return read_file(served) == read_file(published); }, kRepair))
        << "a page added on host B did not reach host A; host B's log:\n"
        << read_file(demo.b() / "log" / "vorn.log");
    write_file(demo.b_www() / ".hours.html.swp", "<p>Opening hours: 9 to 6</p>\n");
    fs::rename(demo.b_www() / ".hours.html.swp", published);
    EXPECT_TRUE(wait_until([&] { return read_file(served) == "<p>Opening hours: 9 to 6</p>\n"; }, kRepair))
        << "an edit on host B did not reach host A; host B's log:\n"
        << read_file(demo.b() / "log" / "vorn.log");

    // What happened is in host A's log.
    const std::string a_log = all_logs(demo.a());
    for (const std::string& line : std::vector<std::string>{
             "Intercept tamper attempt!", "File restored successfully.",
             "[Restore]Illegal file obj moved to evidence dir. Obj type=0,src_path=" + page.string() +
                 ",dst_path=",
             "[File Illegal Rename]Start", "[File Lost]Start"})
      EXPECT_NE(a_log.find(line), std::string::npos) << "no \"" << line << "\" in host A's log";
    // The page came over the link from B, which logs the sending.
    EXPECT_NE(all_logs(demo.b()).find("[Send-Over]"), std::string::npos) << "host B sent no file";

    // Stopped as Ctrl-C stops it: cleanly, every process gone.
    EXPECT_EQ(demo.stop(), 0) << demo.script_output();
    EXPECT_TRUE(demo.leftover_processes().empty());
    EXPECT_TRUE(fs::is_empty(demo.tmp())) << "the programs left temporary files";
    const std::string out = demo.script_output();
    for (const char* line : {"demo: host A stopped", "demo: host B stopped",
                             "demo: vornshield of host B stopped", "demo: vornshield stopped"})
      EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  // The demo's programs had a temporary directory of their own (checked
  // empty above); the run's own directory is gone with it.
  EXPECT_FALSE(fs::exists(demo_root)) << "the run left its directory behind";
}

// ---- the web server and the helpers beside host A

// The lines of a log that hold every fragment.
std::vector<std::string> lines_with(const std::string& log, const std::vector<std::string>& fragments) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (auto& f : fragments) all = all && line.find(f) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// The pids a helper said hello with, in order ("... program PID=<pid>").
std::vector<int> hello_pids(const fs::path& a_log, const std::string& hello) {
  std::vector<int> pids;
  for (auto& line : lines_with(read_file(a_log), {hello}))
    pids.push_back(std::atoi(line.c_str() + line.rfind('=') + 1));
  return pids;
}

constexpr const char* kDenyPage = "Site is being maintained.";

std::size_t count_in(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A write-open of a page: 0 when it was refused (EPERM), else the open's
// errno, or -1 when it opened.
int write_open_error(const fs::path& page) {
  const int fd = ::open(page.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int e = errno;
  if (fd >= 0) ::close(fd);
  return fd >= 0 ? -1 : e == EPERM ? 0 : e;
}

std::string write_open_text(int error) {
  return error < 0 ? std::string("it opened") : error == 0 ? "refused" : std::strerror(error);
}

// Whether vornshield runs, and the hosts' logs: why writes were let through.
std::string shield_state(const DemoSystem& demo) {
  return std::string("vornshield ") + (demo.pid_of("vornshield") > 0 ? "runs" : "does not run") + "\n" +
         demo.logs_tail();
}

// A write refused again and again for 10 s by one process: host A's lines of
// it stay few, the log is not rotated, and each open is refused all the same.
TEST(SystemTest, ARefusedWriteInALoopWritesBoundedLines) {
  std::string missing = missing_prerequisite();
  if (!missing.empty()) GTEST_SKIP() << "the whole system cannot run here: " << missing;
  DemoSystem demo;
  const fs::path page = demo.a_locked() / "index.html";
  const fs::path a_log = demo.a() / "log" / "vorn.log";
  ASSERT_TRUE(wait_until([&] { return write_open_error(page) == 0; }, kRepair))
      << "writes to " << page << " are not refused: " << write_open_text(write_open_error(page)) << "\n"
      << shield_state(demo);
  const std::size_t before = count_in(read_file(a_log), "Intercept tamper attempt!");
  int results[2];
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
  const pid_t looping = ::fork();
  ASSERT_GE(looping, 0);
  // refused, let through, the first one's error (as write_open_error) and
  // when it came (ms into the loop)
  long counts[4] = {0, 0, 0, 0};
  if (looping == 0) {
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(10);
    for (auto now = begin; now < end; now = std::chrono::steady_clock::now()) {
      const int error = write_open_error(page);
      if (error != 0 && counts[1] == 0) {
        counts[2] = error;
        counts[3] = std::chrono::duration_cast<std::chrono::milliseconds>(now - begin).count();
      }
      ++counts[error == 0 ? 0 : 1];
    }
    (void)!::write(results[1], counts, sizeof counts);
    ::_exit(0);
  }
  ::close(results[1]);
  const bool told = ::read(results[0], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
  ::close(results[0]);
  ::waitpid(looping, nullptr, 0);
  ASSERT_TRUE(told);
  EXPECT_EQ(counts[1], 0) << "writes let through during the loop; the first " << counts[3]
                          << " ms into it: " << write_open_text(static_cast<int>(counts[2])) << "\n"
                          << shield_state(demo);
  // A refusal of another page, by another process, written after the loop's
  // last one: once its line is in the log, so is every line of the loop.
  const fs::path marker = demo.a_locked() / "about.html";
  const int after = write_open_error(marker);
  ASSERT_EQ(after, 0) << "writes to " << marker << " are not refused: " << write_open_text(after) << "\n"
                      << shield_state(demo);
  ASSERT_TRUE(wait_until(
      [&] {
        std::istringstream log(read_file(a_log));
        for (std::string line; std::getline(log, line);)
          if (line.find("Intercept tamper attempt!") != std::string::npos &&
              line.find(marker.string()) != std::string::npos)
            return true;
        return false;
      },
      kRepair))
      << "host A did not log the refusal that follows the loop\n"
      << shield_state(demo);
  const std::size_t lines = count_in(read_file(a_log), "Intercept tamper attempt!") - before - 1;
  std::cout << "[ figures  ] " << counts[0] << " refused write-opens in 10 s: " << lines
            << " line(s) of host A" << std::endl;
  EXPECT_LE(lines, 100u);
  EXPECT_GE(lines, 1u);
  EXPECT_FALSE(fs::exists(demo.a() / "log" / "vorn.log.1")) << "the refusals rotated the log";
  EXPECT_EQ(demo.stop(), 0) << demo.script_output();
}

// Tracer attaches made by nobody, as fast as four processes make them, for
// 30 s (trace_flood): each is an event every vornshield of the machine reads
// the process of, which has mostly ended by then. vornshield still runs at
// the end, and every write-open of a page tried meanwhile was refused.
TEST(SystemTest, VornshieldOutlivesNobodysTracerFlood) {
  std::string missing = missing_prerequisite();
  if (!missing.empty()) GTEST_SKIP() << "the whole system cannot run here: " << missing;
  DemoSystem demo;
  const fs::path page = demo.a_locked() / "index.html";
  ASSERT_TRUE(wait_until([&] { return write_open_error(page) == 0; }, kRepair))
      << "writes to " << page << " are not refused: " << write_open_text(write_open_error(page)) << "\n"
      << shield_state(demo);
  const int shield = demo.pid_of("vornshield");
  ASSERT_GT(shield, 0) << shield_state(demo);

  // The flood in a process group of its own, so that all of it can be ended.
  const fs::path flood_out = demo.tmp() / "trace_flood.out";
  fs::create_directories(demo.tmp());
  const pid_t flood = ::fork();
  ASSERT_GE(flood, 0);
  if (flood == 0) {
    ::setpgid(0, 0);
    const int out = ::open(flood_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    ::execl(VORN_TRACE_FLOOD, VORN_TRACE_FLOOD, "30", "4", "65534", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(flood, flood);

  // Every 50 ms, until the flood ends (or vornshield does, which ends it): a
  // write-open of the page, refused each time.
  long tries = 0, let_through = 0;
  int first_error = 0, status = 0;
  bool shield_runs = true, flood_ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    flood_ended = ::waitpid(flood, &status, WNOHANG) == flood;
    shield_runs = vorn::testing::process_exists(shield);
    if (flood_ended || !shield_runs) break;
    const int error = write_open_error(page);
    ++tries;
    if (error != 0 && let_through++ == 0) first_error = error;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!flood_ended) {
    vorn::testing::signal_group(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
  }
  const std::string flood_said = read_file(flood_out);
  std::cout << "[ figures  ] trace flood by nobody: " << flood_said.substr(0, flood_said.find('\n'))
            << " in 30 s; vornshield " << (shield_runs ? "still runs" : "ended") << "; " << tries
            << " write-opens tried, " << let_through << " let through" << std::endl;
  ASSERT_TRUE(shield_runs && vorn::testing::process_exists(shield)) << "vornshield ended during the flood\n"
                                                                    << shield_state(demo);
  ASSERT_TRUE(flood_ended) << "the flood did not come to its end: " << flood_said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the flood could not run: " << flood_said;
  EXPECT_EQ(let_through, 0) << "write-opens let through during the flood; the first: "
                            << write_open_text(first_error) << "\n"
                            << shield_state(demo);
  EXPECT_EQ(write_open_error(page), 0) << "writes are not refused after the flood\n" << shield_state(demo);
  EXPECT_EQ(demo.stop(), 0) << demo.script_output();
}

TEST(SystemTest, WebServerScannerAndHelpersBesideHostA) {
  std::string missing = missing_prerequisite();
  if (missing.empty()) missing = vorn::testing::httpd_missing();
  if (!missing.empty()) GTEST_SKIP() << "the whole system cannot run here: " << missing;
  fs::path demo_root;
  {
    DemoSystem demo(false);
    demo_root = demo.root();
    const int port = demo.http_port();
    auto get = [&](const std::string& target) { return vorn::testing::http_request(port, "GET", target); };
    auto body_of = [&](const std::string& target) {
      try {
        return get(target).body;
      } catch (const std::exception& e) {
        return std::string("no answer: ") + e.what();
      }
    };

    // The page as host B keeps it, served through the module.
    const std::string trusted = read_file(demo.b_www() / "about.html");
    ASSERT_FALSE(trusted.empty());
    auto served = get("/about.html");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, trusted);

    // Tampered while host B cannot answer: the page is refused (the deny
    // page stands in for it) until host B's copy is back, then served again.
    {
      const int b_pid = demo.pid_of("host B");
      ASSERT_GT(b_pid, 0);
      Stopped held(b_pid);
      write_file(demo.a_www() / "about.html", "defaced\n");
      EXPECT_TRUE(
          wait_until([&] { return body_of("/about.html").find(kDenyPage) != std::string::npos; }, kRepair))
          << "the tampered page was not refused: " << body_of("/about.html") << "\nhost A's log:\n"
          << read_file(demo.a_log());
      EXPECT_EQ(get("/about.html").status, 200);
      held.release();
      EXPECT_TRUE(wait_until([&] { return body_of("/about.html") == trusted; }, kRepair))
          << "the page was not served again after its restore: " << body_of("/about.html");
    }

    // The URL rules: an injection is refused, the same page with a plain query is not.
    EXPECT_NE(body_of("/index.html?id=1%27%20OR%20%271%27%3D%271").find(kDenyPage), std::string::npos);
    EXPECT_EQ(body_of("/index.html?id=1"), read_file(demo.b_www() / "index.html"));

    // A web shell written to the upload directory stays (writes are allowed
    // there) and the scanner's finding names it in host A's log.
    const fs::path shell = demo.a_www() / "uploads" / "shell.php";
    const std::string shell_text = "<?php system($_GET[\"c\"]); ?>\n";
    write_file(shell, shell_text);
    std::vector<std::string> findings;
    EXPECT_TRUE(wait_until(
        [&] {
          findings = lines_with(read_file(demo.a_log()),
                                {"[Anti-Virus][Result]=WebShell", "[obj_path]=" + shell.string()});
          return !findings.empty();
        },
        kRepair))
        << "no finding for " << shell << "; host A's log:\n"
        << read_file(demo.a_log());
    EXPECT_EQ(read_file(shell), shell_text);

    // The watchdog took this master as the one it restarts; a killed helper
    // is started again.
    EXPECT_EQ(
        lines_with(all_logs(demo.a()), {"Master process path=" + (demo.a() / "deskhand").string()}).size(),
        1u)
        << all_logs(demo.a());
    const std::string hello = "OS information gather program PID=";
    const auto first = hello_pids(demo.a_log(), hello);
    ASSERT_EQ(first.size(), 1u) << read_file(demo.a_log());
    ASSERT_EQ(vorn::testing::signal_process(first[0], SIGKILL), 0);
    std::vector<int> now;
    EXPECT_TRUE(wait_until(
        [&] {
          now = hello_pids(demo.a_log(), hello);
          return now.size() == 2;
        },
        kRepair))
        << "sysglean was not started again; host A's log:\n"
        << read_file(demo.a_log());
    if (now.size() == 2) EXPECT_NE(now[1], first[0]);
    EXPECT_EQ(lines_with(read_file(demo.a_log()), {"OS information gather program exits illegally!"}).size(),
              1u);

    // Stopped as Ctrl-C stops it: the web server first, then host A with its
    // helpers; nothing runs or stays behind.
    EXPECT_EQ(demo.stop(), 0) << demo.script_output();
    const std::string out = demo.script_output();
    EXPECT_EQ(order_problem(out, {"demo: apache2 stopped", "demo: host A stopped", "demo: host B stopped",
                                  "demo: vornshield stopped"}),
              "")
        << out;
    EXPECT_TRUE(demo.leftover_processes().empty());
    EXPECT_THROW(get("/about.html"), std::runtime_error) << "the web server still answers";
    EXPECT_TRUE(fs::is_empty(demo.tmp())) << "the programs left temporary files";
  }
  EXPECT_FALSE(fs::exists(demo_root)) << "the run left its directory behind";
}

// ---- host A and host B as two processes on this machine

// Each host's demo/www holds a page of its own, the same on both hosts and
// nowhere else on host A, so a restore cannot come from a local copy.
void unique_site(const fs::path& root) {
  for (const char* host : {"a", "b"}) {
    fs::path www = root / host / "demo" / "www";
    fs::create_directories(www);
    write_file(www / "index.html",
               "<html><body>restore test page of " + root.filename().string() + "</body></html>\n");
    write_file(www / "about.html", "about this test site\n");
  }
}

// The position just after each line in turn, npos from the first one missing.
std::string order_problem(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (auto& line : lines) {
    std::size_t found = text.find(line, at);
    if (found == std::string::npos) return "\"" + line + "\" missing (in this order)";
    at = found + line.size();
  }
  return "";
}

// Host A has loaded host B's signed HDB of the policy.
void wait_for_b_hdb_on_a(DemoSystem& demo, const std::string& policy) {
  ASSERT_TRUE(b_hdb_loaded_on_a(demo, policy, kRepair))
      << "host A did not load host B's HDB of " << policy << ":\n"
      << all_logs(demo.a());
}

DemoSettings two_hosts() {
  DemoSettings s;
  s.locked_on_loop_image = false;
  s.prepare = unique_site;
  return s;
}

TEST(TwoHostTest, TamperedPageComesBackFromHostB) {
  DemoSystem demo(two_hosts());
  ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo));
  const fs::path page = demo.a_www() / "index.html";
  const std::string trusted = sha256_of_file(demo.b_www() / "index.html");
  ASSERT_EQ(sha256_of_file(page), trusted);
  write_file(page, "defaced\n");
  EXPECT_TRUE(wait_until([&] { return sha256_of_file(page) == trusted; }, kRepair))
      << "index.html not restored; host A's logs:\n"
      << all_logs(demo.a());
  // The page is back a moment before the lines that say so are written.
  const std::vector<std::string> a_lines = {"][File Illegal Tampered(Correct Hash)=" + trusted + "]Start",
                                            "Request restore file sent,wait...",
                                            "File restored successfully."};
  const std::vector<std::string> b_lines = {"[Start-Send]", "[Send-Over]"};
  wait_until([&] { return order_problem(all_logs(demo.a()), a_lines).empty(); }, kRepair);
  wait_until([&] { return order_problem(all_logs(demo.b()), b_lines).empty(); }, kRepair);
  const std::string a_log = all_logs(demo.a());
  const std::string b_log = all_logs(demo.b());
  EXPECT_EQ(order_problem(a_log, a_lines), "") << a_log;
  EXPECT_EQ(order_problem(b_log, b_lines), "") << b_log;
  EXPECT_EQ(order_problem(a_log, {"[Begin-Recv]", "[Recv-Over]"}), "") << a_log;
  EXPECT_EQ(a_log.find("Got one unexpected file."), std::string::npos);
  EXPECT_EQ(demo.stop(), 0) << demo.script_output();
  EXPECT_TRUE(demo.leftover_processes().empty());
}

// A directory of the site one level down that bears the name of the
// partial-files directory is the site's like any other: in RW-Switch a write
// into it is refused; in Timing-Sync a defaced page in it comes back from
// host B (through host A's own partial-files directory) and an added file is
// refused and removed.
TEST(TwoHostTest, ASiteDirectoryNamedAsThePartialFilesDirectoryIsJudgedLikeAnyOther) {
  DemoSettings settings = two_hosts();
  settings.prepare = [](const fs::path& root) {
    unique_site(root);
    for (const char* host : {"a", "b"})
      for (auto [site, mode] : {std::pair{"www-locked", fs::perms::owner_all}, {"www", fs::perms::all}}) {
        const fs::path dir = root / host / "demo" / site / "pages" / ".vorn-partial";
        fs::create_directories(dir);
        write_file(dir.parent_path() / "index.html", "pages\n");
        write_file(dir / "note.html", "a page of the site\n");
        // Root-only in the locked directory, as the product makes its own;
        // the served one stays readable for the web server.
        fs::permissions(dir, mode & ~(fs::perms::group_write | fs::perms::others_write),
                        fs::perm_options::replace);
      }
  };
  DemoSystem demo(settings);
  ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo));
  ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo, "demo-www-locked"));
  auto open_for_write = [](const fs::path& file, int flags) {
    errno = 0;
    const int fd = ::open(file.c_str(), O_WRONLY | flags, 0644);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? 0 : err;
  };

  const fs::path locked = demo.a_locked() / "pages" / ".vorn-partial";
  EXPECT_EQ(open_for_write(locked / "note.html", O_APPEND), EPERM)
      << "a write into " << locked << " went through";
  EXPECT_EQ(open_for_write(locked / "shell.php", O_CREAT | O_TRUNC), EPERM);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(locked / "shell.php"); }, kRepair))
      << "the file the refused write left in " << locked << " stayed; host A's logs:\n"
      << all_logs(demo.a());
  EXPECT_EQ(read_file(locked / "note.html"), "a page of the site\n");

  const fs::path served = demo.a_www() / "pages" / ".vorn-partial";
  EXPECT_EQ(open_for_write(served / "shell.php", O_CREAT | O_TRUNC), EPERM);
  write_file(served / "note.html", "defaced\n");
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(served / "note.html") == "a page of the site\n" && !fs::exists(served / "shell.php");
      },
      kRepair))
      << "the defaced page or the added file in " << served << " stayed; host A's logs:\n"
      << all_logs(demo.a());
  // The page came through host A's own partial-files directory, which only
  // the product opens.
  struct stat st {};
  ASSERT_EQ(::lstat((demo.a_www() / ".vorn-partial").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Made by that restore just now, it is guarded once vornshield has marked
  // it from its event; a write let through before then is undone and tried again.
  const fs::path own = demo.a_www() / ".vorn-partial" / "shell.php";
  EXPECT_TRUE(wait_until(
      [&] {
        const int err = open_for_write(own, O_CREAT | O_TRUNC);
        if (err != EPERM) fs::remove(own);
        return err == EPERM;
      },
      kRepair))
      << "a write into host A's own partial-files directory went through";
  fs::remove(own);
  EXPECT_EQ(demo.stop(), 0) << demo.script_output();
  EXPECT_TRUE(demo.leftover_processes().empty());
}

TEST(TwoHostTest, UnreachableHostBIsRetriedUpToTheMaximum) {
  DemoSettings settings = two_hosts();
  settings.b_unreachable = true;
  DemoSystem demo(settings);
  ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo));
  write_file(demo.a_www() / "index.html", "defaced\n");
  const std::string abort_line = "Retry has reached the maximum but still fails! Abort!";
  EXPECT_TRUE(wait_until([&] { return all_logs(demo.a()).find(abort_line) != std::string::npos; },
                         std::chrono::seconds(60)))
      << all_logs(demo.a());
  const std::string a_log = all_logs(demo.a());
  // The demo policy tries 6 times, a second apart; that host B is offline is
  // said once for the lapse, not at every attempt.
  EXPECT_EQ(order_problem(
                a_log, {"[B Host NOT online].Remote=127.0.0.1:",
                        "[failed counter]=1[we can still retry]=5,we will retry after 1000(ms)", "Restart",
                        "[failed counter]=5[we can still retry]=1,we will retry after 1000(ms)", abort_line}),
            "")
      << a_log;
  std::size_t offline = 0;
  for (auto at = a_log.find("[B Host NOT online]"); at != std::string::npos;
       at = a_log.find("[B Host NOT online]", at + 1))
    ++offline;
  EXPECT_EQ(offline, 1u) << a_log;
  EXPECT_EQ(demo.stop(), 0) << demo.script_output();
}

// The processes of host B's program directory.
std::vector<int> host_b_processes(DemoSystem& demo) {
  std::vector<int> pids;
  for (int pid : demo.leftover_processes()) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe.string().rfind(demo.b().string() + "/", 0) == 0) pids.push_back(pid);
  }
  return pids;
}

TEST(TwoHostTest, HostBThatNeverAnswersTimesOut) {
  DemoSystem demo(two_hosts());
  ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo));
  const std::vector<int> b_pids = host_b_processes(demo);
  ASSERT_FALSE(b_pids.empty()) << "host B's process not found";
  // A first restore brings up host A's link to host B.
  const fs::path page = demo.a_www() / "index.html";
  const std::string trusted = sha256_of_file(page);
  write_file(page, "defaced once\n");
  ASSERT_TRUE(wait_until([&] { return sha256_of_file(page) == trusted; }, kRepair)) << all_logs(demo.a());
  // Then host B keeps its connection but answers nothing.
  for (int pid : b_pids) vorn::testing::signal_process(pid, SIGSTOP);
  write_file(page, "defaced\n");
  const std::string timeout_line =
      "One request restore file time out! [time out]=20000(ms) [path]=" + page.string();
  bool timed_out = wait_until(
      [&] {
        return order_problem(all_logs(demo.a()), {timeout_line, "File restored failed! [Failed Before]= "})
            .empty();
      },
      std::chrono::seconds(60));
  for (int pid : b_pids) vorn::testing::signal_process(pid, SIGCONT);
  EXPECT_TRUE(timed_out) << all_logs(demo.a());
  EXPECT_EQ(demo.stop(), 0) << demo.script_output();
}

// Host B hangs with its link up (stopped) while 200 pages are tampered:
// every request times out, and host B answers them all when it goes on.
// Host A says the lapse once and counts it, takes host B's late answers
// (the content it asked for) so that every page is back at once, and
// neither host writes a line per page and request.
TEST(TwoHostTest, AHungHostBIsToldOnceAndItsLateAnswersPutThePagesBack) {
  constexpr int kPages = 200;
  auto page_name = [](int i) { return "hung/p" + std::to_string(i) + ".html"; };
  auto text = [](int i) { return "<html>page " + std::to_string(i) + " of the site</html>\n"; };
  DemoSettings settings = two_hosts();
  settings.prepare = [&](const fs::path& root) {
    unique_site(root);
    for (const char* host : {"a", "b"}) {
      fs::create_directories(root / host / "demo" / "www" / "hung");
      for (int i = 0; i < kPages; ++i) write_file(root / host / "demo" / "www" / page_name(i), text(i));
    }
  };
  DemoSystem demo(settings);
  ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo));
  const std::vector<int> b_pids = host_b_processes(demo);
  ASSERT_FALSE(b_pids.empty()) << "host B's process not found";
  // A first restore brings up host A's link to host B.
  const fs::path index = demo.a_www() / "index.html";
  const std::string trusted = sha256_of_file(index);
  write_file(index, "defaced once\n");
  ASSERT_TRUE(wait_until([&] { return sha256_of_file(index) == trusted; }, kRepair)) << all_logs(demo.a());

  auto critical = [](const std::string& log) {
    std::size_t n = 0;
    for (auto at = log.find("[CRITICAL]"); at != std::string::npos; at = log.find("[CRITICAL]", at + 1)) ++n;
    return n;
  };
  const std::size_t a_before = critical(all_logs(demo.a())), b_before = critical(all_logs(demo.b()));
  for (int pid : b_pids) vorn::testing::signal_process(pid, SIGSTOP);
  struct Resume {
    const std::vector<int>& pids;
    ~Resume() {
      for (int pid : pids) vorn::testing::signal_process(pid, SIGCONT);
    }
  } resume{b_pids};
  for (int i = 0; i < kPages; ++i) write_file(demo.a_www() / page_name(i), "defaced\n");
  // Every request has timed out once and been asked again.
  const bool timed_out = wait_until(
      [&] {
        return order_problem(all_logs(demo.a()), {"One request restore file time out! [time out]=20000(ms)",
                                                  "Request restore file sent,wait..."})
            .empty();
      },
      std::chrono::seconds(60));
  for (int pid : b_pids) vorn::testing::signal_process(pid, SIGCONT);
  ASSERT_TRUE(timed_out) << demo.logs_tail(60);
  const auto resumed = std::chrono::steady_clock::now();
  std::vector<int> missing(kPages);
  for (int i = 0; i < kPages; ++i) missing[static_cast<std::size_t>(i)] = i;
  const bool back = wait_until(
      [&] {
        std::erase_if(missing, [&](int i) { return read_file(demo.a_www() / page_name(i)) == text(i); });
        return missing.empty();
      },
      kRepair);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed);
  EXPECT_TRUE(back) << missing.size() << " pages not back, first " << page_name(missing.front()) << "\n"
                    << demo.logs_tail(60);
  std::cout << "[ figures  ] pages back " << took.count() << " ms after host B went on\n";
  // Host B answers in order: a page asked for now comes back only after
  // every answer to the requests made during the hang.
  write_file(index, "defaced again\n");
  ASSERT_TRUE(wait_until([&] { return sha256_of_file(index) == trusted; }, kRepair)) << demo.logs_tail(60);
  const std::string a_log = all_logs(demo.a()), b_log = all_logs(demo.b());
  EXPECT_LE(critical(a_log) - a_before, 20u) << demo.logs_tail(80);
  EXPECT_LE(critical(b_log) - b_before, 20u) << demo.logs_tail(80);
  // Each page's retries meet the same faults: said once for the lapse.
  for (const char* kind : {"[Restore]Illegal file obj NOT exists now", "Some other thread is restoring this file"})
    EXPECT_LE(count_in(a_log, kind), 20u) << kind << "\n" << demo.logs_tail(80);
  EXPECT_NE(a_log.find("[Restore]Host B answers again. "), std::string::npos) << demo.logs_tail(60);
  EXPECT_EQ(a_log.find("No restore of this file was asked for!"), std::string::npos);
  EXPECT_EQ(demo.stop(), 0) << demo.script_output();
}

}  // namespace

// A wiped tree of 5,000 pages comes back whole from host B, while a reader
// opens pages all along and never finds one that is there but short or
// other than the trusted page; host A's log names every lost page.
TEST(TwoHostTest, WipedTreeOfFiveThousandPagesComesBackWhole) {
  constexpr int kPages = 5000;
  auto page = [](const fs::path& tree, int i) {
    return tree / ("d" + std::to_string(i / 250)) / ("p" + std::to_string(i) + ".html");
  };
  auto text = [](int i) {
    std::string s = "<html><!-- wiped tree page " + std::to_string(i) + " -->\n";
    for (int line = 0; s.size() < 4096; ++line)
      s += "line " + std::to_string(line * 7919 + i) + " of the page\n";
    s.resize(4096 - 8);
    return s + "</html>\n";
  };
  DemoSettings settings = two_hosts();
  settings.prepare = [&](const fs::path& root) {
    unique_site(root);
    for (const char* host : {"a", "b"})
      for (int i = 0; i < kPages; ++i) {
        const fs::path file = page(root / host / "demo" / "www" / "wiped", i);
        if (i % 250 == 0) fs::create_directories(file.parent_path());
        write_file(file, text(i));
      }
  };
  DemoSystem demo(settings);
  ASSERT_NO_FATAL_FAILURE(wait_for_b_hdb_on_a(demo));
  const fs::path tree = demo.a_www() / "wiped";
  std::vector<std::string> pages;
  for (int i = 0; i < kPages; ++i) pages.push_back(text(i));

  std::atomic<bool> done{false};
  std::atomic<long> whole_reads{0};
  std::mutex faults_mutex;
  std::vector<std::string> faults;
  std::thread reader([&] {
    std::string got(8192, '\0');
    for (unsigned i = 0; !done; i = (i * 1103515245u + 12345u)) {
      const int n = static_cast<int>(i % kPages);
      const int fd = ::open(page(tree, n).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // not back yet
      std::size_t have = 0;
      for (ssize_t r; (r = ::read(fd, got.data() + have, got.size() - have)) > 0;)
        have += static_cast<std::size_t>(r);
      ::close(fd);
      if (got.compare(0, have, pages[static_cast<std::size_t>(n)]) == 0 &&
          have == pages[static_cast<std::size_t>(n)].size()) {
        ++whole_reads;
        continue;
      }
      std::lock_guard<std::mutex> lock(faults_mutex);
      if (faults.size() < 10)
        faults.push_back(page(tree, n).string() + ": " + std::to_string(have) + " bytes");
    }
  });
  // Host A puts pages back while rm still runs: rm may find a directory not empty.
  run_program("/bin/rm", {"-rf", tree.string()});
  std::vector<int> missing(kPages);
  for (int i = 0; i < kPages; ++i) missing[static_cast<std::size_t>(i)] = i;
  const bool back = wait_until(
      [&] {
        std::vector<int> still;
        for (int i : missing)
          if (read_file(page(tree, i)) != pages[static_cast<std::size_t>(i)]) still.push_back(i);
        missing.swap(still);
        return missing.empty();
      },
      std::chrono::minutes(5));
  done = true;
  reader.join();
  EXPECT_TRUE(back) << missing.size() << " pages not back, first " << page(tree, missing.front());
  EXPECT_GT(whole_reads.load(), 0) << "the reader never saw a page back";
  EXPECT_TRUE(faults.empty()) << "the reader saw pages half there, first " << faults.front();

  // The loss is on record: a line of host A's log names each lost page
  // (the log has turned over into vorn.log.1 and on by now).
  std::set<int> named;
  std::string a_logs;
  for (auto& e : fs::directory_iterator(demo.a() / "log"))
    if (e.path().filename().string().rfind("vorn.log", 0) == 0) a_logs += read_file(e.path());
  std::istringstream logs(a_logs);
  const std::regex lost_page("/wiped/d[0-9]+/p([0-9]+)\\.html");
  for (std::string line; std::getline(logs, line);) {
    if (line.find("[File Lost]") == std::string::npos) continue;
    for (std::sregex_iterator m(line.begin(), line.end(), lost_page), end; m != end; ++m)
      named.insert(std::stoi((*m)[1]));
  }
  EXPECT_EQ(named.size(), static_cast<std::size_t>(kPages)) << "host A's log does not name every lost page";
  EXPECT_EQ(demo.stop(), 0) << demo.script_output();
  EXPECT_TRUE(demo.leftover_processes().empty());
}
