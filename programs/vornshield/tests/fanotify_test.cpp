// Live refusal on a loop-mounted ext4 image made here: a write-type open of a
// protected file fails with EPERM, a read and a write beside it go through,
// and the product's own processes are never refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "driver/port_codec.h"
#include "fakes/program_dir.h"
#include "fltport/port_frame.h"
#include "shield_host.h"
#include "vorn/real_clock.h"

using namespace std::chrono_literals;
using namespace vorn::drv;
using fltport::FrameHeader;
using vorn::testing::TempDir;

namespace {

int run(const std::string& command, std::string* out = nullptr) {
  std::string cmd = command + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256];
  std::string text;
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  int rc = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Client 1 in a process of its own (the shells the test runs must not be its
// descendants: the product's own processes and their children are exempt).
// It refuses write-type opens; asked through its control pipe it appends a
// line to a file itself, as a restore would.
class RefusingClient {
 public:
  RefusingClient(const std::filesystem::path& socket, const std::u16string& rule,
                 const std::string& restore_file) {
    std::vector<Bytes> commands;
    Bytes on = make_command(PORT_CMD_SET_CLIENT_MONITOR, 1);
    on[16] = 1;
    commands.push_back(on);
    Bytes post = make_command(PORT_CMD_SET_POST_CREATE_SWITCH);
    post[12] = 1;  // only modifying opens are decided
    commands.push_back(post);
    commands.push_back(make_add_path_rule(1, true, u"", rule));
    commands.push_back(make_command(PORT_CMD_COMMIT_PATH_RULES, 1));
    Bytes ctx = encode_connect_context(ConnectContext{});
    if (::pipe(control_) != 0 || ::pipe(result_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(control_[0]);
      ::close(result_[1]);
      return;
    }
    ::close(control_[1]);
    ::close(result_[0]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    char status = 'F';
    FrameHeader h;
    Bytes body;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    h.kind = fltport::FRAME_CONNECT;
    ok = ok && fltport::write_frame(fd, h, ctx.data(), ctx.size()) && fltport::read_frame(fd, h, body) &&
         h.status == 0;
    for (std::size_t i = 0; ok && i < commands.size(); ++i) {
      FrameHeader c;
      c.kind = fltport::FRAME_COMMAND;
      c.message_id = i + 1;
      c.reply_length = static_cast<std::uint32_t>(commands[i].size());
      ok = fltport::write_frame(fd, c, commands[i].data(), commands[i].size()) &&
           fltport::read_frame(fd, h, body) && h.status == 0;
    }
    if (ok) status = 'R';
    (void)!::write(result_[1], &status, 1);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {control_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) {
        char c;
        if (::read(control_[0], &c, 1) <= 0) ::_exit(0);
        int out = ::open(restore_file.c_str(), O_WRONLY | O_APPEND);
        char r = out >= 0 && ::write(out, "restored\n", 9) == 9 ? 'W' : 'E';
        if (out >= 0) ::close(out);
        (void)!::write(result_[1], &r, 1);
      }
      if (fds[0].revents) {
        if (!fltport::read_frame(fd, h, body)) ::_exit(0);
        if (h.kind != fltport::FRAME_EVENT) continue;
        auto m = decode_event(body.data(), body.size());
        EventReply r;
        r.verdict = m && m->header.write_access ? PORT_VERDICT_DENY : PORT_VERDICT_ALLOW;
        Bytes reply = encode_reply(r);
        FrameHeader out;
        out.kind = fltport::FRAME_EVENT_REPLY;
        out.message_id = h.message_id;
        fltport::write_frame(fd, out, reply.data(), reply.size());
      }
    }
  }
  ~RefusingClient() {
    if (pid_ > 0) {
      ::close(control_[1]);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      ::close(result_[0]);
    }
  }
  // 'R' when connected and the rule committed; waits at most 10 s.
  char next_result() {
    pollfd p{result_[0], POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 10000) == 1 && ::read(result_[0], &c, 1) == 1) return c;
    return 0;
  }
  char restore() {
    (void)!::write(control_[1], "w", 1);
    return next_result();
  }

 private:
  pid_t pid_ = -1;
  int control_[2] = {-1, -1};
  int result_[2] = {-1, -1};
};

class FanotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the loop mount and fanotify";
    image_ = dir_ / "fs.img";
    mnt_ = dir_ / "mnt";
    std::filesystem::create_directories(mnt_);
    std::string out;
    if (run("truncate -s 16M " + image_.string() + " && mkfs.ext4 -q -F " + image_.string(), &out) != 0)
      GTEST_SKIP() << "cannot make an ext4 image: " << out;
    if (run("mount -o loop " + image_.string() + " " + mnt_.string(), &out) != 0)
      GTEST_SKIP() << "cannot loop-mount the image: " << out;
    mounted_ = true;
    std::filesystem::create_directories(mnt_ / "protected" / "sub");
    std::filesystem::create_directories(mnt_ / "open");
    std::ofstream(mnt_ / "protected" / "file") << "orig\n";
    std::ofstream(mnt_ / "open" / "file") << "orig\n";

    vorn::shield::ShieldOptions o;
    o.socket_path = fltport::socket_path(dir_.path(), kPortName);
    o.log_file = dir_ / "log" / "vornshield.log";
    o.clock = std::make_shared<CRealClock>();
    o.process_events = false;
    o.fanotify = true;
    host_ = std::make_unique<vorn::shield::CShieldHost>(o);
    host_->start();
    if (!host_->fanotify()->enforcing())
      GTEST_SKIP() << "fanotify refused here: " << vorn::testing::read_file(o.log_file);
  }
  void TearDown() override {
    client_.reset();
    if (host_) host_->stop();
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  // Client 1 watching <mnt>/protected.
  void protect() {
    std::u16string path;
    for (char c : (mnt_ / "protected").string()) path.push_back(static_cast<char16_t>(c));
    client_ = std::make_unique<RefusingClient>(host_->server().path(), path,
                                               (mnt_ / "protected" / "file").string());
    ASSERT_EQ(client_->next_result(), 'R') << "the client did not connect and commit within 10 s";
    for (int i = 0; i < 5000 && host_->fanotify()->marked() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(host_->fanotify()->marked(), 2) << "the protected directories were not marked within 5 s";
  }
  // Runs a shell command in a process that is not the client (the client's
  // own process, this one, is exempt).
  int shell(const std::string& command, std::string* out = nullptr) {
    return run("sh -c '" + command + "'", out);
  }

  TempDir dir_;
  std::filesystem::path image_, mnt_;
  bool mounted_ = false;
  std::unique_ptr<vorn::shield::CShieldHost> host_;
  std::unique_ptr<RefusingClient> client_;
};

TEST_F(FanotifyTest, WriteRefusedReadAndNeighbourPass) {
  protect();
  const auto file = (mnt_ / "protected" / "file").string();
  std::string out;
  EXPECT_NE(shell("echo x >> " + file, &out), 0);
  EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
  EXPECT_EQ(vorn::testing::read_file(file), "orig\n");
  EXPECT_EQ(shell("cat " + file, &out), 0);
  EXPECT_EQ(out, "orig\n");
  EXPECT_EQ(shell("echo x >> " + (mnt_ / "open" / "file").string()), 0);
  EXPECT_EQ(vorn::testing::read_file(mnt_ / "open" / "file"), "orig\nx\n");
  // A file made in a subdirectory is refused too (the whole tree is marked).
  EXPECT_NE(shell("echo y > " + (mnt_ / "protected" / "sub" / "new").string()), 0);
}

TEST_F(FanotifyTest, OwnProcessesAreNotRefused) {
  protect();
  EXPECT_NE(shell("echo x >> " + (mnt_ / "protected" / "file").string()), 0);
  // The client's own write (a restore) goes through.
  EXPECT_EQ(client_->restore(), 'W');
  EXPECT_EQ(vorn::testing::read_file(mnt_ / "protected" / "file"), "orig\nrestored\n");
}

TEST_F(FanotifyTest, WithoutAClientTheNoClientVerdictDecides) {
  // No client: the default verdict lets everything through.
  EXPECT_EQ(shell("echo x >> " + (mnt_ / "protected" / "file").string()), 0);
}

}  // namespace
