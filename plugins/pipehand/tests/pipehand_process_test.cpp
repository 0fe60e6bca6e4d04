// The supervisor in a real master process (the product started as deskhand
// in a throw-away program directory) with stand-in helper programs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/digest.h"
#include "fakes/free_port.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fakes/support_registry.h"
#include "fakes/test_pki.h"
#include "ipc_link.h"
#include "pipehand_messages.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
using namespace vorn::testing;
using namespace vorn::pipehand;

namespace {

const char* const kHelpers[] = {"masterwatch", "eventglass", "sysglean", "shellsift"};

std::uint16_t free_port() { return vorn::testing::free_loopback_port(); }

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// Children of pid that have ended and are not reaped.
int zombies_of(int parent) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    n += state == 'Z' && ppid == parent;
  }
  return n;
}

class PipehandProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = loopback_problem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    port_ = free_port();
    fs::create_directories(dir_ / "standin");
    for (const char* name : kHelpers) fs::copy_file(PIPEHAND_STANDIN, dir_ / "standin" / name);
    ::setenv("VORN_STANDIN_DIR", records_.path().c_str(), 1);
  }

  void TearDown() override {
    if (master_ > 0) stop_master();
    for (const char* name : kHelpers)
      for (auto& s : starts(name)) kill_stand_in(std::stoi(s[0]));
  }

  // Kills pid only while it is one of this test's stand-ins: a recorded pid
  // whose stand-in has ended may belong to any process of the machine by now.
  bool kill_stand_in(int pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || exe.parent_path() != dir_ / "standin") return false;
    return vorn::testing::signal_process(pid, SIGKILL) == 0;
  }

  // The main configuration with the helpers on (or off) and further <program> settings.
  void configure(bool helpers, const std::string& more = {}, const std::string& ipc = {}) {
    const char* on = helpers ? "1" : "0";
    std::ofstream(dir_ / "cfg/a_cfg.xml")
        << "<?xml version=\"1.0\"?>\n<product><program><exit_delay_s>0</exit_delay_s>"
        << "<ipc><a_addr>127.0.0.1</a_addr><a_port>" << port_ << "</a_port>" << ipc << "</ipc>"
        << "<helpers><watchdog>standin/masterwatch</watchdog><event_monitor>standin/eventglass</"
           "event_monitor>"
        << "<os_info>standin/sysglean</os_info><scanner>standin/shellsift</scanner></helpers>"
        << "<self_protect><zrp_scp>" << on << "</zrp_scp></self_protect><event_monitor><enabled>" << on
        << "</enabled></event_monitor><anti_virus><enabled>" << on << "</enabled></anti_virus>" << more
        << "</program><loadgauge><enabled>" << on << "</enabled></loadgauge>"
        << "<log><level>debug</level></log></product>\n";  // the lines looked for are below notice
  }

  void start_master() {
    const std::size_t before = log_lines("PIPEHAND is ready.");
    master_ = spawn_program(dir_ / "deskhand", {}, dir_.path(), dir_ / "out.txt");
    ASSERT_TRUE(eventually([&] { return log_lines("PIPEHAND is ready.") == before + 1; }))
        << "the master did not start its IPC server: " << read_file(dir_ / "out.txt");
  }

  void stop_master() {
    vorn::testing::signal_process(master_, SIGINT);
    EXPECT_EQ(wait_program(master_), 0);
    master_ = -1;
  }

  std::size_t log_lines(const std::string& fragment) {
    std::istringstream in(read_file(dir_ / "log/vorn.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(fragment) != std::string::npos;
    return n;
  }

  // Each start of a stand-in: its pid, then its arguments.
  std::vector<std::vector<std::string>> starts(const std::string& name) {
    std::istringstream in(read_file(records_ / (name + ".starts")));
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) out.push_back(split(line, '\t'));
    return out;
  }

  std::vector<std::string> messages(const std::string& name) {
    std::istringstream in(read_file(records_ / (name + ".msgs")));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  bool received(const std::string& name, int pid, std::uint32_t code) {
    for (auto& m : messages(name))
      if (m.rfind(std::to_string(pid) + " " + std::to_string(code) + " ", 0) == 0) return true;
    return false;
  }

  TempProgramDir dir_;
  TempDir records_;
  std::uint16_t port_ = 0;
  int master_ = -1;
};

}  // namespace

TEST_F(PipehandProcess, HelpersStartWithTheMastersAddressAndAKilledOneComesBackOnce) {
  configure(true);
  ASSERT_NO_FATAL_FAILURE(start_master());
  const char* hellos[] = {"VORN process monitor program PID=", "OS event monitor program PID=",
                          "OS information gather program PID=", "Anti-Virus program PID="};
  ASSERT_TRUE(eventually([&] {
    for (const char* h : hellos)
      if (log_lines(h) != 1) return false;
    return true;
  }));

  const std::string prefix = sha256_hex("127.0.0.1" + std::to_string(port_)).substr(0, 4);
  for (const char* name : kHelpers) {
    auto s = starts(name);
    ASSERT_EQ(s.size(), 1u) << name;
    const std::vector<std::string> args(s[0].begin() + 1, s[0].end());
    const std::string expected_prefix = std::string(name) == "eventglass" ? "common" : prefix;
    std::vector<std::string> expected{"--remote=127.0.0.1", "--port=" + std::to_string(port_),
                                      "--prefix=" + expected_prefix};
    // The watchdog is told which program it may start again: this master's.
    if (std::string(name) == "masterwatch") expected.push_back("--master=" + (dir_ / "deskhand").string());
    EXPECT_EQ(args, expected) << name;
  }
  const int watchdog = std::stoi(starts("masterwatch")[0][0]);
  const int reporter = std::stoi(starts("sysglean")[0][0]);
  EXPECT_TRUE(eventually([&] { return received("masterwatch", watchdog, 4121); }));
  EXPECT_TRUE(eventually(
      [&] { return received("sysglean", reporter, 4116) && received("sysglean", reporter, 4113); }));

  ASSERT_TRUE(kill_stand_in(watchdog));
  ASSERT_TRUE(eventually([&] { return log_lines("VORN process monitor program PID=") == 2; }));
  EXPECT_EQ(starts("masterwatch").size(), 2u);
  EXPECT_EQ(log_lines("[0x1002f] [PIPEHAND] VORN Process Monitor program exits illegally!"), 1u);
  for (const char* other : {"eventglass", "sysglean", "shellsift"})
    EXPECT_EQ(starts(other).size(), 1u) << other;

  // On a stop every helper is told to exit and none comes back.
  stop_master();
  for (const char* name : kHelpers) {
    const int pid = std::stoi(starts(name).back()[0]);
    EXPECT_TRUE(eventually([&] { return received(name, pid, 4102); })) << name;
  }
  EXPECT_EQ(starts("masterwatch").size(), 2u);
  for (const char* other : {"eventglass", "sysglean", "shellsift"})
    EXPECT_EQ(starts(other).size(), 1u) << other;
  EXPECT_EQ(log_lines("exits illegally!"), 1u);
}

TEST_F(PipehandProcess, TwoHundredKillsLeaveNoZombieAndACrashLoopBacksOff) {
  configure(true, "", "<restart_limit>200</restart_limit><restart_window_s>600</restart_window_s>");
  ASSERT_NO_FATAL_FAILURE(start_master());
  const std::string hello = "OS event monitor program PID=";
  ASSERT_TRUE(eventually([&] { return log_lines(hello) == 1; }));
  for (std::size_t i = 1; i <= 200; ++i) {
    ASSERT_TRUE(eventually([&] { return starts("eventglass").size() == i; })) << "no start record " << i;
    ASSERT_TRUE(kill_stand_in(std::stoi(starts("eventglass").back()[0]))) << "kill " << i;
    ASSERT_TRUE(eventually([&] { return log_lines(hello) == i + 1; })) << "no new start after kill " << i;
  }
  EXPECT_EQ(starts("eventglass").size(), 201u);
  EXPECT_EQ(log_lines("OS event monitor program exits illegally!"), 200u);
  EXPECT_TRUE(eventually([&] { return zombies_of(master_) == 0; })) << zombies_of(master_) << " zombies";

  // Past its limit of starts in the window, the next start waits.
  ASSERT_TRUE(eventually([&] { return starts("eventglass").size() == 201u; }));
  ASSERT_TRUE(kill_stand_in(std::stoi(starts("eventglass").back()[0])));
  ASSERT_TRUE(eventually([&] { return log_lines("exits again and again") == 1; }));
  EXPECT_EQ(log_lines("OS event monitor program exits illegally!"), 201u);
  EXPECT_EQ(starts("eventglass").size(), 201u);
  EXPECT_TRUE(eventually([&] { return zombies_of(master_) == 0; }));
}

TEST_F(PipehandProcess, AnotherUserIsRefusedAtConnectWithOneLineAMinute) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  const fs::path runuser = "/usr/sbin/runuser";
  if (!fs::exists(runuser)) GTEST_SKIP() << "runuser is not installed";
  configure(false);
  ASSERT_NO_FATAL_FAILURE(start_master());
  // A copy that nobody may run, recording where nobody may write.
  TempDir shared;
  fs::permissions(shared.path(), fs::perms::all);
  fs::copy_file(PIPEHAND_STANDIN, shared / "masterwatch");
  fs::permissions(shared / "masterwatch", fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
  ::setenv("VORN_STANDIN_DIR", shared.path().c_str(), 1);
  const int pid = spawn_program(runuser,
                                {"-u", "nobody", "--", (shared / "masterwatch").string(),
                                 "--remote=127.0.0.1", "--port=" + std::to_string(port_)},
                                shared.path(), shared / "out.txt");
  ::setenv("VORN_STANDIN_DIR", records_.path().c_str(), 1);
  EXPECT_TRUE(eventually([&] {
    return log_lines("Connection refused: [reason]=not allowed [uid]=65534") == 1;
  })) << read_file(shared / "out.txt");
  // Nobody's further attempts (one each 50 ms) and 200 more of a raw client
  // add no line within the minute.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    for (int i = 0; i < 200; ++i) {
      vorn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(3);
      char byte;
      if (::recv(fd.get(), &byte, 1, 0) != 0) ::_exit(4);  // closed by the master, unread
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a connection of nobody was not closed";
  EXPECT_EQ(log_lines("Connection refused:"), 1u);
  EXPECT_EQ(log_lines("Message refused for its sender"), 0u);
  EXPECT_EQ(log_lines("VORN process monitor program PID="), 0u);
  vorn::testing::signal_process(pid, SIGKILL);
  wait_program(pid);
  stop_master();
}

TEST_F(PipehandProcess, HeadersOfHugeMessagesFromTheWebServersAccountReserveNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "connections of another user need root to make";
  // nobody plays the web server's account; every refusal is logged here.
  configure(false, {}, "<web_user>nobody</web_user><refusal_line_interval_ms>0</refusal_line_interval_ms>");
  ASSERT_NO_FATAL_FAILURE(start_master());
  auto rss_kib = [&] {
    std::istringstream in(read_file("/proc/" + std::to_string(master_) + "/status"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1L;
  };
  const long before = rss_kib();
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(done[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::vector<vorn::UniqueFd> held;
    for (std::uint32_t code : {4101u, 4101u, 4120u, 4120u}) {
      vorn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(3);
      std::uint8_t header[vorn::ipc::kHeaderSize];
      vorn::ipc::encode_header(header, vorn::ipc::FrameKind::message, code, 64u << 20);
      if (::send(fd.get(), header, sizeof(header), MSG_NOSIGNAL) != sizeof(header)) ::_exit(4);
      held.push_back(std::move(fd));
    }
    char byte = 0;
    ::close(done[1]);
    ::pause();  // held open until the test ends it
    (void)byte;
    ::_exit(0);
  }
  ::close(done[1]);
  char byte;
  ASSERT_EQ(::read(done[0], &byte, 1), 0);
  ::close(done[0]);
  EXPECT_TRUE(eventually([&] {
    return log_lines("Message refused for its size: [code]=4101 [size]=67108864 [uid]=65534") == 2 &&
           log_lines("Message refused for its sender: [code]=4120 [uid]=65534") == 2;
  })) << "the client " << (::waitpid(child, nullptr, WNOHANG) == child ? "ended early" : "still holds its connections")
      << "; the master's log:\n"
      << read_file(dir_ / "log/vorn.log");
  const long after = rss_kib();
  EXPECT_LT(after - before, 32L * 1024) << "the master grew from " << before << " to " << after << " KiB";
  vorn::testing::signal_process(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  stop_master();
}

TEST_F(PipehandProcess, ASignedStopEndsTheMasterAndItsBytesDoNotStopTheNextOne) {
  TestPki pki;
  auto ca = pki.make_ca("install-ca");
  auto op = pki.make_cert(ca, "operator");
  configure(false, "<hdb_sign><ca>" + ca.cert + "</ca></hdb_sign>",
            "<stop_signer_cert>" + op.cert + "</stop_signer_cert>");
  auto& s = support_registry();
  const std::uint64_t instance = s.registry->get_utility()->util_instance_u64();
  const fs::path text = pki.dir() / "0x2a.txt";
  std::ofstream(text) << "42" << instance;
  auto crypto = s.registry->get_crypto();
  crypto->crypto_make_signer(vorn::from_utf8(op.cert), vorn::from_utf8(op.key), "")
      ->signer_sign_file(vorn::from_fs_path(text), L"", 4, 0);
  const std::string sig = read_file(vorn::to_fs_path(crypto->crypto_sig_file_path(vorn::from_fs_path(text))));
  const Bytes request = encode_signed_stop(42, Bytes(sig.begin(), sig.end()));

  auto send = [&] {
    vorn::ipc::LinkOptions o;
    o.address = "127.0.0.1";
    o.port = port_;
    auto tool = vorn::ipc::make_link(std::move(o));
    EXPECT_TRUE(eventually([&] { return tool->ipc_link_peer_count() == 1; }));
    tool->ipc_link_send(4102, request.data(), static_cast<std::uint32_t>(request.size()));
    return tool;
  };

  ASSERT_NO_FATAL_FAILURE(start_master());
  auto tool = send();
  EXPECT_EQ(wait_program(master_), 0) << "the signed stop did not end the master";
  master_ = -1;
  EXPECT_EQ(log_lines("PKCS#7 digital signature verify passed:  [request]=42"), 1u);
  EXPECT_EQ(log_lines("Process need exit because of a signed stop request(7)"), 1u);
  tool->ipc_link_close();

  ASSERT_NO_FATAL_FAILURE(start_master());
  auto again = send();
  EXPECT_TRUE(eventually([&] { return log_lines("its number was used already. [request]=42") == 1; }));
  again->ipc_link_close();
  stop_master();
  EXPECT_EQ(log_lines("Process need exit because of a signed stop request(7)"), 1u);
  EXPECT_EQ(read_file(dir_ / "log/vorn.log").find(std::to_string(instance)), std::string::npos)
      << "the signed text was logged";
}
