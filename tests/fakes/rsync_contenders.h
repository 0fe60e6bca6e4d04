#pragma once
// For benchmark programs: the plain tools a transfer or a restore is paired
// against. An sshd of the bench's own on a free loopback port (its own host
// key, configuration and client key in a directory of the bench's), and
// rsync's daemon serving one directory as module "bench".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/free_port.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"

namespace vorn::testing {

inline bool loopback_accepts(int port) {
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

inline void run_or_throw(const std::string& program, const std::vector<std::string>& args) {
  RunResult r = run_program(program, args);
  if (r.exit_code != 0) throw std::runtime_error(program + " failed: " + r.out);
}

// Whether the tools both contenders need are installed; the first missing one otherwise.
inline std::string missing_rsync_tool() {
  for (const char* tool : {"/usr/bin/rsync", "/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"})
    if (!std::filesystem::exists(tool)) return tool;
  return {};
}

struct Sshd {
  explicit Sshd(const std::filesystem::path& root) : dir(root / "ssh") {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    for (const char* k : {"host_key", "client_key"})
      run_or_throw("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir / k).string()});
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    port = free_loopback_port();
    std::ofstream(dir / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey "
                                       << (dir / "host_key").string() << "\nAuthorizedKeysFile "
                                       << (dir / "authorized_keys").string()
                                       << "\nPidFile none\nUsePAM no\nStrictModes no\n"
                                          "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                          "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n";
    // Privilege separation needs its empty directory when sshd starts as root.
    if (::getuid() == 0) fs::create_directories("/run/sshd");
    // A session of its own, as the product's daemons run: the scheduler
    // shares the processors between sessions first.
    pid = spawn_program("/usr/bin/setsid", {"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()},
                        dir, dir / "sshd.out");
    if (!eventually([&] { return loopback_accepts(port); }, std::chrono::seconds(10)))
      throw std::runtime_error("sshd did not listen within 10 s: " + read_file(dir / "sshd.out"));
  }
  ~Sshd() {
    vorn::testing::signal_process(pid, SIGTERM);
    wait_program(pid);
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;
  std::string ssh_command() const {
    return "ssh -F /dev/null -p " + std::to_string(port) + " -i " + (dir / "client_key").string() +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes";
  }
  std::filesystem::path dir;
  int port = 0;
  int pid = -1;
};

// rsync's daemon with module "bench" at dir: written into when read_only is
// false, read from when true.
struct RsyncDaemon {
  RsyncDaemon(const std::filesystem::path& root, const std::filesystem::path& module_dir, bool read_only = false)
      : dir(module_dir) {
    const std::filesystem::path conf = root / "rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\n[bench]\npath = " << dir.string()
                        << "\nread only = " << (read_only ? "true" : "false") << "\nuid = " << getuid()
                        << "\ngid = " << getgid() << "\n";
    port = free_loopback_port();
    // A session of its own, as the product's daemons run.
    pid = spawn_program("/usr/bin/setsid",
                        {"/usr/bin/rsync", "--daemon", "--no-detach", "--config=" + conf.string(),
                         "--port=" + std::to_string(port), "--address=127.0.0.1"},
                        root, root / "rsyncd.out");
    if (!eventually([&] { return loopback_accepts(port); }, std::chrono::seconds(10)))
      throw std::runtime_error("rsync's daemon did not listen within 10 s");
  }
  ~RsyncDaemon() {
    vorn::testing::signal_process(pid, SIGTERM);
    wait_program(pid);
  }
  RsyncDaemon(const RsyncDaemon&) = delete;
  RsyncDaemon& operator=(const RsyncDaemon&) = delete;
  std::string url() const { return "rsync://127.0.0.1:" + std::to_string(port) + "/bench/"; }
  std::filesystem::path dir;
  int port = 0;
  int pid = -1;
};

}  // namespace vorn::testing
