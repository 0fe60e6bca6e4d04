// A burst of 10,000 file creations in a watched tree: how many changes per
// second reach the callback as records, and whether any were lost or taken
// for directories, paired in each run with `inotifywait -m -r` watching the
// same kind of burst (when it is installed). "live": records arrive while the files are being made, so
// the rate is bounded by how fast they are made. "backlog": the callback
// holds the first record (inotifywait is stopped) until every file exists,
// then the queued changes are timed alone.
// Usage: treewatch_bench [runs] [buffer | live | backlog: that part alone]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "deedbook_impl.h"
#include "fakes/fakes.h"
#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "treewatch_impl.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;

struct Result {
  double create_s;   // time to make the files
  double deliver_s;  // first creation (live) or release (backlog) to last record
  int delivered;
  int lost;
  int wrong = 0;  // records of the files that do not say "file"
};

void create_files(const std::string& prefix) {
  for (int i = 0; i < kFiles; ++i) {
    int fd = ::open((prefix + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

Result run_once(const CGlobalClsPtr& registry, vorn::testing::WaitableUtility& utility, bool backlog) {
  vorn::testing::TempDir tree;
  const std::string prefix = (tree / "f").string();
  std::vector<char> seen(kFiles, 0);
  std::atomic<int> delivered{0};
  std::atomic<int> wrong{0};
  std::atomic<Clock::rep> last{0};
  std::atomic<bool> released{!backlog};

  auto watcher = std::make_shared<CTreewatchImpl>(registry);
  watcher->set_monitor_dir(vorn::from_fs_path(tree.path()) + L"/");
  watcher->set_event_callback(std::make_shared<CTreewatchCallback>([&](CARPPtr& r) {
    const std::string& path = r->get_obj_path();
    if (r->get_fop() == ARP_FOP_CREATE && path.compare(0, prefix.size(), prefix) == 0) {
      int i = -1;
      std::from_chars(path.data() + prefix.size(), path.data() + path.size(), i);
      if (i >= 0 && i < kFiles) seen[i] = 1;
      if (r->get_is_dir() != 0) ++wrong;
    }
    // Held asleep, as the stopped inotifywait is: a thread that spun here
    // would have used up its share of a busy machine before the release.
    released.wait(false);
    // The clock is read now and then only, as the inotifywait side reads it once per pipe read.
    const int n = ++delivered;
    if (n % 256 == 0 || n == kFiles) last = Clock::now().time_since_epoch().count();
  }));
  const std::size_t stops = utility.count("Monitor stopped.");
  watcher->start();
  utility.wait_for("Monitor directory begin...", stops + 1);

  const auto t0 = Clock::now();
  create_files(prefix);
  const auto t1 = Clock::now();
  released = true;
  released.notify_all();

  // Done when every record has come, or when none has come for two seconds.
  int before = -1;
  auto progress = Clock::now();
  while (delivered < kFiles && Clock::now() - progress < std::chrono::seconds(2)) {
    if (delivered != before) {
      before = delivered;
      progress = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  watcher->stop();
  utility.wait_for("Monitor stopped.", stops + 1);

  Result r;
  r.create_s = std::chrono::duration<double>(t1 - t0).count();
  r.deliver_s =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(last.load())) - (backlog ? t1 : t0))
          .count();
  r.delivered = delivered;
  r.lost = kFiles - static_cast<int>(std::count(seen.begin(), seen.end(), 1));
  r.wrong = wrong;
  return r;
}

// The same burst watched by inotifywait -m -r, its event lines read from a pipe.
Result run_inotifywait(const std::string& program, bool backlog) {
  vorn::testing::TempDir tree;
  const std::string prefix = (tree / "f").string();
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args = {program,
                                   "-m",
                                   "-r",
                                   "-e",
                                   "create,delete,modify,attrib,moved_from,moved_to",
                                   "--format",
                                   "%w%f %e",
                                   tree.path().string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("inotifywait did not start");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // Its watches stand once it says so on stderr.
  std::string said;
  char buf[1 << 16];
  while (said.find("Watches established.") == std::string::npos) {
    ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("inotifywait ended early: " + said);
    said.append(buf, static_cast<std::size_t>(n));
  }
  std::atomic<int> lines{0};
  std::atomic<Clock::rep> last{0};
  std::thread reader([&] {
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      lines += static_cast<int>(std::count(buf, buf + n, '\n'));
      last = Clock::now().time_since_epoch().count();
      if (lines >= kFiles) break;
    }
  });
  if (backlog) vorn::testing::signal_process(pid, SIGSTOP);
  const auto t0 = Clock::now();
  create_files(prefix);
  const auto t1 = Clock::now();
  if (backlog) vorn::testing::signal_process(pid, SIGCONT);
  auto progress = Clock::now();
  int before = -1;
  while (lines < kFiles && Clock::now() - progress < std::chrono::seconds(2)) {
    if (lines != before) {
      before = lines;
      progress = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  vorn::testing::signal_process(pid, SIGTERM);
  reader.join();
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  ::close(err[0]);
  Result r;
  r.create_s = std::chrono::duration<double>(t1 - t0).count();
  r.deliver_s =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(last.load())) - (backlog ? t1 : t0))
          .count();
  r.delivered = lines;
  r.lost = kFiles - std::min(kFiles, r.delivered);
  return r;
}

// The records of one read, made up front and handed to process_buffer many
// times: the monitor's own cost per change, without the kernel's.
double buffer_rate(const CGlobalClsPtr& registry) {
  std::vector<std::uint32_t> buffer(kFiles * 12);
  vorn::platform::ChangeRecordWriter writer(buffer.data(), buffer.size() * 4);
  for (int i = 0; i < kFiles; ++i)
    writer.append(vorn::platform::FILE_ACTION_ADDED, "dir/f" + std::to_string(i));
  auto watcher = std::make_shared<CTreewatchImpl>(registry);
  watcher->set_monitor_dir(L"/site/");
  std::size_t delivered = 0;
  watcher->set_event_callback(std::make_shared<CTreewatchCallback>([&](CARPPtr&) { ++delivered; }));
  constexpr int kRounds = 20;
  const auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i)
    watcher->process_buffer(reinterpret_cast<const std::uint8_t*>(buffer.data()), writer.used());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(delivered) / s;
}

std::string find_inotifywait() {
  for (const char* p : {"/usr/bin/inotifywait", "/usr/local/bin/inotifywait"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  auto registry = std::make_shared<CGlobalClsImp>();
  auto utility = std::make_shared<vorn::testing::WaitableUtility>();
  registry->set_utility(utility);
  registry->set_cfg(std::make_shared<vorn::testing::FakeCfg>());
  registry->set_locale(std::make_shared<vorn::testing::FakeLocale>());
  registry->set_deedbook(std::make_shared<CDeedbookImpl>(registry));

  const std::string inotifywait = find_inotifywait();
  int lost_total = 0;
  double load_avg[3] = {};
  std::printf("burst of %d file creations, %d runs each%s\n", kFiles, runs,
              inotifywait.empty() ? ", inotifywait not installed" : ", paired with inotifywait -m -r");
  if (getloadavg(load_avg, 3) > 0)
    std::printf("load average %.2f %.2f %.2f\n", load_avg[0], load_avg[1], load_avg[2]);
  std::vector<double> buffer_rates;
  for (int run = 0; run < runs; ++run) buffer_rates.push_back(buffer_rate(registry) / 1000);
  vorn::testing::print_spread("records from a filled read (thousands/s)", buffer_rates);
  const std::string only = argc > 2 ? argv[2] : "";
  if (only == "buffer") return 0;
  for (bool backlog : {false, true}) {
    if ((only == "live" && backlog) || (only == "backlog" && !backlog)) continue;
    const char* mode = backlog ? "backlog" : "live";
    std::vector<double> rates, tool_rates, ratios;
    for (int run = 1; run <= runs; ++run) {
      // The order alternates so that neither side always runs on a warmer machine.
      Result tool{};
      if (!inotifywait.empty() && run % 2 == 0) tool = run_inotifywait(inotifywait, backlog);
      Result r = run_once(registry, *utility, backlog);
      if (!inotifywait.empty() && run % 2 == 1) tool = run_inotifywait(inotifywait, backlog);
      double rate = r.delivered / r.deliver_s;
      rates.push_back(rate);
      lost_total += r.lost + r.wrong;
      std::printf("%s run %d: created in %.3f s, %d records in %.3f s = %.0f events/s, lost %d", mode, run,
                  r.create_s, r.delivered, r.deliver_s, rate, r.lost);
      if (r.wrong > 0) std::printf(", %d taken for directories", r.wrong);
      if (!inotifywait.empty()) {
        double tool_rate = tool.delivered / tool.deliver_s;
        tool_rates.push_back(tool_rate);
        ratios.push_back(rate / tool_rate);
        std::printf("; inotifywait %d lines = %.0f events/s, lost %d", tool.delivered, tool_rate, tool.lost);
      }
      std::printf("\n");
    }
    vorn::testing::print_spread(std::string(mode) + " events/s (thousands)", [&] {
      std::vector<double> k;
      for (double x : rates) k.push_back(x / 1000);
      return k;
    }());
    if (!inotifywait.empty()) {
      vorn::testing::print_spread(std::string(mode) + " inotifywait events/s (thousands)", [&] {
        std::vector<double> k;
        for (double x : tool_rates) k.push_back(x / 1000);
        return k;
      }());
      vorn::testing::print_spread(std::string(mode) + " paired ratio monitor / inotifywait", ratios);
    }
  }
  std::printf("lost or wrong %d of %d\n", lost_total, 2 * kFiles * runs);
  return lost_total == 0 ? 0 : 1;
}
