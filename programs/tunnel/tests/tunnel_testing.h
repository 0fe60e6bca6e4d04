#pragma once
// Shared pieces of the redirector's tests: a registry with the real utility,
// crypto and ipc plug-ins and a native log per test, connection stand-ins,
// and small TCP helpers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/support_registry.h"
#include "link_protocol.h"
#include "fakes/free_port.h"
#include "vorn/ipc.h"
#include "vorn/native_log.h"
#include "vorn/text.h"
#include "vorn/unique_fd.h"

namespace tunnel_testing {

// The process's registry with the ipc plug-in loaded too.
inline CGlobalClsPtr registry() {
  auto& s = vorn::testing::support_registry();
  if (!s.registry->get_ipc()) s.registry->load_plugin("ipc");
  return s.registry;
}

// A fresh native log in dir/log/ for one test, published in the registry:
// objects made afterwards write to it.
inline std::shared_ptr<CNativeLog> use_native_log(const std::filesystem::path& dir) {
  auto log = std::make_shared<CNativeLog>(vorn::from_fs_path(dir / "tunnelrun"), "test.log");
  registry()->set_native_log(log);
  return log;
}

// A connection as the socket table sees it: an identity that records its
// shutdowns.
class FakePeer : public CIpcPeer {
 public:
  int ipc_peer_socket() override { return -1; }
  void ipc_peer_shutdown() override { ++shutdowns; }
  void ipc_peer_local_endpoint(std::string& a, std::uint16_t& p) override {
    a = "127.0.0.1";
    p = 1;
  }
  void ipc_peer_remote_endpoint(std::string& a, std::uint16_t& p) override {
    a = "127.0.0.1";
    p = 2;
  }
  bool ipc_peer_is_connected() override { return shutdowns == 0; }
  bool ipc_peer_uid(std::uint32_t&) override { return false; }
  bool ipc_peer_held_by(std::uint64_t) override { return false; }
  std::atomic<int> shutdowns{0};
};

// A framed, keyed link to a redirector's front-end at 127.0.0.1:port, as a
// client program makes it (it connects by itself).
inline CIpcLinkPtr keyed_peer(std::uint16_t port, const std::string& phrase) {
  CIpcLinkPtr link;
  registry()->get_ipc()->ipc_create_keyed_link(link, phrase, false, false, "127.0.0.1", port, nullptr, nullptr);
  return link;
}

// Sends a login (code) with the phrase in its 128-byte field.
inline void send_login(const CIpcLinkPtr& link, std::uint32_t code, const std::string& phrase) {
  std::string field(kPassPhraseFieldSize, '\0');
  field.replace(0, phrase.size(), phrase);
  link->ipc_link_send(code, field.data(), static_cast<std::uint32_t>(field.size()));
}

// A TCP connection to 127.0.0.1:port; an invalid descriptor when refused.
inline vorn::UniqueFd dial(std::uint16_t port) {
  vorn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return vorn::UniqueFd(-1);
  return fd;
}

// A port of 127.0.0.1 that nothing listens on right now, claimed for this process.
inline std::uint16_t free_port() { return vorn::testing::free_loopback_port(); }

inline bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until n bytes arrived or the stream ended (a receive time-out of
// 20 s ends it as well).
inline std::string recv_bytes(int fd, std::size_t n) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// True when the other end closed the connection (within 20 s).
inline bool closed_by_peer(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// A TCP echo server on 127.0.0.1, one thread per connection; its
// connections are shut down when it goes.
class EchoServer {
 public:
  explicit EchoServer(std::uint16_t port = 0) : state_(std::make_shared<State>()) {
    state_->listen_fd = vorn::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(state_->listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(state_->listen_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(state_->listen_fd.get(), 512) != 0)
      throw std::runtime_error("echo server cannot listen");
    socklen_t len = sizeof(a);
    ::getsockname(state_->listen_fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([state = state_] {
      for (;;) {
        const int fd = ::accept4(state->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->stop) {
            ::close(fd);
            return;
          }
          state->fds.push_back(fd);
        }
        ++state->connections;
        std::thread([state, fd] {
          char buf[65536];
          for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0 || !send_all(fd, std::string(buf, static_cast<std::size_t>(n)))) break;
          }
          std::lock_guard<std::mutex> lock(state->mutex);
          state->fds.erase(std::find(state->fds.begin(), state->fds.end(), fd));
          ::close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stop = true;
      for (int fd : state_->fds) ::shutdown(fd, SHUT_RDWR);
    }
    { auto wake = dial(port_); }
    acceptor_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return state_->connections.load(); }

 private:
  struct State {
    vorn::UniqueFd listen_fd{-1};
    std::mutex mutex;
    bool stop = false;
    std::vector<int> fds;
    std::atomic<int> connections{0};
  };
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

}  // namespace tunnel_testing
