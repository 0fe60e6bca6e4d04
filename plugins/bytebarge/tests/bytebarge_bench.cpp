// Loopback benchmark of the file transfer against rsync over ssh (an sshd of
// the bench's own, with its own host key and configuration in a temporary
// directory, on a free loopback port) and against rsync's daemon: one large
// file of random bytes and many small files. The transfer runs twice: with
// the product's default settings, and with tuned ones as a second line.
// Each repetition runs every contender once, in a rotating order, and the
// ratios of throughput are taken within it; min/median/max are printed.
// VORN_BENCH_STAGE=<staged dir> adds another build's transfer with default
// settings as a contender of its own, paired with this build's in each
// repetition (before and after a change).
//   bytebarge_bench [large_mib=1024] [small_files=20000] [runs=3]
//                   [tuned="compress_kind=1 pool_threads=16"]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"
#include "fakes/rsync_contenders.h"
#include "fakes/signals.h"
#include "fakes/test_pki.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The same seed gives the same bytes on every run, so repeated benchmarks send identical data.
// Numbers are drawn in chunks of 131072 eight-byte words, 1 MiB at a time.
void write_random(const fs::path& file, std::uint64_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(file, std::ios::binary);
  std::vector<std::uint64_t> chunk(1 << 17);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& v : chunk) v = rng();
    // The last chunk is written only in part: a 4000-byte file takes one pass with n = 4000 out of
    // 1048576. A length of 0 skips the loop and leaves an empty file.
    std::uint64_t n = std::min<std::uint64_t>(bytes - done, chunk.size() * 8);
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Removing a path that does not exist is no error, so this also makes a directory that was never
// there.
void clear(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A receiving xfer_peer with the given settings; stopped when it goes.
struct Receiver {
  // Starts the peer with its output going to a file, then waits for the "port " text in it: the
  // peer picks the port and the senders need it. A line "port 40123" gives the text 40123, cut at
  // the newline.
  Receiver(const TestCert& ca, const TestCert& b, const fs::path& root, const std::string& name,
           const std::vector<std::string>& settings)
      : dst(root / ("dst-" + name)) {
    clear(dst);
    std::vector<std::string> args = {"recv", ca.cert, b.cert, b.key, dst.string(), "quiet=1"};
    args.insert(args.end(), settings.begin(), settings.end());
    const fs::path out = root / ("recv-" + name + ".out");
    pid = spawn_program(XFER_PEER, args, root, out);
    if (!wait_for_text(out, "port ")) throw std::runtime_error("receiver " + name + " did not start");
    std::string text = read_file(out);
    port = text.substr(text.find("port ") + 5);
    port = port.substr(0, port.find('\n'));
  }
  // Waits after the signal, so the process is gone before the objects declared ahead of the
  // receiver are destroyed.
  ~Receiver() {
    vorn::testing::signal_process(pid, SIGTERM);
    wait_program(pid);
  }
  fs::path dst;
  std::string port;
  int pid = -1;
};

}  // namespace

int main(int argc, char** argv) {
  vorn::testing::pin_bench(argc, argv);
  std::map<std::string, std::string> a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    // Splits at the first '=' only, so tuned="compress_kind=1 pool_threads=16" keeps its inner '='
    // signs in the value. An argument without '=' is ignored, and a repeated key keeps its last
    // value.
    auto eq = s.find('=');
    if (eq != std::string::npos) a[s.substr(0, eq)] = s.substr(eq + 1);
  }
  auto num = [&](const char* k, long def) { return a.count(k) ? std::stol(a[k]) : def; };
  const long large_mib = num("large_mib", 1024), small_files = num("small_files", 20000),
             runs = num("runs", 3);
  const std::vector<std::string> tuned = words(a.count("tuned") ? a["tuned"] : "compress_kind=1 pool_threads=16");
  if (const std::string tool = missing_rsync_tool(); !tool.empty()) {
    std::cerr << tool << " is not installed (scripts/setup installs it)\n";
    return 2;
  }
  try {
    TestPki pki;
    TestCert ca = pki.make_ca("ca");
    TestCert b = pki.make_cert(ca, "host-b");
    TestCert host_a = pki.make_cert(ca, "host-a");
    fs::path root = pki.dir();
    fs::path large = root / "src-large", small = root / "src-small";
    fs::create_directories(large);
    fs::create_directories(small);
    // Widened before the shift, which turns MiB into bytes. Seed 1 stays clear of the small files'
    // seeds, which start at 100, so no two files share a seed.
    write_random(large / "big.bin", std::uint64_t(large_mib) << 20, 1);
    for (long i = 0; i < small_files; ++i) {
      // At most 1000 files to a directory: file 2345 becomes d2/f2345.html, and d2 was made when i
      // was 2000.
      fs::path d = small / ("d" + std::to_string(i / 1000));
      if (i % 1000 == 0) fs::create_directories(d);
      write_random(d / ("f" + std::to_string(i) + ".html"), 4000, 100 + i);
    }

    // A variable set to nothing counts as unset. Otherwise the stage setting goes to both the
    // receiver and the sender of that contender.
    const char* other_stage = std::getenv("VORN_BENCH_STAGE");
    const std::vector<std::string> other =
        other_stage && *other_stage ? std::vector<std::string>{std::string("stage=") + other_stage}
                                    : std::vector<std::string>{};
    // The receivers start here and serve every repetition, so their start-up is in no timing; the
    // sending process is started anew inside each timed run.
    Receiver defaults(ca, b, root, "defaults", {});
    Receiver tuned_recv(ca, b, root, "tuned", tuned);
    std::optional<Receiver> other_recv;
    // Built in place: a copied Receiver would have two destructors stopping the same process.
    if (!other.empty()) other_recv.emplace(ca, b, root, "other", other);
    Sshd sshd(root);
    const fs::path ssh_dst = root / "dst-ssh";
    clear(root / "dst-daemon");
    RsyncDaemon daemon(root, root / "dst-daemon");

    // The returned function refers to the receiver, which must outlive the contenders, but copies
    // the settings because callers pass temporaries.
    auto ours = [&](const Receiver& r, const std::vector<std::string>& settings) {
      return [&r, settings, &ca, &host_a](const fs::path& src, const std::string& rel) {
        std::vector<std::string> s = {"send", ca.cert, host_a.cert, host_a.key, r.port, src.string(), rel,
                                      "quiet=1"};
        s.insert(s.end(), settings.begin(), settings.end());
        // Nothing left in the destination can be resumed or taken as already there. The directory
        // was emptied after the previous run, so this costs the timed run little.
        clear(r.dst);
        RunResult res = run_program(XFER_PEER, s);
        if (res.exit_code != 0) throw std::runtime_error("transfer failed: " + res.out);
      };
    };
    // The trailing slash makes rsync copy a directory's contents, so src-small/ sent to the target
    // "small" gives small/d0 and not small/src-small/d0. A single file gets no slash.
    auto rsync_to = [](const std::vector<std::string>& extra, const fs::path& dst, const std::string& target) {
      return [extra, dst, target](const fs::path& src, const std::string& rel) {
        std::vector<std::string> args = extra;
        args.push_back("-a");
        args.push_back(src.string() + (fs::is_directory(src) ? "/" : ""));
        args.push_back(target + rel);
        clear(dst);
        run_or_throw("/usr/bin/rsync", args);
      };
    };
    using Run = std::function<void(const fs::path&, const std::string&)>;
    struct Contender {
      std::string name;
      Run run;
      fs::path dst;  // emptied once the run is timed: the disk holds one copy at a time
    };
    // The names are also the keys for the ratios below and must match there: a changed bytebarge
    // name drops its ratios, and a changed rsync name would divide by a rate of zero.
    std::vector<Contender> contenders = {
        {"bytebarge defaults", ours(defaults, {}), defaults.dst},
        {"bytebarge tuned", ours(tuned_recv, tuned), tuned_recv.dst},
        {"rsync over ssh", rsync_to({"-e", sshd.ssh_command()}, ssh_dst, "127.0.0.1:" + ssh_dst.string() + "/"),
         ssh_dst},
        {"rsync daemon", rsync_to({}, daemon.dir, daemon.url()), daemon.dir},
    };
    if (other_recv) contenders.push_back({"other build defaults", ours(*other_recv, other), other_recv->dst});
    struct Case {
      const char* what;
      fs::path src;
      std::string rel;
      // In decimal megabytes for the large file: 1024 MiB is about 1073.7 MB, which over 2 seconds
      // prints as about 537 MB/s.
      double amount;  // MB or files
      const char* unit;
    } cases[] = {
        {"1 file of random bytes", large / "big.bin", "big.bin", large_mib * 1048576.0 / 1e6, " MB/s"},
        {"small files of 4 KB", small, "small", double(small_files), " files/s"},
    };
    std::string tuned_text;
    for (auto& w : tuned) tuned_text += " " + w;
    std::printf("loopback, %ld repetition(s), %ld MiB file, %ld files; tuned:%s\n", runs, large_mib,
                small_files, tuned_text.c_str());
    if (other_recv) std::printf("other build: %s\n", other_stage);
    double load_avg[3] = {};
    if (getloadavg(load_avg, 3) > 0)
      std::printf("load average at start %.2f %.2f %.2f\n", load_avg[0], load_avg[1], load_avg[2]);
    for (const auto& c : cases) {
      std::map<std::string, std::vector<double>> rate, ratio;
      for (long r = 0; r < runs; ++r) {
        std::map<std::string, double> got;
        for (std::size_t k = 0; k < contenders.size(); ++k) {
          // Repetition r starts at contender r: with four of them, repetition 1 runs 1, 2, 3, 0,
          // so no contender always follows the same cold start.
          const Contender& one = contenders[(k + static_cast<std::size_t>(r)) % contenders.size()];
          // Flushes what set-up and the previous run left unwritten, so that this contender is not
          // charged for it.
          sync();
          const auto start = Clock::now();
          one.run(c.src, c.rel);
          got[one.name] = c.amount / std::chrono::duration<double>(Clock::now() - start).count();
          clear(one.dst);
        }
        for (auto& [name, v] : got) rate[name].push_back(v);
        // Above 1 means the transfer was faster than rsync: 600 against 400 gives 1.5. Pairing
        // within a repetition keeps slow drifts in machine load from skewing the comparison.
        for (const char* mine : {"bytebarge defaults", "bytebarge tuned", "other build defaults"})
          for (const char* theirs : {"rsync over ssh", "rsync daemon"})
            if (got.count(mine)) ratio[std::string(mine) + " / " + theirs].push_back(got[mine] / got[theirs]);
        if (got.count("other build defaults"))
          ratio["bytebarge defaults / other build defaults"].push_back(got["bytebarge defaults"] /
                                                                      got["other build defaults"]);
      }
      std::printf("%s:\n", c.what);
      for (auto& [name, v] : rate) print_spread("  " + name, v, c.unit);
      std::printf(" paired ratios of throughput:\n");
      for (auto& [name, v] : ratio) print_spread("  " + name, v);
    }
    if (getloadavg(load_avg, 3) > 0)
      std::printf("load average at end %.2f %.2f %.2f\n", load_avg[0], load_avg[1], load_avg[2]);
  } catch (const std::exception& e) {
    // One failed transfer ends the whole benchmark with code 1, so no figure comes from a failed
    // run; code 2 is kept for a missing tool.
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
