// Loopback benchmark of the file transfer against rsync over ssh (an sshd of
// the bench's own, with its own host key and configuration in a temporary
// directory, on a free loopback port) and against rsync's daemon: one large
// file of random bytes and many small files. The transfer runs twice: with
// the product's default settings, and with tuned ones as a second line.
// Each repetition runs every contender once, in a rotating order, and the
// ratios of throughput are taken within it; min/median/max are printed.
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"
#include "fakes/test_pki.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

// A loopback port free right now (the kernel's choice for port 0).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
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

void run_or_throw(const std::string& program, const std::vector<std::string>& args) {
  RunResult r = run_program(program, args);
  if (r.exit_code != 0) throw std::runtime_error(program + " failed: " + r.out);
}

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
  ~Receiver() {
    ::kill(pid, SIGTERM);
    wait_program(pid);
  }
  fs::path dst;
  std::string port;
  int pid = -1;
};

// An sshd of the bench's own on a loopback port: its own host key, its own
// configuration, a client key of its own as the only way in.
struct Sshd {
  explicit Sshd(const fs::path& root) : dir(root / "ssh") {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    for (const char* k : {"host_key", "client_key"})
      run_or_throw("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir / k).string()});
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    port = free_port();
    std::ofstream(dir / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey "
                                       << (dir / "host_key").string() << "\nAuthorizedKeysFile "
                                       << (dir / "authorized_keys").string()
                                       << "\nPidFile none\nUsePAM no\nStrictModes no\n"
                                          "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                          "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
    // Privilege separation needs its empty directory when sshd starts as root.
    if (::getuid() == 0) fs::create_directories("/run/sshd");
    pid = spawn_program("/usr/sbin/sshd", {"-D", "-e", "-f", (dir / "sshd_config").string()}, dir,
                        dir / "sshd.out");
    if (!eventually([&] { return accepts(port); }, std::chrono::seconds(10)))
      throw std::runtime_error("sshd did not listen within 10 s: " + read_file(dir / "sshd.out"));
  }
  ~Sshd() {
    ::kill(pid, SIGTERM);
    wait_program(pid);
  }
  std::string ssh_command() const {
    return "ssh -F /dev/null -p " + std::to_string(port) + " -i " + (dir / "client_key").string() +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes";
  }
  fs::path dir;
  int port = 0;
  int pid = -1;
};

struct RsyncDaemon {
  RsyncDaemon(const fs::path& root, const fs::path& dst_dir) : dst(dst_dir) {
    clear(dst);
    const fs::path conf = root / "rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\n[bench]\npath = " << dst.string() << "\nread only = false\nuid = "
                        << getuid() << "\ngid = " << getgid() << "\n";
    port = free_port();
    pid = spawn_program("/usr/bin/rsync",
                        {"--daemon", "--no-detach", "--config=" + conf.string(),
                         "--port=" + std::to_string(port), "--address=127.0.0.1"},
                        root, root / "rsyncd.out");
    if (!eventually([&] { return accepts(port); }, std::chrono::seconds(10)))
      throw std::runtime_error("rsync's daemon did not listen within 10 s");
  }
  ~RsyncDaemon() {
    ::kill(pid, SIGTERM);
    wait_program(pid);
  }
  fs::path dst;
  int port = 0;
  int pid = -1;
};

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
  const std::vector<std::string> tuned = words(a.count("tuned") ? a["tuned"] : "compress_kind=1 pool_threads=16");
  for (const char* tool : {"/usr/bin/rsync", "/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"})
    if (!fs::exists(tool)) {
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
    write_random(large / "big.bin", std::uint64_t(large_mib) << 20, 1);
    for (long i = 0; i < small_files; ++i) {
      fs::path d = small / ("d" + std::to_string(i / 1000));
      if (i % 1000 == 0) fs::create_directories(d);
      write_random(d / ("f" + std::to_string(i) + ".html"), 4000, 100 + i);
    }

    Receiver defaults(ca, b, root, "defaults", {});
    Receiver tuned_recv(ca, b, root, "tuned", tuned);
    Sshd sshd(root);
    const fs::path ssh_dst = root / "dst-ssh";
    RsyncDaemon daemon(root, root / "dst-daemon");

    auto ours = [&](const Receiver& r, const std::vector<std::string>& settings) {
      return [&r, settings, &ca, &host_a](const fs::path& src, const std::string& rel) {
        std::vector<std::string> s = {"send", ca.cert, host_a.cert, host_a.key, r.port, src.string(), rel,
                                      "quiet=1"};
        s.insert(s.end(), settings.begin(), settings.end());
        clear(r.dst);
        RunResult res = run_program(XFER_PEER, s);
        if (res.exit_code != 0) throw std::runtime_error("transfer failed: " + res.out);
      };
    };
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
    const std::vector<Contender> contenders = {
        {"bytebarge defaults", ours(defaults, {}), defaults.dst},
        {"bytebarge tuned", ours(tuned_recv, tuned), tuned_recv.dst},
        {"rsync over ssh", rsync_to({"-e", sshd.ssh_command()}, ssh_dst, "127.0.0.1:" + ssh_dst.string() + "/"),
         ssh_dst},
        {"rsync daemon", rsync_to({}, daemon.dst, "rsync://127.0.0.1:" + std::to_string(daemon.port) + "/bench/"),
         daemon.dst},
    };
    struct Case {
      const char* what;
      fs::path src;
      std::string rel;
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
    double load_avg[3] = {};
    if (getloadavg(load_avg, 3) > 0)
      std::printf("load average at start %.2f %.2f %.2f\n", load_avg[0], load_avg[1], load_avg[2]);
    for (const auto& c : cases) {
      std::map<std::string, std::vector<double>> rate, ratio;
      for (long r = 0; r < runs; ++r) {
        std::map<std::string, double> got;
        for (std::size_t k = 0; k < contenders.size(); ++k) {
          const Contender& one = contenders[(k + static_cast<std::size_t>(r)) % contenders.size()];
          sync();
          const auto start = Clock::now();
          one.run(c.src, c.rel);
          got[one.name] = c.amount / std::chrono::duration<double>(Clock::now() - start).count();
          clear(one.dst);
        }
        for (auto& [name, v] : got) rate[name].push_back(v);
        for (const char* mine : {"bytebarge defaults", "bytebarge tuned"})
          for (const char* theirs : {"rsync over ssh", "rsync daemon"})
            ratio[std::string(mine) + " / " + theirs].push_back(got[mine] / got[theirs]);
      }
      std::printf("%s:\n", c.what);
      for (auto& [name, v] : rate) print_spread("  " + name, v, c.unit);
      std::printf(" paired ratios of throughput:\n");
      for (auto& [name, v] : ratio) print_spread("  " + name, v);
    }
    if (getloadavg(load_avg, 3) > 0)
      std::printf("load average at end %.2f %.2f %.2f\n", load_avg[0], load_avg[1], load_avg[2]);
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
