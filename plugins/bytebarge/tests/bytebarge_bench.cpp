// Loopback benchmark of the file transfer against rsync (daemon mode), same
// files, same run: one large file and many small ones. Prints min/median/max
// wall-clock figures of each tool and the ratio of the medians.
//   bytebarge_bench [large_mib=1024] [small_files=20000] [runs=3] [compress_kind=1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/test_pki.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Whether something listens on the loopback port.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Figures {
  double min, median, max;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void write_random(const fs::path& file, std::uint64_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(file, std::ios::binary);
  std::vector<std::uint64_t> chunk(1 << 17);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& v : chunk) v = rng();
    std::uint64_t n = std::min<std::uint64_t>(bytes - done, chunk.size() * 8);
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

double seconds_of(const std::function<bool()>& run) {
  auto start = Clock::now();
  if (!run()) throw std::runtime_error("a run failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void clear(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto eq = s.find('=');
    if (eq != std::string::npos) a[s.substr(0, eq)] = s.substr(eq + 1);
  }
  auto num = [&](const char* k, long def) { return a.count(k) ? std::stol(a[k]) : def; };
  const long large_mib = num("large_mib", 1024), small_files = num("small_files", 20000),
             runs = num("runs", 3);
  const std::string kind = a.count("compress_kind") ? a["compress_kind"] : "1";
  const std::string rsync = "/usr/bin/rsync";
  if (!fs::exists(rsync)) {
    std::cerr << "rsync is not installed\n";
    return 2;
  }
  try {
    TestPki pki;
    TestCert ca = pki.make_ca("ca");
    TestCert b = pki.make_cert(ca, "host-b");
    TestCert host_a = pki.make_cert(ca, "host-a");
    fs::path root = pki.dir();
    fs::path large = root / "src-large", small = root / "src-small", dst = root / "dst";
    fs::create_directories(large);
    fs::create_directories(small);
    write_random(large / "big.bin", std::uint64_t(large_mib) << 20, 1);
    for (long i = 0; i < small_files; ++i) {
      fs::path d = small / ("d" + std::to_string(i / 1000));
      if (i % 1000 == 0) fs::create_directories(d);
      write_random(d / ("f" + std::to_string(i) + ".html"), 4000, 100 + i);
    }
    clear(dst);

    // The receiving host.
    std::vector<std::string> common = {"compress_kind=" + kind, "quiet=1", "pool_threads=16",
                                       "block_size=1048576", "resume_unit=65536"};
    std::vector<std::string> recv = {"recv", ca.cert, b.cert, b.key, dst.string()};
    recv.insert(recv.end(), common.begin(), common.end());
    int recv_pid = spawn_program(XFER_PEER, recv, root, root / "recv.out");
    if (!wait_for_text(root / "recv.out", "port ")) throw std::runtime_error("receiver did not start");
    std::string out = read_file(root / "recv.out");
    std::string port = out.substr(out.find("port ") + 5);
    port = port.substr(0, port.find('\n'));

    // rsync's daemon on a port of its own.
    fs::path conf = root / "rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\nport = 0\n[bench]\npath = " << dst.string()
                        << "\nread only = false\nuid = " << getuid() << "\ngid = " << getgid() << "\n";
    int rsync_port = 20000 + static_cast<int>(getpid() % 20000);
    int rsync_pid = spawn_program(rsync,
                                  {"--daemon", "--no-detach", "--config=" + conf.string(),
                                   "--port=" + std::to_string(rsync_port), "--address=127.0.0.1"},
                                  root, root / "rsyncd.out");
    if (!vorn::testing::eventually([&] { return accepts(rsync_port); }, std::chrono::seconds(10)))
      throw std::runtime_error("rsync's daemon did not listen within 10 s");

    auto ours = [&](const fs::path& src, const std::string& rel) {
      std::vector<std::string> s = {"send", ca.cert, host_a.cert, host_a.key, port, src.string(), rel};
      s.insert(s.end(), common.begin(), common.end());
      RunResult r = run_program(XFER_PEER, s);
      if (r.exit_code != 0) std::cerr << r.out << "\n";
      return r.exit_code == 0;
    };
    auto theirs = [&](const fs::path& src, const std::string& rel) {
      std::vector<std::string> args = {"-a", "--whole-file"};
      if (kind != "1") args.push_back("-z");
      args.push_back(src.string() + (fs::is_directory(src) ? "/" : ""));
      args.push_back("rsync://127.0.0.1:" + std::to_string(rsync_port) + "/bench/" + rel);
      RunResult r = run_program(rsync, args);
      if (r.exit_code != 0) std::cerr << r.out << "\n";
      return r.exit_code == 0;
    };
    struct Case {
      const char* what;
      fs::path src;
      std::string rel;
      double amount;  // MB or files
      const char* unit;
    } cases[] = {
        {"large file", large / "big.bin", "big.bin", large_mib * 1048576.0 / 1e6, "MB/s"},
        {"small files", small, "small", double(small_files), "files/s"},
    };
    std::printf("loopback, %ld run(s) each, block codec kind %s (rsync %s)\n", runs, kind.c_str(),
                kind == "1" ? "without -z" : "with -z");
    for (const auto& c : cases) {
      std::vector<double> mine, rs;
      for (long r = 0; r < runs; ++r) {
        clear(dst);
        sync();
        mine.push_back(c.amount / seconds_of([&] { return ours(c.src, c.rel); }));
        clear(dst);
        sync();
        rs.push_back(c.amount / seconds_of([&] { return theirs(c.src, c.rel); }));
      }
      Figures m = figures(mine), t = figures(rs);
      std::printf("%-12s bytebarge %9.1f / %9.1f / %9.1f %s   rsync %9.1f / %9.1f / %9.1f %s   ratio %.2f\n",
                  c.what, m.min, m.median, m.max, c.unit, t.min, t.median, t.max, c.unit,
                  m.median / t.median);
    }
    kill(recv_pid, SIGTERM);
    kill(rsync_pid, SIGTERM);
    wait_program(recv_pid);
    wait_program(rsync_pid);
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
