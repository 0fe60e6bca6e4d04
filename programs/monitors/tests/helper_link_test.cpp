// The helpers' link to the master talks only to a listener of root or its own
// user, and says so once a minute however often it tries again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "fakes/fakes.h"
#include "fakes/signals.h"
#include "helper_harness.h"
#include "helper_link.h"
#include "vorn/ipc.h"
#include "vorn/unique_fd.h"

using vorn::testing::eventually;

TEST(HelperLink, AListenerOfAnotherUserHearsNothingAndIsTriedAgainLater) {
  if (!vorn::testing::loopback_problem().empty()) GTEST_SKIP() << vorn::testing::loopback_problem();
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to make";
  int port_pipe[2], count_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(count_pipe), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    // nobody takes a port, offers every connection a message and counts what it is sent.
    // It holds none of the test's output (a runner waits for that to close) and
    // gives up waiting for connections after a while.
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet < 0 || ::dup2(quiet, 1) < 0 || ::dup2(quiet, 2) < 0) ::_exit(6);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    vorn::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval accept_limit{30, 0};
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &accept_limit, sizeof(accept_limit));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener.get(), 8) != 0)
      ::_exit(3);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);
    if (::write(port_pipe[1], &port, sizeof(port)) != sizeof(port)) ::_exit(4);
    long received = 0;
    for (int i = 0; i < 2; ++i) {
      vorn::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      const timeval limit{5, 0};  // a link that stays is counted after a while
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      std::uint8_t frame[16] = {'V', 'I', 'P', 'C', 1, 0, 0, 0, 0, 0, 0x10, 0x30, 0, 0, 0, 0};
      (void)::send(conn.get(), frame, sizeof(frame), MSG_NOSIGNAL);
      char buf[4096];
      for (ssize_t n; (n = ::recv(conn.get(), buf, sizeof(buf), 0)) > 0;) received += n;
    }
    if (::write(count_pipe[1], &received, sizeof(received)) != sizeof(received)) ::_exit(5);
    ::_exit(0);
  }
  // Whatever fails below, the squatter does not outlive the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      vorn::testing::signal_process(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{squatter};
  ::close(port_pipe[1]);
  ::close(count_pipe[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));

  struct Seen {
    std::mutex mutex;
    std::vector<std::string> refusals;
    std::atomic<int> messages{0}, connections{0};
  };
  auto seen = std::make_shared<Seen>();
  vorn::helper::LinkCallbacks callbacks;
  callbacks.message = [seen](std::uint32_t, const CBufPtr&) { ++seen->messages; };
  // As a helper does: the hello goes out as soon as a connection is reported.
  callbacks.connection = [seen](bool disconnected, const std::shared_ptr<CIpcLink>& link) {
    ++seen->connections;
    const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
    if (!disconnected) vorn::helper::link_send(link, 4120, &pid, sizeof(pid));
  };
  callbacks.refused = [seen](const std::string& text) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->refusals.push_back(text);
  };
  auto link = vorn::helper::create_client_link(vorn::testing::helper_registry(), "bad ipc", "127.0.0.1", port,
                                               callbacks);
  long received = -1;
  ASSERT_EQ(::read(count_pipe[0], &received, sizeof(received)), static_cast<ssize_t>(sizeof(received)))
      << "the squatter did not see two connections";
  vorn::helper::link_close(link);
  EXPECT_EQ(received, 0) << "the squatter was sent bytes";
  EXPECT_EQ(seen->messages.load(), 0);
  EXPECT_EQ(seen->connections.load(), 0);
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    // Tried again every second while the squatter holds the port: told once a minute.
    ASSERT_EQ(seen->refusals.size(), 1u);
    EXPECT_NE(seen->refusals[0].find("is not the master's (its owner is uid 65534)"), std::string::npos)
        << seen->refusals[0];
  }
  int status = 0;
  ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(port_pipe[0]);
  ::close(count_pipe[0]);
}
