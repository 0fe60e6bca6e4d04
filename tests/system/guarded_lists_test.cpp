// The staged vornshield guarding what no process but a client may change:
// rule list 3 (pushed by a client of its port) and the product's keys in
// the registry stand-in of its state directory. A stranger's write is
// refused as it happens; a removal, which cannot be refused, is put back;
// client 1 is told of a refused registry change by the key's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "demo_system.h"
#include "driver/port_codec.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fltport/port_client.h"
#include "fltport/port_frame.h"
#include "staged_programs.h"

namespace fs = std::filesystem;
using namespace vorn::system_test;
using vorn::testing::read_file;

namespace {

constexpr auto kPutBack = std::chrono::seconds(10);

std::u16string u16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// What a write-intent open (and an appended line) through path gave in a
// process of the test's own: 0 or its errno.
int append_as_stranger(const fs::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) ::_exit(errno);
    const bool ok = ::write(fd, "x\n", 2) == 2;
    ::_exit(ok ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Client 1 of the port in a process of its own (what it starts is let
// through, so the test's writers must not be its children): it adds the
// guarded directory to rule list 3, writes down the names of the events it
// gets and allows each, and ends when the pipe closes.
class ListThreeClient {
 public:
  ListThreeClient(const fs::path& socket, const fs::path& guarded, const fs::path& names) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      char answer = 'F';
      try {
        vorn::drv::ConnectContext cc;
        cc.client_type = 1;
        auto port = fltport::ClientPort::connect(
            socket, vorn::drv::encode_connect_context(cc), 1 << 16,
            [names](const std::uint8_t* m, std::size_t n) -> std::optional<fltport::Bytes> {
              auto event = vorn::drv::decode_event(m, n);
              if (event && event->name1) {
                std::string text;
                for (char16_t c : *event->name1) text.push_back(static_cast<char>(c));
                std::ofstream(names, std::ios::app) << text << "\n";
              }
              vorn::drv::EventReply r;
              r.verdict = vorn::drv::PORT_VERDICT_ALLOW;
              return vorn::drv::encode_reply(r);
            },
            2);
        port->start();
        fltport::Bytes reply;
        // Only modifying opens are decided, as host A sets it: reads pass.
        fltport::Bytes post = vorn::drv::make_command(vorn::drv::PORT_CMD_SET_POST_CREATE_SWITCH);
        post[12] = 1;
        port->send(post, reply);
        port->send(vorn::drv::make_add_path_rule(3, true, u"", u16(guarded.string())), reply);
        port->send(vorn::drv::make_command(vorn::drv::PORT_CMD_COMMIT_PATH_RULES, 3), reply);
        answer = 'R';
        (void)!::write(ready[1], &answer, 1);
        char c;
        (void)!::read(hold[0], &c, 1);
        port->stop();
      } catch (...) {
        (void)!::write(ready[1], &answer, 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    connected_ = ::read(ready[0], &c, 1) == 1 && c == 'R';
    ::close(ready[0]);
  }
  ~ListThreeClient() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
        vorn::testing::signal_process(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  bool connected() const { return connected_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool connected_ = false;
};

TEST(GuardedListsTest, ListThreeAndTheProductsRegistryKeysAreChangedByClientsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (fanotify permission events)";
  const fs::path staged = fs::path(VORN_STAGE_DIR) / "vornshield";
  if (!fs::exists(staged)) GTEST_SKIP() << "vornshield is not built";
  vorn::testing::TempDir dir;
  // A program directory of its own (its log goes there) and a state directory.
  const fs::path program = dir / "program", state = dir / "state", guarded = dir / "guarded";
  fs::create_directories(program / "log");
  fs::copy_file(staged, program / "vornshield");
  const fs::path key = state / "registry" / "HKLM" / "keys" / "SYSTEM" / "keys" / "Marvolt" / "keys" / "VORN";
  fs::create_directories(key);
  fs::create_directories(guarded);
  std::ofstream(key / "values") << "496e7374616c6c50617468\t1\t2f766f726e\n";
  std::ofstream(guarded / "page.html") << "kept\n";
  const std::string values = read_file(key / "values");

  // The port admits the installation's masters: this test's client plays host A.
  Started shield(program / "vornshield", {"--client=" + fs::read_symlink("/proc/self/exe").string()}, program, dir / "vornshield.out",
                 {"VORN_STATE_DIR=" + state.string()});
  const fs::path socket = fltport::socket_path(state, vorn::drv::kPortName);
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket); }, std::chrono::seconds(30)))
      << "vornshield did not open its port: " << shield.out()
      << read_file(program / "log" / "vornshield.log");
  const fs::path names = dir / "names";
  ListThreeClient client(socket, guarded, names);
  ASSERT_TRUE(client.connected()) << read_file(program / "log" / "vornshield.log");
  // Marked once an open for writing (nothing written) is refused.
  ASSERT_TRUE(wait_until(
      [&] {
        const int fd = ::open((guarded / "page.html").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd < 0 && errno == EPERM;
      },
      std::chrono::seconds(30)))
      << "list 3 was not guarded: " << read_file(program / "log" / "vornshield.log");

  EXPECT_EQ(append_as_stranger(guarded / "page.html"), EPERM);
  EXPECT_EQ(read_file(guarded / "page.html"), "kept\n");
  fs::remove(guarded / "page.html");
  EXPECT_TRUE(wait_until([&] { return read_file(guarded / "page.html") == "kept\n"; }, kPutBack))
      << "a removal in list 3 was not put back: " << read_file(program / "log" / "vornshield.log");

  EXPECT_EQ(append_as_stranger(key / "values"), EPERM);
  EXPECT_EQ(read_file(key / "values"), values);
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(names).find("\\REGISTRY\\MACHINE\\SYSTEM\\Marvolt\\VORN\\\n") != std::string::npos;
      },
      kPutBack))
      << "client 1 was not told of the key: " << read_file(names);
  fs::remove(key / "values");
  EXPECT_TRUE(wait_until([&] { return read_file(key / "values") == values; }, kPutBack))
      << "a removal under the product's key was not put back: "
      << read_file(program / "log" / "vornshield.log");
  EXPECT_EQ(shield.stop(), 0);
}

}  // namespace
