#pragma once
// A child process that joins a cgroup (and optionally a user and a network
// namespace), binds sockets when told and says how each bind ended: for the
// tests of checks that decide by what the kernel knows of the binding process.
// It stays until the object goes, so that what judges its binds afterwards
// still finds it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace vorn::testing {

class BindChild {
 public:
  struct Options {
    uid_t uid = 0;                        // 0: stays root
    std::filesystem::path net_namespace;  // empty: the test's own
  };
  BindChild(const std::filesystem::path& cgroup, Options options) {
    int orders[2], results[2];
    if (::pipe2(orders, O_CLOEXEC) != 0) return;
    if (::pipe2(results, O_CLOEXEC) != 0) {
      ::close(orders[0]);
      ::close(orders[1]);
      return;
    }
    // Made before the fork: the child of a threaded process allocates nothing.
    const std::string procs = (cgroup / "cgroup.procs").string();
    const std::string net_namespace = options.net_namespace.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(orders[1]);
      ::close(results[0]);
      child(procs.c_str(), net_namespace.empty() ? nullptr : net_namespace.c_str(), options.uid, orders[0],
            results[1]);
    }
    ::close(orders[0]);
    ::close(results[1]);
    orders_ = orders[1];
    results_ = results[0];
    ready_ = pid_ > 0 && next_result() == 0;
  }
  explicit BindChild(const std::filesystem::path& cgroup) : BindChild(cgroup, Options{}) {}
  ~BindChild() {
    if (orders_ >= 0) ::close(orders_);  // its end of input: it exits
    if (results_ >= 0) ::close(results_);
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  BindChild(const BindChild&) = delete;
  BindChild& operator=(const BindChild&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Binds a socket of the type to the loopback address of the family (the
  // any address with any_address) and closes it: 0, the bind's errno, or -1
  // when the child did not answer within 10 s.
  int bind(std::uint16_t port, int family = AF_INET, int type = SOCK_STREAM, bool any_address = false) {
    const Order o{family, type, port, any_address};
    if (::write(orders_, &o, sizeof o) != static_cast<ssize_t>(sizeof o)) return -1;
    return next_result();
  }

 private:
  struct Order {
    int family;
    int type;
    std::uint16_t port;
    bool any_address;
  };

  [[noreturn]] static void child(const char* procs, const char* net_namespace, uid_t uid, int orders,
                                 int results) {
    int status = 0;
    const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) status = errno ? errno : EIO;
    if (fd >= 0) ::close(fd);
    if (!status && net_namespace) {
      const int ns = ::open(net_namespace, O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) status = errno;
    }
    if (!status && uid && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
      status = errno;
    (void)!::write(results, &status, sizeof status);
    Order o;
    while (::read(orders, &o, sizeof o) == static_cast<ssize_t>(sizeof o)) {
      int result = 0;
      const int s = ::socket(o.family, o.type | SOCK_CLOEXEC, 0);
      if (s < 0) {
        result = errno;
      } else if (o.family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(o.port);
        a.sin_addr.s_addr = htonl(o.any_address ? INADDR_ANY : INADDR_LOOPBACK);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) result = errno;
      } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(o.port);
        a.sin6_addr = o.any_address ? in6addr_any : in6addr_loopback;
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) result = errno;
      }
      if (s >= 0) ::close(s);
      (void)!::write(results, &result, sizeof result);
    }
    ::_exit(0);
  }
  int next_result() {
    pollfd p{results_, POLLIN, 0};
    int result = -1;
    if (::poll(&p, 1, 10000) != 1 ||
        ::read(results_, &result, sizeof result) != static_cast<ssize_t>(sizeof result))
      return -1;
    return result;
  }

  pid_t pid_ = -1;
  int orders_ = -1, results_ = -1;
  bool ready_ = false;
};

}  // namespace vorn::testing
