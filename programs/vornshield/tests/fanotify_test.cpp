// Live enforcement on a loop-mounted ext4 image made here: a write-type open
// of a protected file fails with EPERM, a read and a write beside it go
// through, writes on descriptors opened earlier are refused where the kernel
// has pre-content events, renames and deletions reach client 2 (which puts
// the file back, as the engine would), the product's own processes are never
// refused, and the failure actions apply as set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "answer_batch.h"
#include "dir_walk.h"
#include "driver/port_codec.h"
#include "fakes/fakes.h"
#include "fakes/fanotify_marks.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fltport/port_frame.h"
#include "kept_verdicts.h"
#include "proc_events.h"
#include "process_facts.h"
#include "shield_host.h"
#include "vorn/real_clock.h"

using namespace std::chrono_literals;
using namespace vorn::drv;
using fltport::FrameHeader;
using vorn::shield::FailAction;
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

std::u16string u16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}
std::string u8(const std::u16string& s) {
  return std::string(s.begin(), s.end());
}

// A client of the port in a process of its own, forked before the daemon
// starts any thread (the shells the test runs must not be its descendants:
// the product's processes and their children are exempt). Driven through a
// control pipe, one character a command, one character back:
//   g  connect, set up its rule list and commit           -> R (F: failed)
//   w  append "restored\n" to the file itself, as a restore -> W (E: failed)
//   c  the same from a child it launches, as a backup launch -> W (E)
//   a / d  allow / refuse write-type opens (client 1)       -> K
//   s  set a 100 ms reply time-out and stop answering        -> K
//   h  decide reads too, name the web account (nobody, 400 ms) and stop
//      answering; each event then comes as e                 -> K
//   k / j  decide reads too, letting allowed reads be kept / not  -> K
//   y / x  drop the file's kept verdicts / all of them (command 26) -> K
//   v      keep the reads of the file as put back (command 28)    -> K
//   o      decide reads too, letting allowed opens be kept for every
//          open of the file (as Timing-Sync does for a page it knows) -> K
//   b      as o, and the next event's answer waits for 'r' (e when it
//          comes)                                                  -> K
//   l  write down the names of the events (and answer them)  -> K
//   3  add <dir>/../guarded to rule list 3 and commit         -> K (F)
//   G  append "client\n" to <dir>/../guarded/f                -> W (E)
//   M  rename <dir>/../guarded/f to m from a child, gone at once -> W (E)
//   q  disconnect and exit
// Client 2 puts back what it is told of: a renamed file is renamed back and
// a deleted one written again ("orig\n"), then N.
class Client {
 public:
  Client(int type, const std::string& dir, const std::string& file) : type_(type) {
    if (::pipe(control_) != 0 || ::pipe(result_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control_[1]);
      ::close(result_[0]);
      serve(dir, file);
      ::_exit(0);
    }
    ::close(control_[0]);
    ::close(result_[1]);
  }
  ~Client() {
    if (pid_ > 0) {
      ::close(control_[1]);
      vorn::testing::signal_process(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      ::close(result_[0]);
    }
  }
  // The next answer; 0 when none came within 10 s.
  char next() {
    pollfd p{result_[0], POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 10000) == 1 && ::read(result_[0], &c, 1) == 1) return c;
    return 0;
  }
  char ask_raw(const char* bytes, int n) {
    (void)!::write(control_[1], bytes, static_cast<std::size_t>(n));
    return next();
  }
  char ask(char command) {
    (void)!::write(control_[1], &command, 1);
    return command == 'q' ? 0 : next();
  }

 private:
  void send_command(const Bytes& m) {
    FrameHeader c, h;
    Bytes body;
    c.kind = fltport::FRAME_COMMAND;
    c.message_id = ++message_id_;
    c.reply_length = static_cast<std::uint32_t>(m.size());
    ok_ = ok_ && fltport::write_frame(fd_, c, m.data(), m.size());
    // An event (a notice of a change told meanwhile) may come before the
    // command's answer: it is let through, so that nothing waits on it.
    while (ok_ && (ok_ = fltport::read_frame(fd_, h, body)) && h.kind == fltport::FRAME_EVENT) {
      EventReply r;
      r.verdict = type_ == 1 ? PORT_VERDICT_ALLOW : PORT_VERDICT_PASS_CLIENT2;
      Bytes reply = encode_reply(r);
      FrameHeader out;
      out.kind = fltport::FRAME_EVENT_REPLY;
      out.message_id = h.message_id;
      fltport::write_frame(fd_, out, reply.data(), reply.size());
    }
    ok_ = ok_ && h.status == 0;
  }
  void say(char c) { (void)!::write(result_[1], &c, 1); }

  static bool append(const std::string& file, const char* text) {
    int out = ::open(file.c_str(), O_WRONLY | O_APPEND);
    bool ok = out >= 0 && ::write(out, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    if (out >= 0) ::close(out);
    return ok;
  }

  void connect(const std::string& socket, const std::string& dir) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    ConnectContext cc;
    cc.client_type = static_cast<std::uint32_t>(type_);
    Bytes ctx = encode_connect_context(cc);
    FrameHeader h;
    Bytes body;
    h.kind = fltport::FRAME_CONNECT;
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          fltport::write_frame(fd_, h, ctx.data(), ctx.size()) && fltport::read_frame(fd_, h, body) &&
          h.status == 0;
    if (type_ == 1) {
      Bytes on = make_command(PORT_CMD_SET_CLIENT_MONITOR, 1);
      on[16] = 1;
      send_command(on);
      Bytes post = make_command(PORT_CMD_SET_POST_CREATE_SWITCH);
      post[12] = 1;  // only modifying opens are decided
      send_command(post);
    }
    send_command(make_add_path_rule(static_cast<std::uint32_t>(type_), true, u"", u16(dir)));
    send_command(make_command(PORT_CMD_COMMIT_PATH_RULES, static_cast<std::uint32_t>(type_)));
  }

  // Client 2's part: put back what was changed.
  void put_back(const EventMessage& m) {
    const auto code = m.header.event_code;
    if (code == DRV_EVT_POST_RENAME && m.name1 && m.name2) {
      say(::rename(u8(*m.name2).c_str(), u8(*m.name1).c_str()) == 0 ? 'N' : 'E');
    } else if (code == DRV_EVT_PRE_CLEANUP && m.header.delete_on_close && m.name1) {
      std::ofstream(u8(*m.name1)) << "orig\n";
      say('N');
    }
  }

  void serve(const std::string& dir, const std::string& file) {
    std::string socket;
    char c;
    if (::read(control_[0], &c, 1) != 1 || c != 'g') return;
    // The socket path follows the go.
    char path[256];
    ssize_t n = ::read(control_[0], path, sizeof path - 1);
    if (n <= 0) return;
    socket.assign(path, static_cast<std::size_t>(n));
    connect(socket, dir);
    say(ok_ ? 'R' : 'F');
    bool refuse = true, silent = false, tell = false;
    std::uint8_t keep = 0;
    // 'p': the names of the events are written down (nothing is put back),
    // and the first one's answer waits for 'r'.
    bool record = false, hold_next = false;
    std::optional<std::uint64_t> held;
    const std::string notices = dir + "/../open/notices";
    auto reply_to = [&](std::uint64_t message_id, std::uint32_t verdict, std::uint8_t keep_it) {
      EventReply r;
      r.verdict = verdict;
      Bytes reply = encode_reply(r);
      reply[kReplyKeepOffset] = keep_it;
      FrameHeader out;
      out.kind = fltport::FRAME_EVENT_REPLY;
      out.message_id = message_id;
      fltport::write_frame(fd_, out, reply.data(), reply.size());
    };
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {control_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) {
        if (::read(control_[0], &c, 1) <= 0 || c == 'q') return;
        if (c == 'w') say(append(file, "restored\n") ? 'W' : 'E');
        if (c == 'c') {
          pid_t child = ::fork();
          if (child == 0) ::_exit(append(file, "child\n") ? 0 : 1);
          int status = 0;
          ::waitpid(child, &status, 0);
          say(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 'W' : 'E');
        }
        if (c == 'a' || c == 'd') {
          refuse = c == 'd';
          say('K');
        }
        if (c == 's') {
          Bytes timeout = make_command(PORT_CMD_SET_REPLY_TIMEOUT, 100);
          send_command(timeout);
          silent = true;
          say('K');
        }
        if (c == 'h') {
          Bytes post = make_command(PORT_CMD_SET_POST_CREATE_SWITCH);
          send_command(post);
          Bytes web = make_command(PORT_CMD_SET_WEB_READS, 65534);
          wr32(web.data() + kCommandDataOffset, 400);
          send_command(web);
          silent = tell = true;
          say('K');
        }
        if (c == 'k' || c == 'j' || c == 'o' || c == 'b') {
          send_command(make_command(PORT_CMD_SET_POST_CREATE_SWITCH));
          keep = c == 'k' ? kKeepReads : c == 'j' ? 0 : kKeepEveryOpen;
          hold_next = c == 'b';
          say('K');
        }
        if (c == 'y' || c == 'x') {
          Bytes drop = make_command(PORT_CMD_DROP_KEPT_VERDICTS, c == 'y' ? 1 : 0);
          if (c == 'y') put_utf16z(drop.data() + kCommandDataOffset, u16(file));
          send_command(drop);
          say(ok_ ? 'K' : 'E');
        }
        if (c == 'v') {
          Bytes restored = make_command(PORT_CMD_KEEP_RESTORED_READS, 1);
          put_utf16z(restored.data() + kCommandDataOffset, u16(file));
          send_command(restored);
          say(ok_ ? 'K' : 'E');
        }
        if (c == 'p') {
          record = hold_next = true;
          say('K');
        }
        if (c == 'l') {
          record = true;
          say('K');
        }
        if (c == '3') {
          send_command(make_add_path_rule(
              3, true, u"", u16((std::filesystem::path(dir).parent_path() / "guarded").string())));
          send_command(make_command(PORT_CMD_COMMIT_PATH_RULES, 3));
          say(ok_ ? 'K' : 'F');
        }
        if (c == 'G') say(append(dir + "/../guarded/f", "client\n") ? 'W' : 'E');
        if (c == 'M') {
          // A child of the client's renames and is gone at once.
          pid_t child = ::fork();
          if (child == 0)
            ::_exit(::rename((dir + "/../guarded/f").c_str(), (dir + "/../guarded/m").c_str()) == 0 ? 0 : 1);
          int status = 0;
          ::waitpid(child, &status, 0);
          say(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 'W' : 'E');
        }
        if (c == 'r') {
          if (held)
            reply_to(*held, type_ == 1 ? PORT_VERDICT_ALLOW : PORT_VERDICT_PASS_CLIENT2,
                     type_ == 1 ? keep : 0);
          held.reset();
          say('K');
        }
        if (c == 'n') {  // the no-client verdict: deny
          Bytes deny = make_command(PORT_CMD_SET_NO_CLIENT_VERDICT, 1);
          deny[16] = 1;
          send_command(deny);
          say('K');
        }
      }
      if (fds[0].revents) {
        FrameHeader h;
        Bytes body;
        if (!fltport::read_frame(fd_, h, body)) return;
        if (h.kind != fltport::FRAME_EVENT) continue;
        auto m = decode_event(body.data(), body.size());
        if (silent) {
          if (tell) say('e');
          continue;
        }
        if (record && m && m->name1) std::ofstream(notices, std::ios::app) << u8(*m->name1) << "\n";
        if (hold_next) {
          held = h.message_id;
          hold_next = false;
          say('e');
          continue;
        }
        std::uint32_t verdict;
        if (type_ == 1)
          verdict = refuse && m && m->header.write_access ? PORT_VERDICT_DENY : PORT_VERDICT_ALLOW;
        else
          verdict = PORT_VERDICT_PASS_CLIENT2;
        reply_to(h.message_id, verdict, verdict == PORT_VERDICT_ALLOW ? keep : 0);
        if (type_ == 2 && m && !record) put_back(*m);
      }
    }
  }

  int type_;
  pid_t pid_ = -1;
  int control_[2] = {-1, -1};
  int result_[2] = {-1, -1};
  int fd_ = -1;
  bool ok_ = false;
  std::uint64_t message_id_ = 0;
};

// A process of the test's own (not the product's) holding a descriptor opened
// for appending: it opens, waits for a go, writes and truncates, and says
// what each gave (0 or the errno). Only plain calls after the fork.
class OpenDescriptor {
 public:
  explicit OpenDescriptor(const std::string& file) {
    if (::pipe(go_) != 0 || ::pipe(back_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
      int e[3] = {fd >= 0 ? 0 : errno, 0, 0};
      (void)!::write(back_[1], e, sizeof(int));
      char c;
      if (fd < 0 || ::read(go_[0], &c, 1) != 1) ::_exit(0);
      e[1] = ::write(fd, "late\n", 5) == 5 ? 0 : errno;
      e[2] = ::ftruncate(fd, 0) == 0 ? 0 : errno;
      (void)!::write(back_[1], e + 1, 2 * sizeof(int));
      ::_exit(0);
    }
  }
  ~OpenDescriptor() {
    if (pid_ > 0) {
      vorn::testing::signal_process(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {go_[0], go_[1], back_[0], back_[1]}) ::close(fd);
  }
  // The open's errno; -1 when no answer within 10 s.
  int opened() { return take(1)[0]; }
  // The write's and the truncate's errno.
  std::array<int, 2> write_and_truncate() {
    (void)!::write(go_[1], "g", 1);
    auto r = take(2);
    return {r[0], r[1]};
  }

 private:
  std::array<int, 2> take(int count) {
    std::array<int, 2> r{-1, -1};
    pollfd p{back_[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) (void)!::read(back_[0], r.data(), count * sizeof(int));
    return r;
  }
  pid_t pid_ = -1;
  int go_[2] = {-1, -1}, back_[2] = {-1, -1};
};

class FanotifyTest : public ::testing::Test {
 protected:
  virtual vorn::shield::FanotifyOptions backend_options() { return {}; }
  virtual bool process_events() { return false; }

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
    std::filesystem::create_directories(mnt_ / "guarded");
    std::filesystem::create_directories(registry_key());
    std::ofstream(file()) << "orig\n";
    std::ofstream(mnt_ / "open" / "file") << "orig\n";
    std::ofstream(mnt_ / "guarded" / "f") << "kept\n";
    std::ofstream(registry_key() / "values") << "76616c7565\t1\t6f6e\n";

    // The clients' processes come before the daemon's threads.
    client1_ = std::make_unique<Client>(1, (mnt_ / "protected").string(), file());
    client2_ = std::make_unique<Client>(2, (mnt_ / "protected").string(), file());

    vorn::shield::ShieldOptions o;
    o.socket_path = fltport::socket_path(dir_.path(), kPortName);
    o.log_file = dir_ / "log" / "vornshield.log";
    o.clock = std::make_shared<CRealClock>();
    o.process_events = process_events();
    o.fanotify = true;
    o.fanotify_options = backend_options();
    o.fanotify_options.registry_dir = (mnt_ / "registry").string();
    host_ = std::make_unique<vorn::shield::CShieldHost>(o);
    host_->start();
    if (!host_->fanotify()->enforcing()) GTEST_SKIP() << "fanotify refused here: " << log();
  }
  void TearDown() override {
    client1_.reset();
    client2_.reset();
    if (host_) host_->stop();
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  std::string file() const { return (mnt_ / "protected" / "file").string(); }
  // The product's key in the registry stand-in, one of the keys guarded live.
  std::filesystem::path registry_key() const {
    return mnt_ / "registry" / "HKLM" / "keys" / "SYSTEM" / "keys" / "Marvolt" / "keys" / "VORN";
  }
  std::string log() const { return vorn::testing::read_file(dir_ / "log" / "vornshield.log"); }

  // Connects a client; its rules are marked within 5 s.
  void connect(Client& client) {
    char go[300];
    int n = std::snprintf(go, sizeof go, "g%s", host_->server().path().c_str());
    ASSERT_EQ(client.ask_raw(go, n), 'R') << "the client did not connect and commit within 10 s";
  }
  void protect() {
    connect(*client1_);
    ASSERT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->marked() >= 2; }))
        << "the protected directories were not marked";
  }
  // Client 2 writes down the names it is told and holds its answer to the
  // first of them: the removal of file().
  void hold_a_removal() {
    ASSERT_NO_FATAL_FAILURE(protect());
    connect(*client2_);
    ASSERT_EQ(client2_->ask('p'), 'K');
    ASSERT_EQ(shell("rm " + file()), 0);
    ASSERT_EQ(client2_->next(), 'e') << "no removal notice within 10 s: " << log();
  }
  std::string notices() const { return vorn::testing::read_file(mnt_ / "open" / "notices"); }
  bool told(const std::filesystem::path& p) const {
    return notices().find(p.string() + "\n") != std::string::npos;
  }
  // Runs a shell command in a process that is not a client's (the clients'
  // processes are exempt, the test's own too).
  int shell(const std::string& command, std::string* out = nullptr) {
    return run("sh -c '" + command + "'", out);
  }

  TempDir dir_;
  std::filesystem::path image_, mnt_;
  bool mounted_ = false;
  std::unique_ptr<Client> client1_, client2_;
  std::unique_ptr<vorn::shield::CShieldHost> host_;
};

TEST_F(FanotifyTest, WriteRefusedReadAndNeighbourPass) {
  ASSERT_NO_FATAL_FAILURE(protect());
  // A start script waits for this line before it calls the directories protected.
  EXPECT_NE(log().find("Rule directories marked: [" + (mnt_ / "protected").string() + "]\n"),
            std::string::npos)
      << log();
  std::string out;
  EXPECT_NE(shell("echo x >> " + file(), &out), 0);
  EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");
  EXPECT_EQ(shell("cat " + file(), &out), 0);
  EXPECT_EQ(out, "orig\n");
  EXPECT_EQ(shell("echo x >> " + (mnt_ / "open" / "file").string()), 0);
  EXPECT_EQ(vorn::testing::read_file(mnt_ / "open" / "file"), "orig\nx\n");
  // A file made in a subdirectory is refused too (the whole tree is marked).
  EXPECT_NE(shell("echo y > " + (mnt_ / "protected" / "sub" / "new").string()), 0);
}

TEST_F(FanotifyTest, OwnProcessesAreNotRefused) {
  ASSERT_NO_FATAL_FAILURE(protect());
  EXPECT_NE(shell("echo x >> " + file()), 0);
  // The client's own write (a restore) and one from a process it launched go through.
  EXPECT_EQ(client1_->ask('w'), 'W');
  EXPECT_EQ(client1_->ask('c'), 'W');
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\nrestored\nchild\n");
}

// With the process connector the daemon keeps what it read of each process
// (its threads' process, its parents): the verdicts stay those of each
// process, for processes seen again and for new ones.
class FanotifyProcessFactsTest : public FanotifyTest {
 protected:
  bool process_events() override { return true; }
};

// A change under a guarded tree by a process a client started, gone before
// its notice is read, is judged by who started it (the process connector
// names the parent at its end): the client's own, taken into the copy.
TEST_F(FanotifyProcessFactsTest, AGuardedChangeByAClientsChildGoneAtOnceIsTheClients) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_EQ(client1_->ask('3'), 'K');
  const auto guarded = mnt_ / "guarded";
  const std::string f = (guarded / "f").string(), m = (guarded / "m").string();
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->marked_as(f); }))
      << "the guarded tree was not marked: " << log();
  const std::string content = vorn::testing::read_file(f);
  ASSERT_EQ(client1_->ask('M'), 'W');
  EXPECT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->guarded_copy_of(m) == content; }))
      << "the child's rename was not taken into the copy: " << log();
  EXPECT_TRUE(std::filesystem::exists(m)) << "the child's rename was put back";
  EXPECT_FALSE(std::filesystem::exists(f));
}

TEST_F(FanotifyProcessFactsTest, KeptFactsKeepEachProcessVerdict) {
  ASSERT_NO_FATAL_FAILURE(protect());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_NE(shell("echo x >> " + file()), 0) << "a stranger's write went through";
    EXPECT_EQ(client1_->ask('w'), 'W');
    EXPECT_EQ(client1_->ask('c'), 'W') << "a process the client launched was refused";
  }
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\nrestored\nchild\nrestored\nchild\nrestored\nchild\n");
}

// A child of the test's (the test's own process is the daemon's, let
// through unasked) runs fn; its result, or -1 when it did not end in 10 s.
int in_child(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  const bool ended = vorn::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  if (!ended) {
    vorn::testing::signal_process(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a write-type call through a path gave: 0 or its errno.
int append_through(const std::string& path) {
  return in_child([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return errno;
    const bool ok = ::write(fd, "x\n", 2) == 2;
    ::close(fd);
    return ok ? 0 : errno;
  });
}
int truncate_through(const std::string& path) {
  return in_child([&] { return ::truncate(path.c_str(), 0) == 0 ? 0 : errno; });
}

// Reads are never held: a read of a protected file costs what any read
// costs. What no open is held for (a truncate by path, also through a hard
// link; writes through a descriptor let through earlier) is told at once
// under the protected path, for host A to put right; new write-type opens
// are still refused.
TEST_F(FanotifyTest, ReadsAreNotHeldAndChangesNoOpenIsHeldForAreToldAtOnce) {
  ASSERT_NO_FATAL_FAILURE(protect());
  const int fd = ::open(file().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  char buf[64];
  const auto before = host_->fanotify()->decided();
  for (int i = 0; i < 3; ++i) EXPECT_GT(::pread(fd, buf, sizeof buf, 0), 0);
  EXPECT_EQ(host_->fanotify()->decided(), before) << "reads were held";

  ASSERT_EQ(client1_->ask('l'), 'K');
  const std::string link = (mnt_ / "open" / "link").string();
  ASSERT_EQ(::link(file().c_str(), link.c_str()), 0);
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->marked_as(file()); }));
  EXPECT_EQ(truncate_through(link), 0);
  EXPECT_TRUE(vorn::testing::eventually([&] { return told(file()); })) << "not told: " << notices() << log();
  ASSERT_EQ(client1_->ask('a'), 'K');
  OpenDescriptor holder(file());
  ASSERT_EQ(holder.opened(), 0);
  ASSERT_EQ(client1_->ask('d'), 'K');
  EXPECT_EQ(holder.write_and_truncate(), (std::array<int, 2>{0, 0}));
  EXPECT_NE(shell("echo x >> " + file()), 0);
}

// A writer let through is known by its file, not its name: put back as host A
// does (a new file renamed into place) before the writer closes, the close
// still ends it, and the new file's changes are told as they come.
TEST_F(FanotifyTest, AWriterEndsWithItsCloseWhateverStandsAtItsNameThen) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_EQ(client1_->ask('a'), 'K');
  {
    OpenDescriptor holder(file());
    ASSERT_EQ(holder.opened(), 0);
    EXPECT_EQ(host_->fanotify()->writers_open(), 1u);
    const std::string next = file() + ".new";
    std::ofstream(next) << "orig\n";
    ASSERT_EQ(::rename(next.c_str(), file().c_str()), 0);
  }
  EXPECT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->writers_open() == 0; }))
      << "the writer of the file put back was never forgotten";
}

// A protected file is judged as itself through any name: a hard link made
// outside the protected directory is refused its writes and truncates as the
// file's own path is, and what the client hears names the protected path.
// Once the path holds another file (put back), the old one is no longer
// protected and the new one is.
TEST_F(FanotifyTest, AWriteThroughAnyNameOfAProtectedFileIsJudgedAsThatFile) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->marked_as(file()); }))
      << "the protected file was not marked: " << log();
  const std::string link = (mnt_ / "open" / "link").string();
  ASSERT_EQ(::link(file().c_str(), link.c_str()), 0);
  EXPECT_EQ(append_through(link), EPERM);
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");

  // Let through: the client is asked, and told of the close, under the protected path.
  ASSERT_EQ(client1_->ask('l'), 'K');
  ASSERT_EQ(client1_->ask('a'), 'K');
  EXPECT_EQ(append_through(link), 0);
  EXPECT_TRUE(vorn::testing::eventually([&] {
    const std::string n = notices();
    const std::string line = file() + "\n";
    const auto first = n.find(line);
    return first != std::string::npos && n.find(line, first + 1) != std::string::npos;
  })) << "the open and the close were not both told under the protected path: "
      << notices();
  EXPECT_EQ(notices().find(link), std::string::npos) << notices();
  ASSERT_EQ(client1_->ask('d'), 'K');

  // Put back as host A does (a new file renamed into place): the link's file
  // is not the protected one any more.
  const std::string next = file() + ".new";
  std::ofstream(next) << "orig\n";
  ASSERT_EQ(::rename(next.c_str(), file().c_str()), 0);
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->marked_as(file()); }))
      << "the file put back was not marked";
  EXPECT_EQ(append_through(link), 0) << "a file no longer under the protected path was refused";
  const std::string link2 = (mnt_ / "open" / "link2").string();
  ASSERT_EQ(::link(file().c_str(), link2.c_str()), 0);
  EXPECT_EQ(append_through(link2), EPERM) << "the file put back is not protected through another name";
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");

  // Moved out of the protected tree, as by a mount over its directory, and
  // walked past: its own marks are taken off at its next write, let through.
  const std::size_t marked = host_->fanotify()->files_marked();
  const std::string moved = (mnt_ / "open" / "moved").string();
  ASSERT_EQ(::rename(file().c_str(), moved.c_str()), 0);
  host_->fanotify()->remark_soon();
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->files_marked() < marked; }))
      << "the walk kept the file moved out";
  EXPECT_EQ(append_through(moved), 0) << "a file no longer protected was refused";
  EXPECT_EQ(append_through(link2), 0);
}

// Rule list 3 and the product's registry keys: writes by others than the
// clients are refused while a client is present; a removal, rename or new
// entry, which cannot be refused, is put back from a copy, and a client's own
// change is taken into that copy. Client 1 is told of a refused registry
// change by the key's name.
TEST_F(FanotifyTest, ListThreeAndTheRegistryKeysAreChangedByClientsAlone) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_EQ(client1_->ask('3'), 'K');
  ASSERT_EQ(client1_->ask('l'), 'K');
  const auto guarded = mnt_ / "guarded";
  const std::string f = (guarded / "f").string();
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->marked_as(f); }))
      << "the guarded tree was not marked: " << log();
  EXPECT_EQ(append_through(f), EPERM);
  EXPECT_EQ(client1_->ask('G'), 'W') << "the client's own write was refused";
  const std::string after_client = "kept\nclient\n";
  ASSERT_EQ(vorn::testing::read_file(f), after_client);
  // Put back from here on with the client's write, once its change is taken in.
  ASSERT_TRUE(vorn::testing::eventually([&] {
    return host_->fanotify()->guarded_copy_of(f) == after_client;
  })) << "the client's write was not taken into the copy: "
      << log();

  struct Case {
    const char* what;
    std::string command;
  } cases[] = {
      {"removed", "rm " + f},
      {"renamed", "mv " + f + " " + (guarded / "g").string()},
      {"replaced", "echo other > " + (mnt_ / "open" / "t").string() + " && mv " +
                       (mnt_ / "open" / "t").string() + " " + f},
      {"a new file", "echo new > " + (guarded / "n").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shell(c.command);
    EXPECT_TRUE(vorn::testing::eventually([&] {
      return vorn::testing::read_file(f) == after_client && !std::filesystem::exists(guarded / "g") &&
             !std::filesystem::exists(guarded / "t") && !std::filesystem::exists(guarded / "n");
    })) << "not put back: "
        << log();
  }

  const std::string values = (registry_key() / "values").string();
  const std::string before = vorn::testing::read_file(values);
  EXPECT_EQ(append_through(values), EPERM);
  EXPECT_TRUE(vorn::testing::eventually([&] {
    return notices().find("\\REGISTRY\\MACHINE\\SYSTEM\\Marvolt\\VORN\\\n") != std::string::npos;
  })) << "client 1 was not told of the key: "
      << notices();
  shell("rm " + values);
  EXPECT_TRUE(vorn::testing::eventually([&] { return vorn::testing::read_file(values) == before; }))
      << "the registry key's values were not put back: " << log();
}

// A stranger's change made just after a put-back is put back too: the
// put-back's own notices, read after it, are no client's change to take
// into the copy (with what stands at the path by then). The key's lock, held
// here as one of the product's writers holds it, keeps the keeper from
// reading the tree until the stranger has changed it again; a change of
// mode first, a single notice, is put back by a single task.
TEST_F(FanotifyTest, AStrangersChangeJustAfterAPutBackIsPutBackToo) {
  ASSERT_NO_FATAL_FAILURE(protect());
  const std::string values = (registry_key() / "values").string();
  const std::string before = vorn::testing::read_file(values);
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->marked_as(values); }))
      << "the key was not marked: " << log();
  auto mode = [&] {
    struct stat st {};
    return ::stat(values.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const auto kept_mode = mode();
  const int lock = ::open((mnt_ / "registry" / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } held{lock};
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ASSERT_EQ(shell("chmod 600 " + values), 0);
  ASSERT_NE(mode(), kept_mode);
  ASSERT_TRUE(vorn::testing::eventually([&] { return mode() == kept_mode; }))
      << "the mode was not put back: " << log();
  const std::string other = (mnt_ / "open" / "values").string();
  ASSERT_EQ(shell("echo other > " + other + " && mv " + other + " " + values), 0);
  ::close(held.fd);
  held.fd = -1;
  EXPECT_TRUE(vorn::testing::eventually([&] { return vorn::testing::read_file(values) == before; }))
      << "the change made just after the put-back stayed: " << log();
}

// Directories made under a protected one are marked from their events, not
// at the next walk of the tree (a minute away): writes in them are refused
// at once.
// A read-only open whose allow host A let be kept is answered without host A
// while the file is unchanged; a write-intent open, host A's drops and a
// change of the file end it.
TEST_F(FanotifyTest, KeptReadVerdictsLastWhileTheFileIsUnchanged) {
  ASSERT_NO_FATAL_FAILURE(protect());
  auto& backend = *host_->fanotify();
  const std::string cat = "cat " + file() + " >/dev/null";
  // A file changed in the last two seconds is not kept: read until it is.
  auto kept_after_reads = [&] {
    return vorn::testing::eventually([&] { return shell(cat) == 0 && backend.kept_count() == 1; },
                                     std::chrono::seconds(10));
  };

  ASSERT_EQ(client1_->ask('j'), 'K');
  ASSERT_EQ(shell(cat), 0);
  ASSERT_EQ(shell(cat), 0);
  EXPECT_EQ(backend.kept_count(), 0u) << "an allow host A did not let be kept was kept";

  ASSERT_EQ(client1_->ask('k'), 'K');
  ASSERT_TRUE(kept_after_reads()) << "host A's allow of a read was not kept";
  const auto hits = backend.kept_hits();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(shell(cat), 0);
  EXPECT_EQ(backend.kept_hits(), hits + 3);

  // Refused as it happens after the kept reads, and the kept verdict is gone.
  EXPECT_NE(shell("echo x >> " + file()), 0);
  EXPECT_EQ(backend.kept_count(), 0u) << "a write-intent open left the read verdict kept";
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");

  for (char drop : {'y', 'x'}) {
    ASSERT_TRUE(kept_after_reads());
    ASSERT_EQ(client1_->ask(drop), 'K');
    EXPECT_EQ(backend.kept_count(), 0u) << "host A's drop " << drop << " left it kept";
  }

  // Changed (its times, by the test itself, which is let through unasked):
  // asked again, and not kept while the change is recent.
  ASSERT_TRUE(kept_after_reads());
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), nullptr, 0), 0);
  const auto before = backend.kept_hits();
  ASSERT_EQ(shell(cat), 0);
  EXPECT_EQ(backend.kept_hits(), before) << "a changed file was answered from its kept verdict";
}

// A kept read verdict answers an open that holds no write access of the
// file without reading the opener's call; while any open holds one (a writer
// of the product's, let through unasked), the call is read, and a
// write-intent open is still refused.
class FanotifyCountedCallsTest : public FanotifyTest {
 protected:
  vorn::shield::FanotifyOptions backend_options() override {
    vorn::shield::FanotifyOptions o;
    o.syscall_text = [reads = call_reads_](int tid) -> std::optional<std::string> {
      ++*reads;
      std::string text = vorn::testing::read_file("/proc/" + std::to_string(tid) + "/syscall");
      if (text.empty()) return std::nullopt;
      return text;
    };
    return o;
  }
  std::shared_ptr<std::atomic<int>> call_reads_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(FanotifyCountedCallsTest, AKeptReadIsAnsweredWithoutItsCallWhileNoOpenWrites) {
  protect();
  auto& backend = *host_->fanotify();
  const std::string cat = "cat " + file() + " >/dev/null";
  ASSERT_EQ(client1_->ask('k'), 'K');
  ASSERT_TRUE(vorn::testing::eventually([&] { return shell(cat) == 0 && backend.kept_count() == 1; },
                                        std::chrono::seconds(10)))
      << "host A's allow of a read was not kept";
  auto hits = backend.kept_hits();
  int reads = *call_reads_;
  const auto descriptors = [] {
    std::error_code ec;
    using Dir = std::filesystem::directory_iterator;
    return std::distance(Dir("/proc/self/fd", ec), Dir());
  };
  const auto before = descriptors();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(shell(cat), 0);
  EXPECT_EQ(backend.kept_hits(), hits + 20);
  EXPECT_EQ(*call_reads_, reads) << "a kept read had its call read";
  // Each event's descriptor, and the lease on it that told no open writes,
  // is gone with its answer.
  EXPECT_TRUE(vorn::testing::eventually([&] { return descriptors() <= before; }, std::chrono::seconds(10)))
      << "kept answers left descriptors open: " << descriptors() << " against " << before;

  const int writer = ::open(file().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  hits = backend.kept_hits();
  reads = *call_reads_;
  EXPECT_EQ(shell(cat), 0);
  ::close(writer);
  EXPECT_EQ(backend.kept_hits(), hits + 1);
  EXPECT_GT(*call_reads_, reads) << "a read beside an open writer was answered without its call";

  reads = *call_reads_;
  EXPECT_NE(shell("echo x >> " + file()), 0);
  EXPECT_GT(*call_reads_, reads);
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");
}

// The file's standing read lease tells of no writer until a writer's open
// breaks it, and that comes after the open is answered: a write-intent open
// is still asked while it stands (the opener's own write access, taken
// before its event, tells it apart), and a refused one leaves the lease
// standing for the reads.
TEST_F(FanotifyCountedCallsTest, AWriteIntentOpenIsAskedWhileTheFilesLeaseStands) {
  protect();
  auto& backend = *host_->fanotify();
  const std::string cat = "cat " + file() + " >/dev/null";
  ASSERT_EQ(client1_->ask('k'), 'K');
  ASSERT_TRUE(vorn::testing::eventually([&] { return shell(cat) == 0 && backend.kept_count() == 1; },
                                        std::chrono::seconds(10)))
      << "host A's allow of a read was not kept";
  if (!vorn::testing::eventually([&] { return backend.leased_count() == 1; }, std::chrono::seconds(10)))
    GTEST_SKIP() << "no read lease on this file system";
  for (const char* write : {"echo x >> ", "exec 3<> "}) {
    // Each write-intent open drops the kept verdict: a read keeps it again.
    ASSERT_EQ(shell(cat), 0);
    ASSERT_EQ(backend.kept_count(), 1u);
    const int reads = *call_reads_;
    EXPECT_NE(shell(write + file()), 0) << write;
    EXPECT_GT(*call_reads_, reads) << write << ": a write-intent open was answered from the kept verdict";
    EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");
    EXPECT_EQ(backend.leased_count(), 1u) << write << ": a refused writer broke the lease";
  }
  ASSERT_EQ(shell(cat), 0);
  ASSERT_EQ(backend.kept_count(), 1u);
  const auto hits = backend.kept_hits();
  const int reads = *call_reads_;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(shell(cat), 0);
  EXPECT_EQ(backend.kept_hits(), hits + 5);
  EXPECT_EQ(*call_reads_, reads) << "a kept read beside the standing lease had its call read";
}

// Reads of a kept file and a write-intent open of it that come together,
// their events read with one call: one writer check answers for all of the
// reads, and the writer, holding its write access while it waits, fails it.
TEST_F(FanotifyTest, AWriterAmongKeptReadsReadTogetherIsRefused) {
  ASSERT_NO_FATAL_FAILURE(protect());
  auto& backend = *host_->fanotify();
  const std::string cat = "cat " + file() + " >/dev/null";
  ASSERT_EQ(client1_->ask('k'), 'K');
  ASSERT_TRUE(vorn::testing::eventually([&] { return shell(cat) == 0 && backend.kept_count() == 1; },
                                        std::chrono::seconds(10)))
      << "host A's allow of a read was not kept";
  const auto hits = backend.kept_hits();
  std::string out;
  ASSERT_EQ(shell("for r in $(seq 20); do "
                  "for i in 1 2 3 4 5 6; do (" + cat + " || echo unread) & done; "
                  "(echo x >> " + file() + ") 2>/dev/null && echo written; wait; done",
                  &out),
            0);
  EXPECT_EQ(out.find("written"), std::string::npos) << out;
  EXPECT_EQ(out.find("unread"), std::string::npos) << out;
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");
  EXPECT_GT(backend.kept_hits(), hits) << "no read was answered from its kept verdict";
}

// Where host A lets every open of a file pass (its writes are checked once
// done), the kernel stops holding the file's opens: reads and opens cost
// nothing more than elsewhere. Its first change holds them again (the kernel
// clears the ignore mask itself) and is told at once; a drop of host A's
// holds them again too.
TEST_F(FanotifyTest, AFileEveryOpenPassesOfIsNotHeldUntilItChanges) {
  ASSERT_NO_FATAL_FAILURE(protect());
  auto& backend = *host_->fanotify();
  ASSERT_EQ(client1_->ask('o'), 'K');
  const std::string cat = "cat " + file() + " >/dev/null";
  ASSERT_TRUE(vorn::testing::eventually([&] { return shell(cat) == 0 && backend.quiet_count() == 1; },
                                        std::chrono::seconds(10)))
      << "the file's opens were still held";
  const auto decided = backend.decided();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(shell(cat), 0);
  EXPECT_EQ(backend.decided(), decided) << "opens of a file every open passes of were held";
  // Changed through a descriptor: told at once, and its opens held again.
  ASSERT_EQ(client1_->ask('l'), 'K');
  EXPECT_EQ(append_through(file()), 0);
  EXPECT_TRUE(vorn::testing::eventually([&] { return told(file()); })) << "not told: " << notices();
  EXPECT_EQ(shell(cat), 0);
  EXPECT_GT(backend.decided(), decided) << "the changed file's opens were not held again";
  // Host A's drop holds them again.
  ASSERT_TRUE(vorn::testing::eventually([&] { return shell(cat) == 0 && backend.quiet_count() == 1; },
                                        std::chrono::seconds(10)));
  ASSERT_EQ(client1_->ask('x'), 'K');
  EXPECT_EQ(backend.quiet_count(), 0u);
  const auto before = backend.decided();
  EXPECT_EQ(shell(cat), 0);
  EXPECT_GT(backend.decided(), before) << "a drop left the file's opens unheld";
}

// Whether the kernel lets the file's opens be (its mark's ignore mask).
bool opens_ignored(const std::string& path) {
  const auto mark = vorn::testing::file_mark_of(::getpid(), path);
  return mark && (mark->ignored_mask & FAN_OPEN_PERM);
}

// A write that comes while host A decides an open of a file it lets every
// open pass of, through a descriptor opened before: the file is not let be
// as it is now, and its next open is held.
TEST_F(FanotifyTest, AWriteWhileHostADecidesLeavesTheFileHeld) {
  OpenDescriptor writer(file());
  ASSERT_EQ(writer.opened(), 0);
  ASSERT_NO_FATAL_FAILURE(protect());
  auto& backend = *host_->fanotify();
  const std::string cat = "cat " + file() + " >/dev/null";
  // Let be once settled (two seconds after its last change), then held again.
  ASSERT_EQ(client1_->ask('o'), 'K');
  ASSERT_TRUE(vorn::testing::eventually([&] { return shell(cat) == 0 && backend.quiet_count() == 1; },
                                        std::chrono::seconds(10)));
  ASSERT_EQ(client1_->ask('x'), 'K');
  ASSERT_FALSE(opens_ignored(file()));

  ASSERT_EQ(client1_->ask('b'), 'K');
  std::atomic<int> read_rc{-1};
  std::thread reader([&] { read_rc = shell(cat); });
  const char held = client1_->next();
  if (held == 'e') {
    EXPECT_EQ(writer.write_and_truncate(), (std::array<int, 2>{0, 0}));
  }
  EXPECT_EQ(client1_->ask('r'), 'K');
  reader.join();
  ASSERT_EQ(held, 'e') << "the open was not asked within 10 s";
  EXPECT_EQ(read_rc, 0);
  EXPECT_FALSE(opens_ignored(file())) << "the file written meanwhile is let be";
  EXPECT_EQ(backend.quiet_count(), 0u);
  const auto decided = backend.decided();
  const auto hits = backend.kept_hits();
  EXPECT_EQ(shell(cat), 0);
  EXPECT_EQ(backend.decided(), decided + 1) << "the file's next open was not held";
  EXPECT_EQ(backend.kept_hits(), hits) << "the file written meanwhile was answered from a kept verdict";
}

// A write through a shared mapping whose writer keeps its descriptor raises
// no event and no close. A file a writer let through holds is looked at while
// it holds it; a file whose opens the kernel lets be (the writer's open not
// seen at all) is looked at too, held again once changed, and the change is
// told with the process that has it mapped.
TEST_F(FanotifyTest, AWriteThroughASharedMappingIsToldWhileItsWriterHoldsTheFile) {
  ASSERT_NO_FATAL_FAILURE(protect());
  auto& backend = *host_->fanotify();
  const std::string path = file(), cat = "cat " + file() + " >/dev/null";
  for (const bool let_be : {false, true}) {
    SCOPED_TRACE(let_be ? "a file let be" : "a writer let through");
    if (let_be) {
      ASSERT_EQ(client1_->ask('o'), 'K');
      ASSERT_TRUE(vorn::testing::eventually([&] { return shell(cat) == 0 && backend.quiet_count() == 1; },
                                            std::chrono::seconds(10)))
          << "the file's opens are still held";
      // While no process holds it open to write, its read lease stands and
      // nothing looks at it.
      EXPECT_EQ(backend.leased_count(), 1u);
      EXPECT_EQ(backend.looked_count(), 0u);
    } else {
      ASSERT_EQ(client1_->ask('a'), 'K');
    }
    int go[2], back[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(back), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only plain calls after the fork.
      const int fd = ::open(path.c_str(), O_RDWR);
      void* map = fd >= 0 ? ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
      char c = map == MAP_FAILED ? 'E' : 'm';
      (void)!::write(back[1], &c, 1);
      if (map == MAP_FAILED || ::read(go[0], &c, 1) != 1) ::_exit(1);
      static_cast<char*>(map)[0] = let_be ? 'Y' : 'X';
      c = 'w';
      (void)!::write(back[1], &c, 1);
      ::pause();
      ::_exit(0);
    }
    auto next = [&] {
      pollfd p{back[0], POLLIN, 0};
      char c = 0;
      if (::poll(&p, 1, 10000) == 1) (void)!::read(back[0], &c, 1);
      return c;
    };
    const char mapped = next();
    if (let_be && mapped == 'm') {
      // Its lease stood until the writer's open broke it: looked at since.
      EXPECT_TRUE(vorn::testing::eventually([&] { return backend.looked_count() == 1; }))
          << "the file is not looked at while a writer holds it";
    }
    if (mapped == 'm') {
      // From here on, the client writes down what it is told.
      std::filesystem::remove(mnt_ / "open" / "notices");
      EXPECT_EQ(client1_->ask('l'), 'K');
      (void)!::write(go[1], "g", 1);
      EXPECT_EQ(next(), 'w');
      const auto written = std::chrono::steady_clock::now();
      EXPECT_TRUE(vorn::testing::eventually([&] { return told(file()); }, std::chrono::seconds(5)))
          << "a write through a mapping was not told while its writer held the file";
      std::cout << (let_be ? "a file let be" : "a writer let through") << ": told "
                << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         written)
                       .count()
                << " ms after the write through the mapping" << std::endl;
      EXPECT_FALSE(opens_ignored(file())) << "the file written is still let be";
    }
    vorn::testing::signal_process(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    for (int fd : {go[0], go[1], back[0], back[1]}) ::close(fd);
    ASSERT_EQ(mapped, 'm') << "the writer could not map the file";
  }
  EXPECT_EQ(vorn::testing::read_file(file()), "Yrig\n");
}

// A process of the test's own that opened the file for writing and mapped
// it shared before the protection (as a descriptor won in a race would be):
// on 'w' it writes through the mapping and keeps it, on 'u' writes and
// unmaps it, keeping the descriptor; each answered with 'd'. Plain calls
// only after the fork.
class MappedWriter {
 public:
  explicit MappedWriter(const std::string& file) {
    if (::pipe(go_) != 0 || ::pipe(back_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(file.c_str(), O_RDWR);
      char* map = static_cast<char*>(fd >= 0 ? ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                                             : MAP_FAILED);
      char c = map == MAP_FAILED ? 'E' : 'm';
      (void)!::write(back_[1], &c, 1);
      for (char how = 0; map != MAP_FAILED && how != 'u' && ::read(go_[0], &how, 1) == 1;) {
        map[0] = map[0] == 'W' ? 'V' : 'W';
        // Written back: the next write through the mapping faults, and so
        // moves the file's times, as a first one does.
        ::msync(map, 4, MS_SYNC);
        if (how == 'u') ::munmap(map, 4);
        c = 'd';
        (void)!::write(back_[1], &c, 1);
      }
      ::pause();
      ::_exit(0);
    }
  }
  ~MappedWriter() {
    if (pid_ > 0) {
      vorn::testing::signal_process(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {go_[0], go_[1], back_[0], back_[1]}) ::close(fd);
  }
  // 'm' once mapped, 'd' once written; 0 when nothing came within 10 s.
  char next() {
    pollfd p{back_[0], POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 10000) == 1) (void)!::read(back_[0], &c, 1);
    return c;
  }
  char write(char how) {
    (void)!::write(go_[1], &how, 1);
    return next();
  }

 private:
  pid_t pid_ = -1;
  int go_[2] = {-1, -1}, back_[2] = {-1, -1};
};

// A file whose reads host A lets be kept and whose writes it refuses (as an
// RW-Switch page's) is swept too: a writer that holds a descriptor from
// before (or won one in a race) and writes through a shared mapping is told
// while it maps the file, and still told, a pass later, once it has
// unmapped it and holds only the descriptor.
TEST_F(FanotifyTest, AWriteThroughAMappingOfAFileWhoseWritesAreRefusedIsTold) {
  MappedWriter writer(file());
  ASSERT_EQ(writer.next(), 'm') << "the writer could not map the file";
  protect();
  auto& backend = *host_->fanotify();
  const std::string cat = "cat " + file() + " >/dev/null";
  ASSERT_EQ(client1_->ask('k'), 'K');
  ASSERT_TRUE(vorn::testing::eventually([&] { return shell(cat) == 0 && backend.swept_count() == 1; },
                                        std::chrono::seconds(10)))
      << "the file whose reads are kept is not swept";
  EXPECT_NE(shell("echo x >> " + file()), 0) << "a write-intent open went through";
  for (const char how : {'w', 'u'}) {
    SCOPED_TRACE(how == 'w' ? "mapped" : "unmapped, its descriptor held");
    std::filesystem::remove(mnt_ / "open" / "notices");
    ASSERT_EQ(client1_->ask('l'), 'K');
    ASSERT_EQ(writer.write(how), 'd');
    const auto written = std::chrono::steady_clock::now();
    EXPECT_TRUE(vorn::testing::eventually([&] { return told(file()); }, std::chrono::seconds(5)))
        << "a write through a mapping of the file was not told";
    std::cout << (how == 'w' ? "mapped" : "unmapped") << ": told "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       written)
                     .count()
              << " ms after the write" << std::endl;
  }
}

// What came of openat2 races in a child of the test's, as user uid: each
// asks for reading and writing while another thread changes the flags in
// memory to read-only some microseconds later (before or after the kernel
// has copied them).
struct RaceOutcome {
  int writable = 0, read_only = 0, refused = 0;
};
RaceOutcome openat2_races(int dir_fd, const char* name, uid_t uid, int races) {
  int back[2];
  if (::pipe(back) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    RaceOutcome o;
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
    for (int i = 0; i < races; ++i) {
      open_how how{};
      how.flags = O_RDWR;
      std::atomic<bool> go{false};
      const auto delay = std::chrono::nanoseconds(500 + (i * 977) % 20000);
      std::thread flip([&] {
        while (!go) {
        }
        const auto until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until) {
        }
        reinterpret_cast<volatile std::uint64_t&>(how.flags) = O_RDONLY;
      });
      go = true;
      const int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, name, &how, sizeof how));
      flip.join();
      if (fd < 0) {
        ++o.refused;
      } else {
        ++((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY ? o.read_only : o.writable);
        ::close(fd);
      }
    }
    (void)!::write(back[1], &o, sizeof o);
    ::_exit(0);
  }
  ::close(back[1]);
  RaceOutcome o{-1, -1, -1};
  pollfd p{back[0], POLLIN, 0};
  if (::poll(&p, 1, 120000) == 1 && ::read(back[0], &o, sizeof o) != sizeof o) o = {-1, -1, -1};
  vorn::testing::signal_process(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(back[0]);
  return o;
}

// The flags of an openat2 lie in the caller's memory: one changed to
// read-only after the kernel copied them must not pass as a read. Races
// against a write-refused file, as root and as the file's owner: none gets a
// descriptor that can write, and the file is as it was.
TEST_F(FanotifyTest, AnOpenat2WhoseFlagsChangeAfterTheCopyNeverGetsAWritableDescriptor) {
  constexpr uid_t kNobody = 65534;
  constexpr int kRaces = 200;
  ASSERT_EQ(::chown(file().c_str(), kNobody, kNobody), 0);
  protect();
  // Opened beneath the protected directory: the test's own directories
  // above it are closed to nobody.
  const int dir_fd = ::open((mnt_ / "protected").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (const uid_t uid : {uid_t{0}, kNobody}) {
    SCOPED_TRACE(uid == 0 ? "as root" : "as the file's owner");
    const RaceOutcome o = openat2_races(dir_fd, "file", uid, kRaces);
    ASSERT_GE(o.refused, 0) << "the racing child said nothing within 120 s";
    std::cout << (uid == 0 ? "as root" : "as the file's owner") << ": " << kRaces << " races, " << o.writable
              << " writable, " << o.read_only << " read-only, " << o.refused << " refused" << std::endl;
    EXPECT_EQ(o.writable, 0) << "an openat2 changed after the copy got a writable descriptor";
    EXPECT_GT(o.refused, 0) << "no race asked for writing as the kernel saw it";
  }
  ::close(dir_fd);
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");
}

// As host A puts a file back: a new file renamed into place. The one it
// replaces is kept (linked into open/), so that the new one never reuses its
// inode.
void put_back_file(const std::filesystem::path& file, const std::filesystem::path& open_dir, int& count) {
  const std::string next = file.string() + ".new";
  ASSERT_EQ(::link(file.c_str(), (open_dir / ("replaced" + std::to_string(count++))).c_str()), 0);
  std::ofstream(next) << "orig\n";
  ASSERT_EQ(::rename(next.c_str(), file.c_str()), 0);
}

// A file host A has just put back and lets every open pass of is let be by
// the kernel from its first open on, well before it would be kept from a
// read; a write through a write-intent open (let through, as every open of
// it is) holds it again and is told at once.
TEST_F(FanotifyTest, AFilePutBackIsLetBeFromItsFirstOpen) {
  ASSERT_NO_FATAL_FAILURE(protect());
  auto& backend = *host_->fanotify();
  const std::string cat = "cat " + file() + " >/dev/null";
  ASSERT_EQ(client1_->ask('o'), 'K');
  int put = 0;
  ASSERT_NO_FATAL_FAILURE(put_back_file(file(), mnt_ / "open", put));
  ASSERT_EQ(client1_->ask('v'), 'K');
  ASSERT_EQ(backend.kept_count(), 1u) << "a file put back was not kept";
  auto decided = backend.decided();
  ASSERT_EQ(shell(cat), 0);
  EXPECT_EQ(backend.decided(), decided + 1);
  EXPECT_TRUE(opens_ignored(file())) << "the file put back is still held";
  EXPECT_EQ(backend.quiet_count(), 1u);
  decided = backend.decided();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(shell(cat), 0);
  EXPECT_EQ(backend.decided(), decided) << "opens of the file put back were held";

  ASSERT_EQ(client1_->ask('l'), 'K');
  EXPECT_EQ(append_through(file()), 0);
  EXPECT_FALSE(opens_ignored(file())) << "a write left the file let be";
  EXPECT_TRUE(vorn::testing::eventually([&] { return told(file()); })) << "not told: " << notices();
  decided = backend.decided();
  EXPECT_EQ(shell(cat), 0);
  EXPECT_GT(backend.decided(), decided) << "the written file's opens were not held again";
}

// A file host A has just put back is kept at once on its word (it changed
// too recently to be kept from a read) as it stands then: a later change, a
// write-intent open since it was put back, or a writer open, leaves it asked.
// Its first open is asked once more (whether every open of it passes), the
// others are answered from it.
TEST_F(FanotifyTest, AFilePutBackIsKeptAtOnceAsItStands) {
  ASSERT_NO_FATAL_FAILURE(protect());
  auto& backend = *host_->fanotify();
  const std::string cat = "cat " + file() + " >/dev/null";
  // Reads are decided and never let be kept by the client itself.
  ASSERT_EQ(client1_->ask('j'), 'K');
  int put = 0;
  auto put_back = [&] { put_back_file(file(), mnt_ / "open", put); };

  put_back();
  ASSERT_EQ(client1_->ask('v'), 'K');
  ASSERT_EQ(backend.kept_count(), 1u) << "a file put back was not kept";
  auto hits = backend.kept_hits();
  ASSERT_EQ(shell(cat), 0);
  ASSERT_EQ(shell(cat), 0);
  EXPECT_EQ(backend.kept_hits(), hits + 1) << "its reads were asked more than once";
  EXPECT_FALSE(opens_ignored(file())) << "let be though host A does not let every open pass";

  // Changed afterwards (by the test, unseen): its size no longer matches.
  std::ofstream(file(), std::ios::app) << "x\n";
  hits = backend.kept_hits();
  ASSERT_EQ(shell(cat), 0);
  EXPECT_EQ(backend.kept_hits(), hits) << "a file changed after it was kept was answered from it";

  // A write-intent open between the putting back and the command, refused
  // or not, leaves it asked.
  ASSERT_EQ(client1_->ask('x'), 'K');  // what was kept before goes
  put_back();
  EXPECT_NE(shell("echo x >> " + file()), 0);
  ASSERT_EQ(client1_->ask('v'), 'K');
  EXPECT_EQ(backend.kept_count(), 0u) << "kept although a write-intent open came after it was put back";

  // A write-intent open afterwards drops it.
  ASSERT_EQ(client1_->ask('x'), 'K');  // what was kept before goes
  put_back();
  ASSERT_EQ(client1_->ask('v'), 'K');
  ASSERT_EQ(backend.kept_count(), 1u);
  EXPECT_NE(shell("echo x >> " + file()), 0);
  EXPECT_EQ(backend.kept_count(), 0u) << "a write-intent open left the file put back kept";

  // A writer let through and still open: not kept.
  ASSERT_EQ(client1_->ask('a'), 'K');
  ASSERT_EQ(client1_->ask('x'), 'K');  // what was kept before goes
  put_back();
  const auto hold = dir_ / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  FILE* writer =
      ::popen(("sh -c 'exec 3>>" + file() + " && echo open && cat " + hold.string() + "'").c_str(), "r");
  ASSERT_NE(writer, nullptr);
  pollfd p{::fileno(writer), POLLIN, 0};
  char line[16] = {};
  const bool opened =
      ::poll(&p, 1, 10000) == 1 && std::fgets(line, sizeof line, writer) && line == std::string("open\n");
  if (opened) {
    ASSERT_EQ(client1_->ask('v'), 'K');
    EXPECT_EQ(backend.kept_count(), 0u) << "kept while a writer had it open";
  }
  if (opened) std::ofstream(hold).flush();  // lets the writer end
  ::pclose(writer);
  ASSERT_TRUE(opened) << "the writer did not open the file within 10 s";
}

// A tree placed under a marked directory (as host A puts a wiped one back,
// its files written as soon as their directory is there, before its marks
// stand) is marked whole from its directories' events, without a walk of the
// rest of the tree.
TEST_F(FanotifyTest, NewDirectoriesAreMarkedFromTheirEvents) {
  ASSERT_NO_FATAL_FAILURE(protect());
  const std::uint64_t passes = host_->fanotify()->marking_passes();
  const auto fresh = mnt_ / "protected" / "fresh" / "deeper";
  ASSERT_EQ(shell("mkdir -p " + fresh.string()), 0);
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->marked() >= 4; }))
      << "the new directories were not marked";
  std::vector<std::string> placed;
  for (int i = 0; i < 3; ++i) {
    const auto dir = mnt_ / "protected" / "placed" / ("d" + std::to_string(i)) / "inner";
    std::filesystem::create_directories(dir);
    for (const auto& page : {dir / "a.html", dir / "b.html", dir.parent_path() / "index.html"}) {
      std::ofstream(page) << "page\n";
      placed.push_back(page.string());
    }
  }
  for (const std::string& page : placed)
    EXPECT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->marked_as(page); }))
        << page << " was not marked: " << log();
  EXPECT_EQ(host_->fanotify()->marking_passes(), passes) << "the whole tree was walked for its new directories";
  EXPECT_NE(shell("echo y > " + (fresh / "new").string()), 0);
  EXPECT_FALSE(std::filesystem::exists(fresh / "new") && std::filesystem::file_size(fresh / "new") > 0);
}

TEST_F(FanotifyTest, RenamesAndDeletionsReachClientTwoWhichPutsTheFileBack) {
  ASSERT_NO_FATAL_FAILURE(protect());
  connect(*client2_);
  // The notification marks came with the protected directory's marks.
  if (log().find("no whole-rename events") != std::string::npos)
    GTEST_SKIP() << "the kernel reports a rename as two events (before Linux 5.17)";
  ASSERT_EQ(shell("mv " + file() + " " + file() + ".moved"), 0);
  EXPECT_EQ(client2_->next(), 'N') << "no rename notice within 10 s: " << log();
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");
  EXPECT_FALSE(std::filesystem::exists(file() + ".moved"));
  ASSERT_EQ(shell("rm " + file()), 0);
  EXPECT_EQ(client2_->next(), 'N') << "no deletion notice within 10 s: " << log();
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");
  EXPECT_GE(host_->fanotify()->observed(), 2u);
}

class FanotifyQuickWalkTest : public FanotifyTest {
 protected:
  vorn::shield::FanotifyOptions backend_options() override {
    vorn::shield::FanotifyOptions o;
    o.rewalk_interval = std::chrono::milliseconds(50);
    return o;
  }
};

// The daemon's own budget of marks stands in for the kernel's per-user limit
// (which every fanotify user of the machine shares): the marks past it fail
// as the kernel's would.
class FanotifyMarkBudgetTest : public FanotifyTest {
 protected:
  vorn::shield::FanotifyOptions backend_options() override {
    vorn::shield::FanotifyOptions o;
    o.mark_budget = 120;
    o.rewalk_interval = std::chrono::milliseconds(200);
    o.marks_state_file = state_file().string();
    return o;
  }
  std::filesystem::path state_file() const { return dir_ / "log" / "marks.status"; }
};

TEST_F(FanotifyMarkBudgetTest, MarksPastTheLimitAreCountedToldAndTriedAgain) {
  // 100 pages need 200 marks of their own.
  const auto pages = mnt_ / "protected" / "sub";
  for (int i = 0; i < 100; ++i) std::ofstream(pages / ("p" + std::to_string(i))) << "x\n";
  ASSERT_NO_FATAL_FAILURE(protect());
  EXPECT_NE(log().find("Marks the protected trees need: "), std::string::npos) << log();
  ASSERT_TRUE(vorn::testing::eventually([&] {
    return log().find("Fanotify marks failed: ") != std::string::npos;
  })) << "the failed marks were not told: "
      << log();
  const auto shortfall = host_->fanotify()->marks_shortfall();
  ASSERT_GT(shortfall.files, 0u);
  EXPECT_EQ(shortfall.error, ENOSPC);
  // Told with the count and why, once however often they are tried again.
  const std::string told =
      "Fanotify marks failed: " + std::to_string(shortfall.files) +
      " protected file(s) and 0 directory(ies) have no fanotify mark (No space left on device";
  EXPECT_NE(log().find(told), std::string::npos) << log();
  // What status reads says so by the time the log does.
  EXPECT_NE(vorn::testing::read_file(state_file())
                .find("\nunmarked\t0\t" + std::to_string(shortfall.files) + "\t" +
                      std::to_string(shortfall.files) + " protected file"),
            std::string::npos)
      << vorn::testing::read_file(state_file());
  // Once the marks fit, the pages left are marked without a restart.
  for (int i = 0; i < 90; ++i) std::filesystem::remove(pages / ("p" + std::to_string(i)));
  ASSERT_TRUE(vorn::testing::eventually([&] {
    return log().find("Every protected directory and file is marked now") != std::string::npos;
  })) << "the marks were not tried again: "
      << log();
  EXPECT_EQ(host_->fanotify()->marks_shortfall().files, 0u);
  EXPECT_TRUE(host_->fanotify()->marked_as((pages / "p99").string()));
  EXPECT_NE(vorn::testing::read_file(state_file()).find("\nunmarked\t0\t0\t\n"), std::string::npos)
      << vorn::testing::read_file(state_file());
  // The rule whose marks now stand is named, for host A to say it is in place.
  EXPECT_NE(vorn::testing::read_file(state_file()).find("\nmarked\t" + (mnt_ / "protected").string() + "\n"),
            std::string::npos)
      << vorn::testing::read_file(state_file());
  const std::string all = log();
  EXPECT_EQ(all.find("Fanotify marks failed: "), all.rfind("Fanotify marks failed: ")) << all;
}

// The budget again stands in for the marks left to this daemon under the
// kernel's limit (a file here, in its place under /proc/sys): where the
// installation's own sysctl file is there, a limit that falls short is
// raised, in the file as well, and every page is marked; where it is not, the
// limit is left alone and the shortfall told.
struct MarksLimitCase {
  const char* name;
  bool sysctl_file;       // the install left its sysctl file
  long long limit;        // the kernel's limit (before any raise)
};

class FanotifyMarksLimitTest : public FanotifyTest, public ::testing::WithParamInterface<MarksLimitCase> {
 protected:
  vorn::shield::FanotifyOptions backend_options() override {
    std::ofstream(limit_file()) << GetParam().limit << "\n";
    if (GetParam().sysctl_file)
      std::ofstream(sysctl_file()) << "# the install's comment\nfs.fanotify.max_user_marks = " << GetParam().limit
                                   << "\n";
    vorn::shield::FanotifyOptions o;
    o.mark_budget = 120;
    o.marks_limit_file = limit_file().string();
    o.marks_sysctl_file = sysctl_file().string();
    return o;
  }
  std::filesystem::path limit_file() const { return dir_ / "max_user_marks"; }
  std::filesystem::path sysctl_file() const { return dir_ / "60-vorn-marks.conf"; }
};

TEST_P(FanotifyMarksLimitTest, ALimitShortOfTheTreesIsRaisedWhereTheInstallationMay) {
  const MarksLimitCase c = GetParam();
  // 100 pages need 200 marks of their own: 80 more than the budget.
  const auto pages = mnt_ / "protected" / "sub";
  for (int i = 0; i < 100; ++i) std::ofstream(pages / ("p" + std::to_string(i))) << "x\n";
  ASSERT_NO_FATAL_FAILURE(protect());
  auto all_marked = [&] {
    for (int i = 0; i < 100; ++i)
      if (!host_->fanotify()->marked_as((pages / ("p" + std::to_string(i))).string())) return false;
    return true;
  };
  ASSERT_TRUE(vorn::testing::eventually(
      [&] { return all_marked() || log().find("Fanotify marks failed: ") != std::string::npos; }))
      << log();
  const long long limit = std::stoll(vorn::testing::read_file(limit_file()));
  if (!c.sysctl_file) {
    EXPECT_EQ(limit, c.limit) << log();
    EXPECT_EQ(log().find("Raised fs.fanotify.max_user_marks"), std::string::npos) << log();
    EXPECT_GT(host_->fanotify()->marks_shortfall().files, 0u);
    return;
  }
  EXPECT_EQ(host_->fanotify()->marks_shortfall().files, 0u);
  EXPECT_GT(limit, c.limit);
  // The file says the limit now in force, the install's comment kept.
  EXPECT_EQ(vorn::testing::read_file(sysctl_file()),
            "# the install's comment\nfs.fanotify.max_user_marks = " + std::to_string(limit) + "\n");
  const std::string raised = "Raised fs.fanotify.max_user_marks from " + std::to_string(c.limit) + " to " +
                             std::to_string(limit) + " for the protected trees (kept in " +
                             sysctl_file().string() + ").";
  EXPECT_NE(log().find(raised), std::string::npos) << log();
  // Raised before marking, or at once for what failed: no failure to tell.
  EXPECT_EQ(log().find("Fanotify marks failed: "), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Cases, FanotifyMarksLimitTest,
                         ::testing::Values(
                             // The trees alone need more than the kernel allows.
                             MarksLimitCase{"NeedPastTheLimit", true, 120},
                             // The limit is ample, but other fanotify users hold most of it.
                             MarksLimitCase{"OthersHoldTheLimit", true, 100000},
                             MarksLimitCase{"NoSysctlFileOfItsOwn", false, 120}),
                         [](const auto& info) { return std::string(info.param.name); });

// An rm -rf outruns the notices: they wait in the queue behind the client's
// answers while the directory goes and the marks are renewed without it.
TEST_F(FanotifyQuickWalkTest, RemovalsQueuedWhileTheirDirectoryWentStillCarryTheirNames) {
  const auto sub = mnt_ / "protected" / "sub";
  for (const char* name : {"a", "b"}) std::ofstream(sub / name) << "x\n";
  ASSERT_NO_FATAL_FAILURE(hold_a_removal());
  ASSERT_EQ(shell("rm -r " + sub.string()), 0);
  ASSERT_TRUE(vorn::testing::eventually([&] { return host_->fanotify()->marked() == 1; }))
      << "the marks were not renewed without the removed directory";
  ASSERT_EQ(client2_->ask('r'), 'K');
  EXPECT_TRUE(vorn::testing::eventually([&] { return told(sub / "a") && told(sub / "b"); }))
      << "told: " << notices();
}

// A wiped tree is told file by file: removals of files overlap (one held
// unanswered holds back no other), while a directory's removal waits for
// every report before it, so it never reaches the client before its files.
TEST_F(FanotifyTest, RemovalsOfFilesOverlapAndADirectoryWaitsForThem) {
  const auto top = mnt_ / "protected", sub = top / "sub";
  for (const char* name : {"x", "y"}) std::ofstream(top / name) << "x\n";
  for (const char* name : {"a", "b"}) std::ofstream(sub / name) << "x\n";
  ASSERT_NO_FATAL_FAILURE(hold_a_removal());
  ASSERT_EQ(shell("rm " + (top / "x").string() + " " + (top / "y").string()), 0);
  EXPECT_TRUE(vorn::testing::eventually([&] { return told(top / "x") && told(top / "y"); }))
      << "removals waited behind one unanswered; told: " << notices();
  ASSERT_EQ(shell("rm -r " + sub.string()), 0);
  ASSERT_TRUE(vorn::testing::eventually([&] { return told(sub / "a") && told(sub / "b"); }))
      << "told: " << notices();
  EXPECT_FALSE(told(sub)) << "a directory's removal was told while a report before it was unanswered";
  ASSERT_EQ(client2_->ask('r'), 'K');
  ASSERT_TRUE(vorn::testing::eventually([&] { return told(sub); })) << "told: " << notices();
  const std::string all = notices();
  EXPECT_LT(all.find((sub / "b").string() + "\n"), all.find(sub.string() + "\n"));
  EXPECT_LT(all.find((sub / "a").string() + "\n"), all.find(sub.string() + "\n"));
}

TEST_F(FanotifyTest, LostLinkFollowsTheNoClientVerdict) {
  ASSERT_NO_FATAL_FAILURE(protect());
  client1_->ask('q');
  ASSERT_TRUE(vorn::testing::eventually([&] { return !host_->driver().core().client_present(1); }))
      << "the client did not go";
  // The rules stay; without a client the default verdict lets writes through.
  EXPECT_EQ(shell("echo x >> " + file()), 0);
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\nx\n");
}

// Threads caught between queuing their event and going to sleep for the
// answer: the kernel shows them "running" at first. A switch to deny holds for
// every write that starts after it all the same.
class FanotifyRunningCallerTest : public FanotifyTest {
 protected:
  vorn::shield::FanotifyOptions backend_options() override {
    vorn::shield::FanotifyOptions o;
    auto seen = std::make_shared<std::map<int, int>>();
    o.syscall_text = [seen](int tid) -> std::optional<std::string> {
      if ((*seen)[tid]++ % 4 < 3) return std::string("running\n");
      std::string text = vorn::testing::read_file("/proc/" + std::to_string(tid) + "/syscall");
      if (text.empty()) return std::nullopt;
      return text;
    };
    return o;
  }
};

TEST_F(FanotifyRunningCallerTest, ASwitchToDenyHoldsForTheNextWrite) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_EQ(client1_->ask('a'), 'K');
  OpenDescriptor holder(file());
  ASSERT_EQ(holder.opened(), 0) << "the open was allowed while the client allowed writes";
  ASSERT_EQ(client1_->ask('d'), 'K');
  EXPECT_NE(shell("echo x >> " + file()), 0) << "a write-type open went through after the switch";
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");
}

// A caller whose call cannot be read holds no one else up: the reader hands
// it to a decision thread, which reads it again until its time runs out and
// then decides it as a possible write (refused here); every other open is
// answered meanwhile.
class FanotifyUnreadableCallerTest : public FanotifyTest {
 protected:
  // A copy of cat named stuckcaller reading the protected file (the call
  // the fixture never lets be read); rc stays -2 until it ends.
  struct StuckCaller {
    explicit StuckCaller(FanotifyUnreadableCallerTest& test) {
      const std::string stuck = (test.mnt_ / "open" / "stuckcaller").string();
      std::filesystem::copy_file("/bin/cat", stuck);
      thread =
          std::thread([&test, this, stuck] { rc = test.shell(stuck + " " + test.file() + " >/dev/null"); });
    }
    ~StuckCaller() { thread.join(); }
    std::atomic<int> rc{-2};
    std::thread thread;
  };

  vorn::shield::FanotifyOptions backend_options() override {
    vorn::shield::FanotifyOptions o;
    o.call_read_limit = 5s;
    o.syscall_text = [](int tid) -> std::optional<std::string> {
      if (vorn::testing::read_file("/proc/" + std::to_string(tid) + "/comm") == "stuckcaller\n")
        return std::string("running\n");
      std::string text = vorn::testing::read_file("/proc/" + std::to_string(tid) + "/syscall");
      if (text.empty()) return std::nullopt;
      return text;
    };
    return o;
  }
};

TEST_F(FanotifyUnreadableCallerTest, AnotherCallerIsAnsweredMeanwhileAndTheUnreadOneIsAPossibleWrite) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_EQ(client1_->ask('d'), 'K');
  StuckCaller caller(*this);
  const std::atomic<int>& stuck_rc = caller.rc;
  ASSERT_TRUE(vorn::testing::eventually([&] {
    return log().find("stuckcaller") != std::string::npos || run("pgrep -x stuckcaller") == 0;
  })) << "the caller never started";
  std::string out;
  EXPECT_EQ(shell("cat " + file(), &out), 0);
  EXPECT_EQ(out, "orig\n");
  EXPECT_EQ(stuck_rc.load(), -2) << "the unread caller was answered before its time ran out";
  ASSERT_TRUE(vorn::testing::eventually([&] { return stuck_rc.load() != -2; }, 30s));
  EXPECT_NE(stuck_rc.load(), 0) << "an open whose intent was never read was let through as a read";
}

// One decision thread, held by a caller whose call cannot be read: an open
// host A must decide is still asked and answered meanwhile, by the reader
// and the port's reader, not by a decision thread.
class FanotifyOneDecisionThreadTest : public FanotifyUnreadableCallerTest {
 protected:
  vorn::shield::FanotifyOptions backend_options() override {
    vorn::shield::FanotifyOptions o = FanotifyUnreadableCallerTest::backend_options();
    o.workers = 1;
    return o;
  }
};

TEST_F(FanotifyOneDecisionThreadTest, AnOpenHostADecidesIsAnsweredWhileTheDecisionThreadWaits) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_EQ(client1_->ask('d'), 'K');
  StuckCaller caller(*this);
  const std::atomic<int>& stuck_rc = caller.rc;
  ASSERT_TRUE(vorn::testing::eventually([&] { return run("pgrep -x stuckcaller") == 0; }))
      << "the caller never started";
  // Asked of host A, which refuses it.
  EXPECT_NE(shell("echo x >> " + file()), 0);
  EXPECT_EQ(stuck_rc.load(), -2)
      << "the write-intent open was answered only after the decision thread was free";
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\n");
  ASSERT_TRUE(vorn::testing::eventually([&] { return stuck_rc.load() != -2; }, 30s));
}

// Host A stops answering: the web account's reads get the stuck-verdict
// action within their short time, even while an open of another account
// waits the whole reply time-out (the watchdog, asleep until that one would be
// late, is woken for the read due sooner).
TEST_F(FanotifyTest, AWebReadIsAnsweredInItsTimeBesideAnOpenHeldLonger) {
  if (run("setpriv --version") != 0) GTEST_SKIP() << "setpriv is needed to read as another account";
  ASSERT_NO_FATAL_FAILURE(protect());
  // The other account reaches the file.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
  ASSERT_EQ(client1_->ask('h'), 'K');
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    shell("echo x >> " + file());
    writer_done = true;
  });
  struct Joined {
    std::thread& t;
    std::unique_ptr<Client>& client;
    ~Joined() {
      client.reset();  // the held write is let go with the link
      t.join();
    }
  } joined{writer, client1_};
  ASSERT_EQ(client1_->next(), 'e') << "the other account's write never reached client 1";
  for (int i = 0; i < 3; ++i) {
    std::string out;
    EXPECT_EQ(run("setpriv --reuid=65534 --regid=65534 --clear-groups cat " + file(), &out), 0) << out;
    EXPECT_EQ(out, "orig\n");
    EXPECT_FALSE(writer_done) << "read " << i << " was answered only after the other account's write";
  }
  EXPECT_NE(log().find("Reads by the web server's account with no verdict within 160 ms"), std::string::npos)
      << log();
}

// A new file moved out of the protected tree while its open waits for a
// decision, as the product moves it into its evidence directory on its create
// notice: the open was of a protected file and stays refused.
class FanotifyMovedAwayTest : public FanotifyTest {
 protected:
  vorn::shield::FanotifyOptions backend_options() override {
    vorn::shield::FanotifyOptions o;
    o.syscall_text = [this](int tid) -> std::optional<std::string> {
      const std::string fresh = (mnt_ / "protected" / "new").string();
      if (::access(fresh.c_str(), F_OK) == 0) ::rename(fresh.c_str(), moved().c_str());
      std::string text = vorn::testing::read_file("/proc/" + std::to_string(tid) + "/syscall");
      if (text.empty()) return std::nullopt;
      return text;
    };
    return o;
  }
  std::string moved() const { return (mnt_ / "open" / "evidence-new").string(); }
};

TEST_F(FanotifyMovedAwayTest, ANewFileMovedOutBeforeItsDecisionIsStillRefused) {
  ASSERT_NO_FATAL_FAILURE(protect());
  std::string out;
  EXPECT_NE(shell("echo y > " + (mnt_ / "protected" / "new").string(), &out), 0)
      << "a new file's write-type open went through once the file was moved out";
  EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
  EXPECT_EQ(vorn::testing::read_file(moved()), "");
  // What lies outside the protected tree from the start is not refused.
  EXPECT_EQ(shell("echo x >> " + (mnt_ / "open" / "file").string()), 0);
}

// Each failure setting against its default, on the situation it names.
class FanotifyFailClosedTest : public FanotifyTest {
 protected:
  vorn::shield::FanotifyOptions backend_options() override {
    vorn::shield::FanotifyOptions o;
    o.failure.stuck_verdict = FailAction::closed;
    o.failure.lost_link = FailAction::closed;
    return o;
  }
};

TEST_F(FanotifyFailClosedTest, StuckVerdictAndLostLinkRefuseWhenSetClosed) {
  EXPECT_NE(log().find("--on-stuck-verdict=closed"), std::string::npos) << log();
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_EQ(client1_->ask('a'), 'K');
  EXPECT_EQ(shell("echo a >> " + file()), 0);
  // The client stops answering: after the reply time-out the write is refused.
  ASSERT_EQ(client1_->ask('s'), 'K');
  EXPECT_NE(shell("echo b >> " + file()), 0);
  client1_->ask('q');
  ASSERT_TRUE(vorn::testing::eventually([&] { return !host_->driver().core().client_present(1); }))
      << "the client did not go";
  EXPECT_NE(shell("echo c >> " + file()), 0);
  EXPECT_EQ(shell("cat " + file()), 0);
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\na\n");
}

// --on-stuck-verdict=open: a decision stuck past the reply time-out lets the
// write through even where the no-client verdict would refuse it.
class FanotifyStuckOpenTest : public FanotifyTest {
 protected:
  vorn::shield::FanotifyOptions backend_options() override {
    vorn::shield::FanotifyOptions o;
    o.failure.stuck_verdict = FailAction::open;
    return o;
  }
};

TEST_F(FanotifyStuckOpenTest, AStuckDecisionFollowsTheSettingNotTheNoClientVerdict) {
  EXPECT_NE(log().find("--on-stuck-verdict=open"), std::string::npos) << log();
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_EQ(client1_->ask('n'), 'K');
  ASSERT_EQ(client1_->ask('s'), 'K');
  EXPECT_EQ(shell("echo b >> " + file()), 0);
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\nb\n");
}

TEST_F(FanotifyTest, StuckVerdictFollowsTheNoClientVerdictByDefault) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_EQ(client1_->ask('s'), 'K');
  EXPECT_EQ(shell("echo b >> " + file()), 0);
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\nb\n");
}

class FanotifyFullQueueTest : public FanotifyTest {
 protected:
  vorn::shield::FanotifyOptions backend_options() override {
    vorn::shield::FanotifyOptions o;
    o.queue_limit = 0;  // every operation that needs a decision finds the queue full
    o.failure.full_queue = FailAction::closed;
    return o;
  }
};

TEST_F(FanotifyFullQueueTest, FullQueueRefusesWhenSetClosedReadsAndOwnWritesStillPass) {
  ASSERT_NO_FATAL_FAILURE(protect());
  ASSERT_EQ(client1_->ask('a'), 'K');  // the client would allow
  EXPECT_NE(shell("echo x >> " + file()), 0);
  std::string out;
  EXPECT_EQ(shell("cat " + file(), &out), 0);
  EXPECT_EQ(out, "orig\n");
  // The product's own writes never wait for a decision thread.
  EXPECT_EQ(client1_->ask('w'), 'W');
  EXPECT_EQ(vorn::testing::read_file(file()), "orig\nrestored\n");
}

// Where leases are taken, no more files are let be than leases can be had:
// one let be past them would be looked at all the time, while a file whose
// opens stay held costs nothing at rest (its kept verdict answers them).
TEST(KeptVerdicts, NoMoreFilesAreLetBeThanLeasesCanBeHad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for fanotify";
  const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (group < 0) GTEST_SKIP() << "fanotify refused here: " << std::strerror(errno);
  TempDir dir;
  vorn::shield::CKeptVerdicts kept(16);
  kept.quiet_through(group);
  // A lease's break would signal this thread: none breaks here, and SIGURG is ignored unless caught.
  kept.lease_breaks_to(SIGURG, static_cast<int>(::gettid()), 1);
  std::vector<int> fds;
  std::vector<vorn::shield::Inode> inodes;
  std::vector<vorn::shield::Identity> ids;
  for (const char* name : {"a.html", "b.html"}) {
    const std::string path = (dir / name).string();
    std::ofstream(path) << "page\n";
    fds.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fds.back(), &st), 0);
    inodes.push_back(vorn::shield::inode_of(st));
    ids.push_back(vorn::shield::identity_of(st));
    // Every open passes, asked well after its last change.
    kept.keep(inodes.back(), ids.back(), kept.generation(), vorn::shield::realtime_ns() + 10'000'000'000LL,
              true, fds.back(), path);
  }
  if (kept.leased() == 0) GTEST_SKIP() << "no read lease on this file system";
  EXPECT_EQ(kept.quiet(), 1u) << "a file was let be past the leases";
  EXPECT_EQ(kept.unleased(), 0u) << "a file let be is looked at all the time";
  EXPECT_TRUE(kept.allows_at_once(inodes[1], ids[1])) << "the file left held lost its kept verdict";
  kept.end_leases();
  for (int fd : fds) ::close(fd);
  ::close(group);
}

// Answers written together: the kernel stops at one it refuses (an event no
// longer held), and those after it must still reach their openers.
TEST(AnswerBatch, AnAnswerTheKernelRefusesLeavesNoOpenerWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for fanotify";
  const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (group < 0) GTEST_SKIP() << "fanotify refused here: " << std::strerror(errno);
  TempDir dir;
  const std::string page = (dir / "page.html").string();
  std::ofstream(page) << "page\n";
  ASSERT_EQ(fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, page.c_str()), 0) << std::strerror(errno);
  // Each opener exits with its open's errno (0: opened).
  constexpr int kOpeners = 3;
  pid_t openers[kOpeners];
  for (pid_t& pid : openers) {
    pid = ::fork();
    if (pid == 0) {
      // The group's close lets a waiting open through: the parent's alone holds it.
      ::close(group);
      ::_exit(::open(page.c_str(), O_RDONLY) >= 0 ? 0 : errno);
    }
    ASSERT_GT(pid, 0);
  }
  std::map<pid_t, int> event_of;
  const auto until = std::chrono::steady_clock::now() + 30s;
  alignas(fanotify_event_metadata) char buf[4096];
  while (event_of.size() < kOpeners && std::chrono::steady_clock::now() < until) {
    pollfd p{group, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    ssize_t n = ::read(group, buf, sizeof buf);
    for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
         md = FAN_EVENT_NEXT(md, n))
      event_of[md->pid] = md->fd;
  }
  if (event_of.size() < kOpeners) {
    ::close(group);
    for (pid_t pid : openers) ::waitpid(pid, nullptr, 0);
    FAIL() << "the openers' events did not come";
  }
  // A number no held event has: refused by the kernel, first and between the others.
  constexpr int kNoEvent = 1 << 20;
  const struct {
    int fd;
    std::uint32_t response;
  } answers[] = {{kNoEvent, FAN_ALLOW},
                 {event_of[openers[0]], FAN_ALLOW},
                 {kNoEvent, FAN_DENY},
                 {event_of[openers[1]], FAN_DENY},
                 {event_of[openers[2]], FAN_ALLOW}};
  {
    vorn::shield::CAnswerBatch batch(group);
    for (const auto& a : answers) batch.add(a.fd, a.response);
    batch.flush();
    EXPECT_EQ(batch.size(), 0u);
  }
  const int expected[kOpeners] = {0, EPERM, 0};
  std::map<pid_t, int> status;
  const bool all = vorn::testing::eventually(
      [&] {
        for (pid_t pid : openers) {
          int st = 0;
          if (!status.count(pid) && ::waitpid(pid, &st, WNOHANG) == pid) status[pid] = st;
        }
        return status.size() == kOpeners;
      },
      30s);
  // Those left waiting are let through by the group's close.
  ::close(group);
  for (auto& [fd_pid, fd] : event_of) ::close(fd);
  for (pid_t pid : openers)
    if (!status.count(pid)) ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(all) << "an opener was left waiting after a refused answer";
  for (int i = 0; i < kOpeners; ++i) {
    ASSERT_TRUE(WIFEXITED(status[openers[i]]));
    EXPECT_EQ(WEXITSTATUS(status[openers[i]]), expected[i]) << "opener " << i;
  }
}

// A directory removed while the walk runs (rm -rf of a site, its pages
// being put back meanwhile) once ended the walk: every directory not yet
// reached lost its marks until the next walk, and changes there went unseen.
TEST(DirectoryWalk, GoesOnPastDirectoriesRemovedMeanwhile) {
  TempDir tmp;
  const std::string root = tmp.path().string();
  auto dir = [&](int i) { return root + "/d" + std::to_string(i); };
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 300; ++i) std::filesystem::create_directories(dir(i) + "/child");
    std::thread remover([&] {
      for (int i = 0; i < 300; i += 2) std::filesystem::remove_all(dir(i));
    });
    const std::vector<std::string> found = vorn::shield::directories_under(root);
    remover.join();
    const std::set<std::string> got(found.begin(), found.end());
    for (int i = 1; i < 300; i += 2) {
      ASSERT_TRUE(got.count(dir(i))) << "round " << round << ": " << dir(i) << " was left out of the walk";
      ASSERT_TRUE(got.count(dir(i) + "/child")) << "round " << round;
    }
  }
}

TEST(FailureOptions, ParsedAndRefused) {
  vorn::shield::FailureActions a;
  EXPECT_TRUE(vorn::shield::apply_failure_option(a, "--on-full-queue=closed"));
  EXPECT_TRUE(vorn::shield::apply_failure_option(a, "--on-lost-link=open"));
  EXPECT_TRUE(vorn::shield::apply_failure_option(a, "--on-stuck-verdict=no-client"));
  EXPECT_EQ(a.full_queue, FailAction::closed);
  EXPECT_EQ(a.lost_link, FailAction::open);
  EXPECT_EQ(a.stuck_verdict, FailAction::no_client_verdict);
  EXPECT_EQ(a.decision_error, FailAction::no_client_verdict);
  for (const char* bad : {"--on-full-queue", "--on-full-queue=shut", "--on-crash=open", "--install"})
    EXPECT_FALSE(vorn::shield::apply_failure_option(a, bad)) << bad;
}

}  // namespace

namespace {

// The process facts read from /proc on the decision path: a process that is
// gone gives nothing (and never an exception, which ended the notices of a
// whole batch when a short-lived mv exited while it was read).
TEST(ProcessFacts, LiveAndGoneProcesses) {
  EXPECT_EQ(vorn::shield::process_parent(::getpid()), ::getppid());
  EXPECT_NE(vorn::shield::process_command_line(::getpid()), u"");
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(vorn::shield::process_parent(child), 0);
  EXPECT_EQ(vorn::shield::process_command_line(child), u"");
  EXPECT_EQ(vorn::shield::process_image(child), u"");
}

// A command line longer than one read comes whole, the image as the link names it.
// Kept facts stay what /proc says while exits are told: a chain of parents
// through a process that ended (its children now have other parents) is
// read again, one that does not pass through it stays, and a read that
// began before a told exit is not kept.
TEST(ProcessFacts, AToldExitMakesTheChainsThroughItStale) {
  // One pipe tells the test the leaf's pid, another lets the leaf go: a leaf
  // reading the first could take a byte of the pid.
  int back[2], release[2];
  ASSERT_EQ(::pipe2(back, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  // The test's child, and its child, which outlives it.
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t leaf = ::fork();
    if (leaf == 0) {
      ::close(release[1]);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    (void)!::write(back[1], &leaf, sizeof leaf);
    ::pause();
    ::_exit(0);
  }
  ::close(back[1]);
  ::close(release[0]);
  pid_t leaf = -1;
  // Whatever fails below, neither child outlives the test: the leaf ends
  // when the release pipe's last writer closes.
  struct Children {
    pid_t middle;
    int release;
    ~Children() {
      // Still ours while it is not reaped.
      if (::waitpid(middle, nullptr, WNOHANG) == 0) {
        vorn::testing::signal_process(middle, SIGKILL);
        ::waitpid(middle, nullptr, 0);
      }
      ::close(release);
    }
  } children{middle, release[1]};
  ASSERT_EQ(::read(back[0], &leaf, sizeof leaf), static_cast<ssize_t>(sizeof leaf));
  ::close(back[0]);
  vorn::shield::CProcessFacts facts;
  facts.keep(true);
  const auto own = facts.ancestry(::getpid());
  auto chain = facts.ancestry(leaf);
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], leaf);
  EXPECT_EQ(chain[1], middle);
  EXPECT_EQ(chain[2], ::getpid());
  // Exits elsewhere leave it as it was.
  for (int i = 0; i < 10000; ++i) facts.ended(4000000 + i, 4000000 + i, 1);
  EXPECT_EQ(facts.ancestry(leaf), chain);

  vorn::testing::signal_process(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  // Before the exit is told, the kept chain still names the ended parent;
  // once told, the leaf's chain is read again: the middle one is gone from it.
  ASSERT_TRUE(vorn::testing::eventually([&] { return vorn::shield::process_parent(leaf) != middle; }));
  facts.ended(middle, middle, ::getpid());
  chain = facts.ancestry(leaf);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0], leaf);
  EXPECT_EQ(std::find(chain.begin(), chain.end(), middle), chain.end()) << "an ended parent is still named";
  EXPECT_EQ(facts.ancestry(::getpid()), own);
  // The ended process itself keeps its parent, as the connector named it.
  chain = facts.ancestry(middle);
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[1], ::getpid());
}

TEST(ProcessFacts, ALongCommandLineAndTheImage) {
  const std::string name(10000, 'n');
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", name.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::u16string expected = std::u16string(name.begin(), name.end()) + u" 30";
  EXPECT_TRUE(vorn::testing::eventually([&] {
    return vorn::shield::process_command_line(child) == expected;
  })) << "the command line read was "
      << vorn::shield::process_command_line(child).size() << " characters long";
  char target[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), target, sizeof target);
  ASSERT_GT(n, 0);
  const std::string image(target, static_cast<std::size_t>(n));
  EXPECT_EQ(vorn::shield::process_image(child), std::u16string(image.begin(), image.end()));
  vorn::testing::signal_process(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

namespace {

// A client that keeps the notices it is sent.
class NoticeTaker : public vorn::drv::CClientPort {
 public:
  NTSTATUS send_message(const Bytes& message, Bytes* reply, std::size_t, std::chrono::milliseconds) override {
    if (reply) return STATUS_TIMEOUT;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto batch = decode_notice_batch(message.data(), message.size()))
      for (const auto& e : batch->events)
        if (auto m = decode_event(e.data(), e.size())) events.push_back(*m);
    return STATUS_SUCCESS;
  }
  void close() override {}
  std::mutex mutex;
  std::vector<EventMessage> events;
};

// The kernel's process connector read for a connected process-report client.
class ProcessEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the kernel's process connector needs root";
    env_.clock = std::make_shared<CRealClock>();
    driver_ = std::make_unique<CFilterDriver>(env_);
    ConnectContext c;
    c.client_type = 2;
    const Bytes ctx = encode_connect_context(c);
    std::uint32_t cookie = 0;
    ASSERT_EQ(driver_->port_connect(taker_, ctx.data(), ctx.size(), 77, cookie), STATUS_SUCCESS);
    events_ = std::make_unique<vorn::shield::CProcEvents>(*driver_, [](const std::string&) {});
    if (!events_->start()) GTEST_SKIP() << "no process connector here";
  }

  DriverEnv env_;
  std::unique_ptr<CFilterDriver> driver_;
  std::shared_ptr<NoticeTaker> taker_ = std::make_shared<NoticeTaker>();
  std::unique_ptr<vorn::shield::CProcEvents> events_;
};

// A start names the process that forked it (its parent, creator) with its
// image and command line, whether or not that parent's fork was seen; its
// exit follows it.
TEST_F(ProcessEvents, AStartNamesItsParentImageAndCommandLine) {
  // This test's own process forked before the reader began: its start of a
  // program reads the parent from /proc. A middle process forked after it
  // starts a program in a child it forks itself.
  struct Case {
    const char* what;
    bool from_middle;
  };
  for (const Case& k : {Case{"a child of a process forked before the reader", false},
                        Case{"a child of a process forked after it", true}}) {
    // sleep runs until its start has been seen: its names are read from /proc
    // while it runs, which a loaded machine may not get to for a while.
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
      ::setpgid(0, 0);  // the test's clean-up ends the group
      if (k.from_middle) {
        const pid_t inner = ::fork();
        if (inner == 0) {
          ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
          ::_exit(127);
        }
        int st = 0;
        ::waitpid(inner, &st, 0);
        ::_exit(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM ? 0 : 1);
      }
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(outer, outer);
    struct Group {
      pid_t id;
      ~Group() {
        vorn::testing::signal_group(id, SIGKILL);
        ::waitpid(id, nullptr, 0);
      }
    } group{outer};
    const std::uint64_t parent = k.from_middle ? static_cast<std::uint64_t>(outer) : ::getpid();
    std::optional<EventMessage> start;
    std::uint64_t started = 0;
    bool exited = false;
    auto look = [&] {
      std::lock_guard<std::mutex> lock(taker_->mutex);
      for (const auto& m : taker_->events) {
        const auto area = get_process_area(m.header);
        if (m.header.event_code == DRV_EVT_PROCESS_CREATE && area.ppid == parent && m.name2 &&
            *m.name2 == u"sleep 600") {
          start = m;
          started = area.pid;
        }
        if (started && m.header.event_code == DRV_EVT_PROCESS_EXIT && area.pid == started) exited = true;
      }
    };
    ASSERT_TRUE(vorn::testing::eventually([&] {
      look();
      return started != 0;
    })) << k.what
        << ": no start of sleep reported with parent " << parent;
    ASSERT_EQ(vorn::testing::signal_process(static_cast<pid_t>(started), SIGTERM), 0) << k.what;
    int st = 0;
    ASSERT_EQ(::waitpid(outer, &st, 0), outer);
    EXPECT_TRUE(k.from_middle ? WIFEXITED(st) && WEXITSTATUS(st) == 0
                              : WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM)
        << k.what << ": status " << st;
    EXPECT_TRUE(vorn::testing::eventually([&] {
      look();
      return exited;
    })) << k.what
        << ": no exit of sleep " << started << " reported";
    const auto area = get_process_area(start->header);
    EXPECT_EQ(start->header.process_id, parent) << k.what;
    EXPECT_EQ(area.creator_pid, parent) << k.what;
    ASSERT_TRUE(start->name1) << k.what;
    EXPECT_TRUE(start->name1->size() > 6 && start->name1->substr(start->name1->size() - 6) == u"/sleep")
        << k.what;
    if (k.from_middle) {
      EXPECT_NE(started, static_cast<std::uint64_t>(outer));
    }
  }
}

// A process that runs another program is the same process: one start, with
// the names its start was read with, and its exit.
TEST_F(ProcessEvents, AnExecOfAStartedProcessIsNoSecondStart) {
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::dup2(go[0], 0);
    ::execl("/bin/sh", "sh", "-c", "read x; exec /bin/sleep 600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(go[0]);
  ::setpgid(child, child);
  struct Group {
    pid_t id;
    int go;
    ~Group() {
      if (go >= 0) ::close(go);
      vorn::testing::signal_group(id, SIGKILL);
      ::waitpid(id, nullptr, WNOHANG);
    }
  } group{child, go[1]};
  std::vector<EventMessage> starts;
  bool exited = false;
  auto look = [&] {
    std::lock_guard<std::mutex> lock(taker_->mutex);
    starts.clear();
    for (const auto& m : taker_->events) {
      if (get_process_area(m.header).pid != static_cast<std::uint64_t>(child)) continue;
      if (m.header.event_code == DRV_EVT_PROCESS_CREATE) starts.push_back(m);
      if (m.header.event_code == DRV_EVT_PROCESS_EXIT) exited = true;
    }
  };
  ASSERT_TRUE(vorn::testing::eventually([&] {
    look();
    return !starts.empty();
  })) << "no start of the shell";
  // The shell runs sleep in its own process once its start was read.
  ASSERT_EQ(::write(group.go, "\n", 1), 1);
  ::close(group.go);
  group.go = -1;
  ASSERT_TRUE(vorn::testing::eventually([&] {
    const auto image = vorn::shield::process_image(child);
    return image.size() > 6 && image.substr(image.size() - 6) == u"/sleep";
  })) << "the shell did not run sleep";
  ASSERT_EQ(vorn::testing::signal_process(child, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  // Its exit comes after every exec of it.
  ASSERT_TRUE(vorn::testing::eventually([&] {
    look();
    return exited;
  })) << "no exit of "
      << child;
  ASSERT_EQ(starts.size(), 1u) << "a start per exec";
  ASSERT_TRUE(starts[0].name2);
  EXPECT_EQ(*starts[0].name2, u"sh -c read x; exec /bin/sleep 600");
  EXPECT_EQ(get_process_area(starts[0].header).ppid, static_cast<std::uint64_t>(::getpid()));
}

// A client that wants no names of process starts gets its starts with ids
// alone, each before its exit; wanting them again brings the names back.
TEST_F(ProcessEvents, StartsWithoutNamesWhenTheClientWantsNone) {
  auto set_names = [&](bool wanted) {
    Bytes m = make_command(PORT_CMD_SET_PROCESS_NAMES, 2);
    m[kCommandDataOffset] = wanted ? 1 : 0;
    std::uint32_t length = 0;
    ASSERT_EQ(driver_->port_message(m.data(), m.size(), nullptr, 0, length), STATUS_SUCCESS);
  };
  for (const bool wanted : {false, true}) {
    set_names(wanted);
    // The child runs until its start has been seen, so that its names can be read.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::optional<EventMessage> start;
    bool exit_after_start = false;
    auto look = [&] {
      std::lock_guard<std::mutex> lock(taker_->mutex);
      start.reset();
      for (const auto& m : taker_->events) {
        const auto area = get_process_area(m.header);
        if (area.pid != static_cast<std::uint64_t>(child)) continue;
        if (m.header.event_code == DRV_EVT_PROCESS_CREATE) start = m;
        if (m.header.event_code == DRV_EVT_PROCESS_EXIT) exit_after_start = start.has_value();
      }
    };
    const bool started = vorn::testing::eventually([&] {
      look();
      return start.has_value();
    });
    vorn::testing::signal_process(child, started ? SIGTERM : SIGKILL);
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(started) << "names wanted " << wanted << ": no start of the child";
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
    ASSERT_TRUE(vorn::testing::eventually([&] {
      look();
      return exit_after_start;
    })) << "names wanted "
        << wanted << ": no start of the child followed by its exit";
    EXPECT_EQ(get_process_area(start->header).ppid, static_cast<std::uint64_t>(::getpid())) << wanted;
    EXPECT_EQ(start->header.process_id, static_cast<std::uint64_t>(::getpid())) << wanted;
    EXPECT_EQ(start->name1.has_value(), wanted);
    EXPECT_EQ(start->name2.has_value(), wanted);
    if (wanted && start->name2) {
      EXPECT_EQ(*start->name2, u"sleep 600");
    }
  }
}

}  // namespace
