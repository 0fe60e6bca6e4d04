// tunnelrun as installed: a program with a server item and one with a client
// item, each in a program directory of its own, relay a user's connection to
// an echo server. Their front-end link runs framed and encrypted under a
// pass phrase, through a recording hop of the test's, which must see neither
// the user's bytes nor the phrase; then the client and the server stop in
// that order.
#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "fakes/fakes.h"
#include "staged_programs.h"

namespace fs = std::filesystem;
using namespace vorn::system_test;
using Poco::Net::ServerSocket;
using Poco::Net::SocketAddress;
using Poco::Net::StreamSocket;
using vorn::testing::TempProgramDir;

namespace {

// Accepts connections on 127.0.0.1 and hands each to a thread of its own;
// stop() closes them all and joins.
class Acceptor {
 public:
  explicit Acceptor(std::function<void(StreamSocket&)> serve)
      : listener_(SocketAddress("127.0.0.1", 0)), serve_(std::move(serve)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Acceptor() { stop(); }
  std::uint16_t port() const { return listener_.address().port(); }
  void stop() {
    if (stopped_.exchange(true)) return;
    // A connection to ourselves wakes the accept.
    try {
      StreamSocket wake(SocketAddress("127.0.0.1", port()));
    } catch (...) {
    }
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : sockets_) try {
        s.shutdown();
      } catch (...) {
      }
    for (auto& t : threads_) t.join();
  }

 protected:
  std::mutex mutex_;
  std::list<StreamSocket> sockets_;  // every socket a connection thread uses, closed at stop

 private:
  void run() {
    while (!stopped_) {
      StreamSocket s;
      try {
        s = listener_.acceptConnection();
      } catch (...) {
        continue;
      }
      if (stopped_) break;
      std::lock_guard<std::mutex> lock(mutex_);
      sockets_.push_back(s);
      threads_.emplace_back([this, s]() mutable { serve_(s); });
    }
  }
  ServerSocket listener_;
  std::function<void(StreamSocket&)> serve_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
  std::list<std::thread> threads_;
};

// Copies bytes one way until the source ends; what passed is appended to seen.
void pump(StreamSocket from, StreamSocket to, std::mutex& m, std::string& seen) {
  char buf[16384];
  for (;;) {
    int n = 0;
    try {
      n = from.receiveBytes(buf, sizeof buf);
    } catch (...) {
      n = 0;
    }
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> lock(m);
      seen.append(buf, static_cast<std::size_t>(n));
    }
    try {
      to.sendBytes(buf, n);
    } catch (...) {
      break;
    }
  }
  try {
    to.shutdownSend();
  } catch (...) {
  }
}

// A hop in the middle of the front-end link that keeps every byte it carries.
class RecordingHop {
 public:
  explicit RecordingHop(std::uint16_t to)
      : acceptor_([this, to](StreamSocket& in) {
          StreamSocket out;
          try {
            out.connect(SocketAddress("127.0.0.1", to));
          } catch (...) {
            return;
          }
          std::thread back([this, out, in] { pump(out, in, mutex_, seen_); });
          pump(in, out, mutex_, seen_);
          back.join();
        }) {}
  std::uint16_t port() const { return acceptor_.port(); }
  std::string seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  void stop() { acceptor_.stop(); }

 private:
  std::mutex mutex_;
  std::string seen_;
  Acceptor acceptor_;
};

std::string config(const std::string& role, const std::string& item) {
  return "<?xml version=\"1.0\"?>\n<product><net_data_redirect><" + role + "><active>1</active><cfg_group><item>" +
         item + "</item></cfg_group></" + role + "></net_data_redirect></product>\n";
}

std::string receive_exactly(StreamSocket& s, std::size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    const int got = s.receiveBytes(buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

TEST(RelaySystemTest, UserBytesGoBothWaysThroughAnEncryptedFrontEndAndThePairStopsInOrder) {
  if (auto why = vorn::testing::loopback_problem(); !why.empty()) GTEST_SKIP() << why;
  const std::string phrase = "relay test pass phrase";
  Acceptor echo([](StreamSocket& s) {
    char buf[16384];
    for (;;) {
      int n = 0;
      try {
        n = s.receiveBytes(buf, sizeof buf);
        if (n > 0) s.sendBytes(buf, n);
      } catch (...) {
        n = 0;
      }
      if (n <= 0) return;
    }
  });
  const int front = free_port(), back = free_port();
  RecordingHop hop(static_cast<std::uint16_t>(front));
  const std::string framed = "<front_ipc><active>1</active><magic_words>" + phrase + "</magic_words></front_ipc>";

  TempProgramDir server_dir("server"), client_dir("client");
  std::ofstream(server_dir / "tunnelrun.xml")
      << config("server", "<name>echo</name><front_bind_ip>127.0.0.1</front_bind_ip><front_bind_port>" +
                              std::to_string(front) +
                              "</front_bind_port><back_bind_ip>127.0.0.1</back_bind_ip><back_bind_port>" +
                              std::to_string(back) + "</back_bind_port>" + framed);
  // The client reaches the server's front end through the hop.
  std::ofstream(client_dir / "tunnelrun.xml")
      << config("client", "<name>echo</name><front_ip>127.0.0.1</front_ip><front_port>" +
                              std::to_string(hop.port()) + "</front_port><back_ip>127.0.0.1</back_ip><back_port>" +
                              std::to_string(echo.port()) + "</back_port>" + framed);

  Started server(server_dir / "tunnelrun", {}, server_dir.path(), server_dir / "out.log");
  ASSERT_TRUE(server.printed("Server policy loaded counter: 1")) << server.out();
  Started client(client_dir / "tunnelrun", {}, client_dir.path(), client_dir / "out.log");
  ASSERT_TRUE(server.printed("[name]=echo [info]=Server master Front-End client login success."))
      << server.out() << client.out();

  // Distinct bytes, 1 MiB each way on one user connection.
  std::string payload;
  for (int i = 0; payload.size() < (1u << 20); ++i) payload += "user bytes " + std::to_string(i) + ";";
  payload.resize(1u << 20);
  StreamSocket user(SocketAddress("127.0.0.1", static_cast<std::uint16_t>(back)));
  user.setReceiveTimeout(Poco::Timespan(60, 0));
  user.setSendTimeout(Poco::Timespan(60, 0));
  auto writer = std::async(std::launch::async, [&] {
    std::size_t at = 0;
    while (at < payload.size()) at += user.sendBytes(payload.data() + at, static_cast<int>(payload.size() - at));
  });
  const std::string echoed = receive_exactly(user, payload.size());
  writer.get();
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload) << "the relayed bytes differ";

  const std::string front_bytes = hop.seen();
  EXPECT_GT(front_bytes.size(), 2 * payload.size()) << "the user's bytes did not cross the front end";
  EXPECT_EQ(front_bytes.find("user bytes "), std::string::npos) << "the front end carried the user's bytes in clear";
  EXPECT_EQ(front_bytes.find(phrase), std::string::npos) << "the front end carried the pass phrase in clear";

  // The client first: its users' connections end with it.
  EXPECT_EQ(client.stop(SIGTERM), 0) << client.out();
  EXPECT_NE(client.out().find("Net data redirector program exit."), std::string::npos) << client.out();
  std::string after;
  try {
    after = receive_exactly(user, 1);
  } catch (const Poco::Exception& e) {
    after = e.displayText();
  }
  EXPECT_EQ(after, "") << "the user's connection outlived the client";
  EXPECT_TRUE(server.printed("[name]=echo [info]=Server master Front-End Disconnected.")) << server.out();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.out();
  EXPECT_NE(server.out().find("Net data redirector program exit."), std::string::npos) << server.out();
  EXPECT_EQ(server.out().find(phrase), std::string::npos) << "a pass phrase was printed";
  EXPECT_EQ(client.out().find(phrase), std::string::npos) << "a pass phrase was printed";
  // Nor written to any log file of either program.
  int logs = 0;
  for (const auto& dir : {server_dir.path(), client_dir.path()})
    for (const auto& entry : fs::recursive_directory_iterator(dir / "log")) {
      if (!entry.is_regular_file()) continue;
      ++logs;
      EXPECT_EQ(vorn::testing::read_file(entry.path()).find(phrase), std::string::npos)
          << "the pass phrase is in " << entry.path();
    }
  EXPECT_GE(logs, 2) << "each program writes its log";
  user.close();
  hop.stop();
  echo.stop();
  EXPECT_TRUE(programs_running_under(server_dir.path().parent_path()).empty());
  EXPECT_TRUE(programs_running_under(client_dir.path().parent_path()).empty());
}

}  // namespace
