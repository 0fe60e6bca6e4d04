// The user-mode side of the port against a driver side of the test's own that
// answers every command at once.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fltport/port_client.h"
#include "vorn/write_all.h"

namespace {

using fltport::Bytes;
using fltport::FrameHeader;

// Accepts one connection at a time and answers its connect and every command.
class AnsweringDriver {
 public:
  explicit AnsweringDriver(const std::filesystem::path& path) : path_(path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 4) == 0;
    server_ = std::thread([this] { serve(); });
  }
  ~AnsweringDriver() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    server_.join();
    ::close(listen_fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      FrameHeader h;
      Bytes body;
      while (fltport::read_frame(fd, h, body)) {
        FrameHeader out;
        out.message_id = h.message_id;
        if (h.kind == fltport::FRAME_CONNECT) {
          out.kind = fltport::FRAME_CONNECT_RESULT;
        } else if (h.kind == fltport::FRAME_COMMAND) {
          out.kind = fltport::FRAME_COMMAND_RESULT;
          out.reply_length = h.reply_length;
        } else {
          continue;
        }
        Bytes reply(out.reply_length, 0);
        if (!fltport::write_frame(fd, out, reply.data(), reply.size())) break;
      }
      ::close(fd);
    }
  }

  std::filesystem::path path_;
  int listen_fd_ = -1;
  bool ok_ = false;
  std::thread server_;
};

// A stop ends every command still waiting for its result, whenever it comes:
// the port's readers may see the stop between two frames and end without
// reading the result of a command sent just before it.
TEST(ClientPort, AStopEndsTheCommandsWaitingForTheirResults) {
  vorn::testing::TempDir dir;
  AnsweringDriver driver(dir / "port");
  ASSERT_TRUE(driver.ok());
  // On one CPU the port's threads, the sender and the stop take turns at
  // every wake, which brings the stop between a result and the next read
  // within a few thousand rounds.
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  CPU_SET(std::max(0, ::sched_getcpu()), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  for (int round = 0; round < 5000; ++round) {
    auto port = fltport::ClientPort::connect(dir / "port", Bytes(16, 0), 4096, nullptr, 2);
    port->start();
    std::atomic<int> sent{0};
    std::atomic<bool> ended{false};
    std::thread sender([&] {
      try {
        const Bytes message(16, 1);
        Bytes reply;
        for (;;) {
          port->send(message, reply);
          ++sent;
        }
      } catch (const fltport::PortError&) {
      }
      ended = true;
    });
    // The stop lands somewhere among the commands.
    const int after = 1 + round % 7;
    vorn::testing::await_or_exit([&] { return sent.load() >= after; }, "no command answered");
    port->stop();
    vorn::testing::await_or_exit([&] { return ended.load(); },
                                 "round " + std::to_string(round) + ": a command still waits after the stop");
    sender.join();
  }
  ::sched_setaffinity(0, sizeof all, &all);
}

// A driver that refuses a client at once: it writes its result and closes
// without reading what the client sent. A context larger than the socket's
// buffer cannot go out before the close, so the client's write always
// fails; the refusal is still the client's to read, never a port that
// closed without a word.
TEST(ClientPort, ARefusalWrittenBeforeTheContextWentOutIsRead) {
  vorn::testing::TempDir dir;
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "port").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listen_fd, 4), 0);
  constexpr std::uint32_t kAccessDenied = 0xC0000022;
  std::thread refuser([listen_fd] {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    FrameHeader out;
    out.kind = fltport::FRAME_CONNECT_RESULT;
    out.status = kAccessDenied;
    fltport::write_frame(fd, out, nullptr, 0);
    ::close(fd);
  });
  std::uint32_t status = 0;
  try {
    fltport::ClientPort::connect(dir / "port", Bytes(fltport::kMaxFrameBody, 0), 4096, nullptr, 1);
  } catch (const fltport::PortError& e) {
    status = e.status();
  }
  refuser.join();
  ::close(listen_fd);
  EXPECT_EQ(status, kAccessDenied);
}

// Events sent back to back in one write, one larger than a read takes at a
// time, and one dribbled out in pieces, each reach the handler whole, once
// and in the order sent.
TEST(ClientPort, EventsReachTheHandlerWholeAndInOrderHoweverTheyArrive) {
  vorn::testing::TempDir dir;
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "port").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listen_fd, 4), 0);
  // Neither the accept nor the reads below outwait a client that never comes or never goes.
  const timeval deadline{30, 0};
  ASSERT_EQ(::setsockopt(listen_fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline), 0);
  const std::vector<std::size_t> sizes{0, 1, 27, 28, 4096, 200 * 1024, 3, 65536, 65535, 9};
  auto frame = [](std::size_t i, std::size_t size) {
    FrameHeader h;
    h.kind = fltport::FRAME_EVENT;
    h.message_id = i + 1;
    h.body_length = static_cast<std::uint32_t>(size);
    Bytes out(fltport::kFrameHeaderSize + size, static_cast<std::uint8_t>(i + 1));
    fltport::encode_frame_header(h, out.data());
    return out;
  };
  std::thread driver([&] {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    FrameHeader h;
    Bytes body;
    fltport::read_frame(fd, h, body);
    FrameHeader result;
    result.kind = fltport::FRAME_CONNECT_RESULT;
    fltport::write_frame(fd, result, nullptr, 0);
    Bytes together;
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
      const Bytes f = frame(i, sizes[i]);
      together.insert(together.end(), f.begin(), f.end());
    }
    vorn::send_all(fd, together.data(), together.size());
    const Bytes last = frame(sizes.size() - 1, sizes.back());
    for (std::size_t at = 0; at < last.size(); at += 5)
      vorn::send_all(fd, last.data() + at, std::min<std::size_t>(5, last.size() - at));
    // Held open until the client has read it all and goes.
    char end;
    while (::read(fd, &end, 1) > 0) {
    }
    ::close(fd);
  });
  std::mutex m;
  std::vector<std::pair<std::size_t, bool>> got;  // size, every byte the event's own
  auto port = fltport::ClientPort::connect(
      dir / "port", Bytes(16, 0), 1u << 20,
      [&](const std::uint8_t* message, std::size_t size) -> std::optional<Bytes> {
        std::lock_guard<std::mutex> lock(m);
        const std::uint8_t mark = static_cast<std::uint8_t>(got.size() + 1);
        got.emplace_back(size, std::all_of(message, message + size, [&](std::uint8_t b) { return b == mark; }));
        return std::nullopt;
      },
      1);
  port->start();
  vorn::testing::await_or_exit(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return got.size() >= sizes.size();
      },
      "not every event reached the handler");
  port->stop();
  port.reset();
  driver.join();
  ::close(listen_fd);
  ASSERT_EQ(got.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(got[i].first, sizes[i]) << i;
    EXPECT_TRUE(got[i].second) << i;
  }
}

}  // namespace
