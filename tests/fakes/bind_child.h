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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fakes/signals.h"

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
    ready_ = pid_ > 0 && next().error == 0;
  }
  explicit BindChild(const std::filesystem::path& cgroup) : BindChild(cgroup, Options{}) {}
  ~BindChild() {
    if (orders_ >= 0) ::close(orders_);  // its end of input: it exits
    if (results_ >= 0) ::close(results_);
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        vorn::testing::signal_process(pid_, SIGKILL);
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
  // when the child did not answer.
  // v4_mapped: an IPv6 socket bound to ::ffff:127.0.0.1.
  int bind(std::uint16_t port, int family = AF_INET, int type = SOCK_STREAM, bool any_address = false,
           bool v4_mapped = false) {
    return order({kBind, family, type, port, any_address, false, v4_mapped}).error;
  }
  // A TCP socket of the family on the any address that listens, kept until
  // the next one: bound to port first with bind_first (0: the kernel picks),
  // else a listen alone, on a port the kernel picks. The error of the bind or
  // the listen, or 0 and the port it listens on.
  struct Listening {
    int error = -1;
    std::uint16_t port = 0;
  };
  // protocol: IPPROTO_MPTCP for an MPTCP socket. by_child: the listen is made
  // by a child of its own that exits at once, leaving the socket to this one.
  // message: once listening, the socket is sent to this process in an
  // SCM_RIGHTS message and its descriptor closed; it is taken back 50 ms
  // later, or left in flight (until the next listen).
  // same_socket: the kept socket listens again (once it was shut) instead of
  // a new one.
  enum Message { kNoMessage, kTakenBack, kLeftInFlight };
  Listening listen(std::uint16_t port, bool bind_first, int family = AF_INET, int protocol = 0,
                   bool by_child = false, Message message = kNoMessage, bool same_socket = false) {
    Order o{kListen, family, SOCK_STREAM, port, true, bind_first};
    o.protocol = protocol;
    o.by_child = by_child;
    o.message = message;
    o.same_socket = same_socket;
    const Result r = order(o);
    return {r.error, static_cast<std::uint16_t>(r.port)};
  }
  // The socket left in flight by a listen with kLeftInFlight, taken from its
  // message to be the kept one: 0, or the error.
  int take_back() { return order(Order{kTakeBack, 0, 0, 0, false}).error; }
  // Binds a TCP socket to port on the any address again and again for the
  // time given, a new socket each time: the number of binds it made, or -1.
  int bind_loop(std::uint16_t port, std::chrono::milliseconds time) {
    Order o{kBindLoop, AF_INET, SOCK_STREAM, port, true};
    o.time_ms = static_cast<int>(time.count());
    const Result r = order(o, time);
    return r.error ? -1 : r.port;
  }
  // 0 once the kept listener was shut (it hangs up), ETIMEDOUT when it still
  // listens after the limit (a shut takes milliseconds).
  int wait_listener_shut(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    Order o{kWaitShut, 0, 0, 0, false};
    o.time_ms = static_cast<int>(limit.count());
    return order(o, limit).error;
  }
  // The kept listener accepts every connection for the time given, or until
  // it is shut: how many it accepted, after how long it was shut (-1: it still
  // listens).
  struct Accepted {
    int error = -1;
    int accepted = 0;
    int shut_ms = -1;
  };
  Accepted accept_for(std::chrono::milliseconds time) {
    Order o{kAccept, 0, 0, 0, false};
    o.time_ms = static_cast<int>(time.count());
    const Result r = order(o, time);
    return {r.error, r.port, r.shut_ms};
  }

 private:
  enum Op { kBind, kListen, kWaitShut, kBindLoop, kAccept, kTakeBack };
  struct Order {
    Op op;
    int family;
    int type;
    std::uint16_t port;
    bool any_address;
    bool bind_first = false;
    bool v4_mapped = false;
    int protocol = 0;
    bool by_child = false;
    Message message = kNoMessage;
    int time_ms = 0;
    bool same_socket = false;
  };
  struct Result {
    int error = -1;
    int port = 0;  // or what else the order counts
    int shut_ms = -1;
  };
  Result order(const Order& o, std::chrono::milliseconds longer = {}) {
    if (::write(orders_, &o, sizeof o) != static_cast<ssize_t>(sizeof o)) return {};
    return next(longer);
  }

  static Result listen_in_child(const Order& o, int& kept) {
    if (!o.same_socket || kept < 0) {
      if (kept >= 0) ::close(kept);
      kept = ::socket(o.family, SOCK_STREAM | SOCK_CLOEXEC, o.protocol);
      if (kept < 0) return {errno, 0};
    }
    sockaddr_storage a{};
    socklen_t len;
    if (o.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(o.port);
      len = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(o.port);
      len = sizeof *v6;
    }
    if (o.bind_first && ::bind(kept, reinterpret_cast<sockaddr*>(&a), len) != 0) return {errno, 0};
    if (o.by_child) {
      const pid_t maker = ::fork();
      if (maker == 0) ::_exit(::listen(kept, 8) == 0 ? 0 : errno);
      int status = 0;
      if (maker < 0 || ::waitpid(maker, &status, 0) != maker || !WIFEXITED(status)) return {ECHILD, 0};
      if (WEXITSTATUS(status) != 0) return {WEXITSTATUS(status), 0};
    } else if (::listen(kept, 8) != 0) {
      return {errno, 0};
    }
    len = sizeof a;
    ::getsockname(kept, reinterpret_cast<sockaddr*>(&a), &len);
    if (o.message != kNoMessage && !pass_through_message(kept, o.message == kTakenBack))
      return {errno ? errno : EIO, 0};
    return {0, ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)};
  }

  // Sends fd to this process in an SCM_RIGHTS message and closes it while the
  // message is in flight: taken back 50 ms later (as fd), or left there (fd
  // is then the socket the message waits in).
  static bool pass_through_message(int& fd, bool take_back) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    const bool sent = ::sendmsg(pair[0], &m, 0) == 1;
    ::close(fd);
    fd = -1;
    if (!take_back) {
      ::close(pair[0]);
      fd = pair[1];
      return sent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (sent && ::recvmsg(pair[1], &m, MSG_CMSG_CLOEXEC) == 1 && (c = CMSG_FIRSTHDR(&m)) &&
        c->cmsg_type == SCM_RIGHTS)
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    ::close(pair[0]);
    ::close(pair[1]);
    return fd >= 0;
  }

  // kept: the socket a message waits in; on success the descriptor the
  // message carried.
  static int take_from_message(int& kept) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (kept < 0 || ::recvmsg(kept, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) != 1) return errno ? errno : EBADF;
    const cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (!c || c->cmsg_type != SCM_RIGHTS) return EPROTO;
    ::close(kept);
    std::memcpy(&kept, CMSG_DATA(c), sizeof kept);
    return 0;
  }

  static Result accept_for(int kept, int time_ms) {
    Result r{kept >= 0 ? 0 : EBADF, 0, -1};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(time_ms);
    for (auto now = start; kept >= 0 && now < end; now = std::chrono::steady_clock::now()) {
      pollfd p{kept, POLLIN, 0};
      const int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
      if (::poll(&p, 1, std::max(left, 1)) != 1) continue;
      if (p.revents & (POLLHUP | POLLERR)) {
        r.shut_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
        break;
      }
      const int c = ::accept4(kept, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        ++r.port;
        ::close(c);
      }
    }
    return r;
  }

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
    const Result started{status, 0};
    (void)!::write(results, &started, sizeof started);
    Order o;
    int kept = -1;
    while (::read(orders, &o, sizeof o) == static_cast<ssize_t>(sizeof o)) {
      if (o.op == kListen) {
        const Result r = listen_in_child(o, kept);
        (void)!::write(results, &r, sizeof r);
        continue;
      }
      if (o.op == kBindLoop) {
        Result r{0, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.time_ms);
        while (std::chrono::steady_clock::now() < end) {
          const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (s < 0) break;
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(o.port);
          ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
          ::close(s);
          ++r.port;
        }
        (void)!::write(results, &r, sizeof r);
        continue;
      }
      if (o.op == kTakeBack) {
        const Result r{take_from_message(kept), 0};
        (void)!::write(results, &r, sizeof r);
        continue;
      }
      if (o.op == kAccept) {
        const Result r = accept_for(kept, o.time_ms);
        (void)!::write(results, &r, sizeof r);
        continue;
      }
      if (o.op == kWaitShut) {
        pollfd p{kept, POLLIN, 0};
        Result r{ETIMEDOUT, 0};
        if (kept >= 0 && ::poll(&p, 1, o.time_ms) == 1 && (p.revents & POLLHUP)) r.error = 0;
        (void)!::write(results, &r, sizeof r);
        continue;
      }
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
        if (o.v4_mapped) ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) result = errno;
      }
      if (s >= 0) ::close(s);
      const Result r{result, 0};
      (void)!::write(results, &r, sizeof r);
    }
    ::_exit(0);
  }
  // -1 when the child did not answer within 25 s and the time its order takes.
  Result next(std::chrono::milliseconds longer = {}) {
    pollfd p{results_, POLLIN, 0};
    Result result;
    if (::poll(&p, 1, static_cast<int>(25000 + longer.count())) != 1 ||
        ::read(results_, &result, sizeof result) != static_cast<ssize_t>(sizeof result))
      return {};
    return result;
  }

  pid_t pid_ = -1;
  int orders_ = -1, results_ = -1;
  bool ready_ = false;
};

}  // namespace vorn::testing
