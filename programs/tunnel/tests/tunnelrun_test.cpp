// Two tunnelrun programs, a server and a client, relaying a local echo
// server and a local HTTP server over loopback; and the program frame's
// command line, switch files and start-up failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/http_standin.h"
#include "fakes/signals.h"
#include "link_protocol.h"
#include "tunnel_testing.h"

namespace fs = std::filesystem;
using tunnel_testing::closed_by_peer;
using tunnel_testing::dial;
using tunnel_testing::EchoServer;
using tunnel_testing::free_port;
using tunnel_testing::random_bytes;
using tunnel_testing::recv_bytes;
using tunnel_testing::send_all;
using vorn::testing::eventually;
using vorn::testing::read_file;
using vorn::testing::run_program;
using vorn::testing::spawn_program;
using vorn::testing::TempProgramDir;
using vorn::testing::wait_for_text;

namespace {

void write_config(const TempProgramDir& dir, const std::string& sections) {
  std::ofstream(dir / "tunnelrun.xml") << "<?xml version=\"1.0\"?>\n<product><net_data_redirect>" << sections
                                       << "</net_data_redirect></product>\n";
}

std::string framed(const std::string& phrase) {
  return "<front_ipc><active>1</active><magic_words>" + phrase + "</magic_words></front_ipc>";
}

// A running tunnelrun; what it prints goes to out.log beside it.
struct Program {
  const TempProgramDir& dir;
  int pid = -1;
  explicit Program(const TempProgramDir& d, std::vector<std::string> args = {}) : dir(d) {
    pid = spawn_program(dir / "tunnelrun", args, dir.path(), dir / "out.log");
  }
  ~Program() {
    if (pid > 0) {
      vorn::testing::signal_process(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool printed(const std::string& fragment) { return wait_for_text(dir / "out.log", fragment); }
  std::string out() { return read_file(dir / "out.log"); }
  // Its exit code once it has ended (-1 when it did not in time, or not by exit).
  int ended() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

class TwoPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = vorn::testing::loopback_problem();
    if (!problem.empty()) GTEST_SKIP() << problem;
  }
};

TEST_F(TwoPrograms, RelayEchoAndHttpBothWaysPairLateEndsAndStopCleanly) {
  TempProgramDir server_dir("server"), client_dir("client");
  const std::uint16_t echo_front = free_port(), echo_back = free_port();
  const std::uint16_t web_front = free_port(), web_back = free_port();
  const std::uint16_t echo_port = free_port();
  vorn::testing::StandinHttpService web;
  web.set_answer([](const vorn::testing::RecordedRequest& r) {
    return vorn::testing::StandinAnswer{200, "served " + r.uri};
  });
  auto server_item = [](const std::string& name, std::uint16_t front, std::uint16_t back, const std::string& phrase) {
    return "<item><name>" + name + "</name><front_bind_ip>127.0.0.1</front_bind_ip><front_bind_port>" +
           std::to_string(front) + "</front_bind_port><back_bind_ip>127.0.0.1</back_bind_ip><back_bind_port>" +
           std::to_string(back) + "</back_bind_port>" + framed(phrase) + "</item>";
  };
  auto client_item = [](const std::string& name, std::uint16_t front, std::uint16_t back, const std::string& phrase) {
    return "<item><name>" + name + "</name><front_ip>127.0.0.1</front_ip><front_port>" + std::to_string(front) +
           "</front_port><back_port>" + std::to_string(back) + "</back_port>" + framed(phrase) + "</item>";
  };
  write_config(server_dir, "<server><active>1</active><cfg_group>" +
                               server_item("echo", echo_front, echo_back, "echo phrase") +
                               server_item("web", web_front, web_back, "web phrase") + "</cfg_group></server>");
  write_config(client_dir, "<client><active>1</active><cfg_group>" +
                               client_item("echo", echo_front, echo_port, "echo phrase") +
                               client_item("web", web_front, web.port(), "web phrase") + "</cfg_group></client>");

  // The client starts first; its masters log in once the server is there.
  Program client(client_dir);
  ASSERT_TRUE(client.printed("Client policy loaded counter: 2")) << client.out();
  Program server(server_dir);
  ASSERT_TRUE(server.printed("Server policy loaded counter: 2")) << server.out();
  ASSERT_TRUE(eventually([&] {
    const std::string out = server.out();
    return out.find("[name]=echo [info]=Server master Front-End client login success.") != std::string::npos &&
           out.find("[name]=web [info]=Server master Front-End client login success.") != std::string::npos;
  })) << server.out() << client.out();

  // A user whose served program is not there yet waits for it.
  auto early = dial(echo_back);
  ASSERT_GE(early.get(), 0);
  ASSERT_TRUE(send_all(early.get(), "early bird"));
  ASSERT_TRUE(client.printed("No available client Back-End socket currently,we will create a new one..."));
  EchoServer echo(echo_port);
  EXPECT_EQ(recv_bytes(early.get(), 10), "early bird") << client.out();

  // One MiB of random bytes each way on one connection.
  {
    const std::string mib = random_bytes(1u << 20, 1);
    auto user = dial(echo_back);
    ASSERT_GE(user.get(), 0);
    auto writer = std::async(std::launch::async, [&] { return send_all(user.get(), mib); });
    const std::string back = recv_bytes(user.get(), mib.size());
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(back.size(), mib.size());
    EXPECT_TRUE(back == mib) << "the relayed bytes differ";
  }

  // A hundred users at once, each with bytes of its own.
  {
    constexpr int kUsers = 100;
    std::vector<std::future<bool>> users;
    for (int i = 0; i < kUsers; ++i) {
      users.push_back(std::async(std::launch::async, [i, echo_back] {
        const std::string mine = random_bytes(16384 + static_cast<std::size_t>(i), 100 + i);
        auto fd = dial(echo_back);
        if (fd.get() < 0 || !send_all(fd.get(), mine)) return false;
        return recv_bytes(fd.get(), mine.size()) == mine;
      }));
    }
    int good = 0;
    for (auto& u : users) good += u.get() ? 1 : 0;
    EXPECT_EQ(good, kUsers) << server.out().substr(0, 4000);
  }

  // An HTTP request and its answer through the other item.
  {
    auto user = dial(web_back);
    ASSERT_GE(user.get(), 0);
    ASSERT_TRUE(send_all(user.get(), "GET /through/the/tunnel HTTP/1.1\r\nHost: web\r\nConnection: close\r\n\r\n"));
    const std::string answer = recv_bytes(user.get(), 1u << 16);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("served /through/the/tunnel"), std::string::npos) << answer;
    ASSERT_EQ(web.requests().size(), 1u);
    EXPECT_EQ(web.requests()[0].uri, "/through/the/tunnel");
  }

  // The client stops on SIGTERM; its masters' loss clears the server's tables.
  ASSERT_EQ(vorn::testing::signal_process(client.pid, SIGTERM), 0);
  EXPECT_EQ(client.ended(), 0);
  EXPECT_NE(client.out().find("Net data redirector program exit."), std::string::npos) << client.out();
  ASSERT_TRUE(server.printed("[name]=echo [info]=Server master Front-End Disconnected."));
  EXPECT_TRUE(closed_by_peer(early.get()));

  // An exit from a peer that holds the phrase but never logged in is
  // ignored; the master's ends the server.
  CIpcLinkPtr peer = tunnel_testing::keyed_peer(echo_front, "echo phrase");
  ASSERT_TRUE(eventually([&] { return peer->ipc_link_peer_count() == 1; }));
  peer->ipc_link_send(TUNNELRUN_CMD_EXIT, nullptr, 0);
  ASSERT_TRUE(server.printed("[name]=echo [info]=Exit command ignored: it did not come from the logged-in master."));
  tunnel_testing::send_login(peer, TUNNELRUN_CMD_MASTER_LOGIN, "echo phrase");
  peer->ipc_link_send(TUNNELRUN_CMD_EXIT, nullptr, 0);
  EXPECT_EQ(server.ended(), 0) << server.out();
  EXPECT_NE(server.out().find("Net data redirector program exit."), std::string::npos);
  EXPECT_EQ(server.out().find("echo phrase"), std::string::npos) << "a pass phrase was printed";
  peer->ipc_link_close();
  // A stopped server listens no more.
  EXPECT_TRUE(eventually([&] { return dial(echo_back).get() < 0; }));
}

// Users arriving steadily, 100 at a time, each a short exchange (connect, a
// few bytes each way, close), through one program holding both ends over an
// encrypted front end: every user's connection is paired and relayed, also
// while the users before it are still being torn down.
TEST_F(TwoPrograms, HundredShortEncryptedConnectionsAtATimeNoneLost) {
  TempProgramDir dir("both");
  const std::uint16_t front = free_port(), back = free_port();
  EchoServer echo;
  const std::string phrase = framed("many phrase");
  write_config(
      dir,
      "<server><active>1</active><cfg_group><item><name>echo</name><front_bind_ip>127.0.0.1"
      "</front_bind_ip><front_bind_port>" +
          std::to_string(front) +
          "</front_bind_port>"
          "<back_bind_ip>127.0.0.1</back_bind_ip><back_bind_port>" +
          std::to_string(back) + "</back_bind_port>" + phrase +
          "</item></cfg_group></server>"
          "<client><active>1</active><cfg_group><item><name>echo</name><front_ip>127.0.0.1</front_ip>"
          "<front_port>" +
          std::to_string(front) + "</front_port><back_port>" + std::to_string(echo.port()) + "</back_port>" +
          phrase + "</item></cfg_group></client>");
  Program program(dir);
  ASSERT_TRUE(program.printed("[name]=echo [info]=Server master Front-End client login success."))
      << program.out();

  constexpr int kAtATime = 100, kEach = 30;
  std::atomic<int> lost{0};
  std::mutex first_mutex;
  std::string first;
  std::vector<std::thread> users;
  for (int u = 0; u < kAtATime; ++u)
    users.emplace_back([&, u] {
      for (int i = 0; i < kEach; ++i) {
        const std::string mine = "user " + std::to_string(u) + " request " + std::to_string(i);
        auto fd = dial(back);
        const bool sent = fd.get() >= 0 && send_all(fd.get(), mine);
        const std::string got = sent ? recv_bytes(fd.get(), mine.size()) : std::string();
        if (got == mine) continue;
        ++lost;
        std::lock_guard<std::mutex> lock(first_mutex);
        if (first.empty())
          first = mine + (fd.get() < 0 ? ": refused" : !sent ? ": not sent" : ": got \"" + got + "\"");
      }
    });
  for (auto& t : users) t.join();
  // What the program refused or gave up on, to say why.
  std::string refusals;
  for (auto& e : fs::directory_iterator(dir / "log")) {
    std::istringstream lines(read_file(e.path()));
    for (std::string line; std::getline(lines, line);)
      if (std::regex_search(line, std::regex("refused|timeout|bad logic|ignored"))) refusals += line + "\n";
  }
  EXPECT_EQ(lost.load(), 0) << "of " << kAtATime * kEach << ", first " << first << "\n" << refusals;
}

TEST(TunnelrunFrame, HelpOptionsAndStartUpFailures) {
  TempProgramDir dir("prog");
  const fs::path root = dir.path().parent_path();

  const auto help = run_program(dir / "tunnelrun", {"--help"}, root);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Net Data Redirector Program Options"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--help"), std::string::npos);
  EXPECT_NE(help.out.find("Show all help info."), std::string::npos);
  EXPECT_EQ(help.out.find("Config file NOT found"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "log")) << "--help writes nothing";

  // Started through a relative path from elsewhere, words that are no options
  // ignored: the configuration is looked for beside the program.
  // A start that fails ends with status 1, so that a service manager sees it.
  const auto missing = run_program("prog/tunnelrun", {"plain-word"}, root);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("[sak,STDE] info=[ndc,i,STDE] info=Config file NOT found: " +
                             (dir / "tunnelrun.xml").string()),
            std::string::npos)
      << missing.out;
  // One log file per run, named by its start time.
  bool named = false;
  for (auto& e : fs::directory_iterator(dir / "log"))
    named = named || std::regex_match(e.path().filename().string(),
                                      std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_tunnelrun\.log)"));
  EXPECT_TRUE(named);

  // A start keeps the newest five earlier runs' files (the logs' rotation
  // keeps five) and removes the older ones with their rotated parts.
  fs::remove_all(dir / "log");
  fs::create_directories(dir / "log");
  for (int day = 1; day <= 7; ++day) {
    const std::string old = "2000-01-0" + std::to_string(day) + "_00-00-00_tunnelrun.log";
    std::ofstream(dir / "log" / old) << "old run";
    std::ofstream(dir / "log" / (old + ".1")) << "old run";
  }
  run_program(dir / "tunnelrun", {"plain-word"}, root);
  for (int day = 1; day <= 7; ++day) {
    const std::string old = "2000-01-0" + std::to_string(day) + "_00-00-00_tunnelrun.log";
    EXPECT_EQ(fs::exists(dir / "log" / old), day >= 3) << old;
    EXPECT_EQ(fs::exists(dir / "log" / (old + ".1")), day >= 3) << old;
  }

  const auto unknown = run_program(dir / "tunnelrun", {"--foo"}, root);
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out.rfind("tunnelrun: unrecognised option '--foo'\nusage: tunnelrun", 0), 0u) << unknown.out;
}

TEST(TunnelrunFrame, SwitchFilesAndABadNumberInTheConfiguration) {
  TempProgramDir dir;
  write_config(dir,
               "<server><active>1</active><cfg_group><item><name>web1</name><front_bind_port>abc</front_bind_port>"
               "</item></cfg_group></server>");
  fs::create_directory(dir / "tunnelrun_log_rdr");
  std::ofstream(dir / "tunnelrun_log_console").put('\n');
  Program program(dir);
  ASSERT_TRUE(program.printed("Net data redirector program is working.")) << program.out();
  const std::string out = program.out();
  EXPECT_NE(out.find("[ndc,aci,STDE]info=invalid stoul argument [policy]=web1"), std::string::npos) << out;
  EXPECT_NE(out.find("Server policy loaded counter: 0"), std::string::npos);
  EXPECT_NE(out.find("Dump redirect data=0"), std::string::npos);
  EXPECT_NE(out.find("Log redirect info=1"), std::string::npos);
  // With the console switch every line starts with the date and time.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Net Data Redirector Program)")))
      << out;
  ASSERT_EQ(vorn::testing::signal_process(program.pid, SIGTERM), 0);
  EXPECT_EQ(program.ended(), 0);
  EXPECT_NE(program.out().find("Net data redirector program exit."), std::string::npos);
}

}  // namespace
