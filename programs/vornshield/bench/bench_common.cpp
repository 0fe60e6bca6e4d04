/*
 * Times file calls, prints the resulting series and plays a port client from a forked process. A
 * derived client calls fork_child() first; its child enters serve() and blocks on the pipe, while
 * the parent brings up the daemon with daemon_options() and then releases the child through
 * start(). From there the child sets its rule over the socket and answers events until the
 * connection ends or end() terminates it.
 */
#include "bench_common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "fakes/signals.h"
#include "fltport/port_frame.h"
#include "vorn/real_clock.h"

namespace vorn::bench {

using namespace vorn::drv;
namespace fs = std::filesystem;

double opens(const std::string& path, int flags, int count) {
  // A refused open is timed too, just without the close, so the figure alone does not tell whether
  // the path could be opened.
  return per_call(count, [&] {
    int fd = ::open(path.c_str(), flags);
    if (fd >= 0) ::close(fd);
  });
}

double reads(const std::string& path, int count) {
  int fd = ::open(path.c_str(), O_RDONLY);
  char buf[4096];
  // Offset 0 every time: the same block is read again and the descriptor's position never moves,
  // so no call runs into the end of the file.
  double us = per_call(count, [&] { (void)!::pread(fd, buf, sizeof buf, 0); });
  ::close(fd);
  return us;
}

void open_close(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) ::close(fd);
}

void print(const char* what, const Series& s) {
  // The rate comes from the median time: 4 us a call prints as 250000 /s.
  std::printf("%-48s %9.0f /s   us min %7.2f  median %7.2f  max %7.2f\n", what, 1e6 / s.at(0.5), s.at(0),
              s.at(0.5), s.at(1));
}

void print_ratio(const char* what, const Series& s) {
  std::printf("%-60s ratio min %7.3f  median %7.3f  max %7.3f\n", what, s.at(0), s.at(0.5), s.at(1));
}

void print_figure(const char* what, const Series& s, const char* unit) {
  // Series::at() indexes a sorted copy and needs at least one value, so an empty series has to
  // stop here.
  if (s.v.empty()) {
    std::printf("%-60s not measured\n", what);
    return;
  }
  std::printf("%-60s min %8.2f  median %8.2f  max %8.2f %s\n", what, s.at(0), s.at(0.5), s.at(1), unit);
}

bool is_root(const char* program) {
  if (::geteuid() == 0) return true;
  std::fprintf(stderr, "%s: needs root\n", program);
  return false;
}

vorn::shield::ShieldOptions daemon_options(const fs::path& state) {
  vorn::shield::ShieldOptions o;
  o.socket_path = fltport::socket_path(state, kPortName);
  o.log_file = state / "vornshield.log";
  o.clock = std::make_shared<CRealClock>();
  o.process_events = false;
  o.fanotify = true;
  return o;
}

bool enforcing(vorn::shield::CShieldHost& host, const char* program) {
  if (host.fanotify()->enforcing()) return true;
  std::fprintf(stderr, "%s: fanotify refused here\n", program);
  return false;
}

void ClientProcess::start(const fs::path& socket) {
  (void)!::write(go_[1], socket.c_str(), socket.string().size());
}

bool ClientProcess::fork_child() {
  if (::pipe(go_) != 0) return false;
  pid_ = ::fork();
  // Taken by the parent and also after a failed fork, where pid_ is -1 and end() has nothing to
  // stop.
  if (pid_ != 0) {
    ::close(go_[0]);
    return false;
  }
  ::close(go_[1]);
  return true;
}

void ClientProcess::serve(const std::string& rule, bool post_create_switch, const Bytes& reply,
                          const std::function<void(const Bytes& event)>& seen) {
  // No longer than a socket address holds.
  char path[sizeof(sockaddr_un::sun_path)];
  // Blocks until start() writes the path, which keeps the child from connecting before the
  // daemon's socket exists.
  ssize_t n = ::read(go_[0], path, sizeof path - 1);
  if (n <= 0) ::_exit(1);
  path[n] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
  fltport::FrameHeader h;
  Bytes body, ctx = encode_connect_context(ConnectContext{});
  h.kind = fltport::FRAME_CONNECT;
  fltport::write_frame(fd, h, ctx.data(), ctx.size());
  fltport::read_frame(fd, h, body);
  // Widens byte by byte, so the rule has to be plain ASCII.
  std::u16string r(rule.begin(), rule.end());
  Bytes on = make_command(PORT_CMD_SET_CLIENT_MONITOR, 1);
  on[16] = 1;
  std::vector<Bytes> commands{on};
  // Without the switch (0, the driver's default) read-only opens are asked.
  if (post_create_switch) {
    Bytes post = make_command(PORT_CMD_SET_POST_CREATE_SWITCH);
    post[12] = 1;
    commands.push_back(post);
  }
  commands.push_back(make_add_path_rule(1, true, u"", r));
  commands.push_back(make_command(PORT_CMD_COMMIT_PATH_RULES, 1));
  std::uint64_t id = 0;
  // One command at a time, each waiting for a frame back before the next goes out; ids run 1 to 3,
  // or to 4 with the switch.
  for (const Bytes& m : commands) {
    fltport::FrameHeader c;
    c.kind = fltport::FRAME_COMMAND;
    c.message_id = ++id;
    c.reply_length = static_cast<std::uint32_t>(m.size());
    fltport::write_frame(fd, c, m.data(), m.size());
    fltport::read_frame(fd, h, body);
  }
  while (fltport::read_frame(fd, h, body)) {
    if (h.kind != fltport::FRAME_EVENT) continue;
    if (seen) seen(body);
    fltport::FrameHeader out;
    out.kind = fltport::FRAME_EVENT_REPLY;
    // The event's own id goes back with the reply, pairing the two.
    out.message_id = h.message_id;
    fltport::write_frame(fd, out, reply.data(), reply.size());
  }
  ::_exit(0);
}

void ClientProcess::end() {
  // Skips a client never forked (-1). Resetting pid_ below makes a second call, such as the
  // destructor's, do nothing.
  if (pid_ > 0) {
    vorn::testing::signal_process(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(go_[1]);
  }
  pid_ = -1;
}

}  // namespace vorn::bench
