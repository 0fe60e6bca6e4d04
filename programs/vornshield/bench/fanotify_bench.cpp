// Opens per second and microseconds per open: read-only and write-intent opens
// on a protected path, on an unprotected path of the same file system, with no
// daemon, and the bare fanotify permission round trip. Needs root.
//   fanotify_bench [directory on the file system to measure] [opens per run]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/port_codec.h"
#include "fltport/port_frame.h"
#include "shield_host.h"
#include "vorn/real_clock.h"

using namespace vorn::drv;
namespace fs = std::filesystem;

namespace {

struct Figures {
  double min, median, max;  // microseconds per open
};

// Runs opens of path with flags, 5 rounds; microseconds per open.
Figures measure(const std::string& path, int flags, int opens) {
  std::vector<double> per_open;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < opens; ++i) {
      int fd = ::open(path.c_str(), flags);
      if (fd >= 0) ::close(fd);
    }
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    per_open.push_back(us / opens);
  }
  std::sort(per_open.begin(), per_open.end());
  return {per_open.front(), per_open[per_open.size() / 2], per_open.back()};
}

void print(const char* what, const Figures& f) {
  std::printf("%-44s %10.0f opens/s   us/open min %.2f  median %.2f  max %.2f\n", what, 1e6 / f.median, f.min,
              f.median, f.max);
}

// Client 1 in its own process, allowing everything.
pid_t start_client(const fs::path& socket, const std::string& rule) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
  fltport::FrameHeader h;
  Bytes body, ctx = encode_connect_context(ConnectContext{});
  h.kind = fltport::FRAME_CONNECT;
  fltport::write_frame(fd, h, ctx.data(), ctx.size());
  fltport::read_frame(fd, h, body);
  std::u16string r(rule.begin(), rule.end());
  Bytes on = make_command(PORT_CMD_SET_CLIENT_MONITOR, 1);
  on[16] = 1;
  Bytes post = make_command(PORT_CMD_SET_POST_CREATE_SWITCH);
  post[12] = 1;
  std::uint64_t id = 0;
  for (const Bytes& m :
       {on, post, make_add_path_rule(1, true, u"", r), make_command(PORT_CMD_COMMIT_PATH_RULES, 1)}) {
    fltport::FrameHeader c;
    c.kind = fltport::FRAME_COMMAND;
    c.message_id = ++id;
    c.reply_length = static_cast<std::uint32_t>(m.size());
    fltport::write_frame(fd, c, m.data(), m.size());
    fltport::read_frame(fd, h, body);
  }
  EventReply allow;
  allow.verdict = PORT_VERDICT_ALLOW;
  Bytes reply = encode_reply(allow);
  while (fltport::read_frame(fd, h, body)) {
    if (h.kind != fltport::FRAME_EVENT) continue;
    fltport::FrameHeader out;
    out.kind = fltport::FRAME_EVENT_REPLY;
    out.message_id = h.message_id;
    fltport::write_frame(fd, out, reply.data(), reply.size());
  }
  ::_exit(0);
}

// The bare round trip: a permission group on dir answering every open at once.
Figures bare_round_trip(const std::string& dir, const std::string& file, int opens) {
  int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (group < 0 ||
      fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0)
    return {0, 0, 0};
  std::atomic<bool> done{false};
  std::thread answer([&] {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!done) {
      pollfd p{group, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(group, buf, sizeof buf);
      for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
           md = FAN_EVENT_NEXT(md, n)) {
        fanotify_response r{md->fd, FAN_ALLOW};
        (void)!::write(group, &r, sizeof r);
        ::close(md->fd);
      }
    }
  });
  Figures f = measure(file, O_RDONLY, opens);
  done = true;
  answer.join();
  ::close(group);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "fanotify_bench: needs root\n");
    return 2;
  }
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vorn-fanotify-bench";
  const int opens = argc > 2 ? std::atoi(argv[2]) : 20000;
  fs::create_directories(base / "protected");
  fs::create_directories(base / "open");
  fs::create_directories(base / "state");
  const std::string prot = (base / "protected" / "f").string(), open = (base / "open" / "f").string();
  std::ofstream(prot) << "x";
  std::ofstream(open) << "x";
  const int ro = O_RDONLY, wr = O_WRONLY | O_APPEND;

  std::printf("%d opens per run, 5 runs; figures are per open (min / median / max)\n", opens);
  print("no daemon, read-only", measure(open, ro, opens));
  print("no daemon, write-intent", measure(open, wr, opens));
  print("bare fanotify permission round trip", bare_round_trip((base / "open").string(), open, opens));

  vorn::shield::ShieldOptions o;
  o.socket_path = fltport::socket_path(base / "state", kPortName);
  o.log_file = base / "state" / "vornshield.log";
  o.clock = std::make_shared<CRealClock>();
  o.process_events = false;
  o.fanotify = true;
  vorn::shield::CShieldHost host(o);
  host.start();
  if (!host.fanotify()->enforcing()) {
    std::fprintf(stderr, "fanotify_bench: fanotify refused here\n");
    return 2;
  }
  pid_t client = start_client(o.socket_path, (base / "protected").string());
  for (int i = 0; i < 5000 && host.fanotify()->marked() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  print("daemon, protected, read-only", measure(prot, ro, opens));
  print("daemon, protected, write-intent (client asked)", measure(prot, wr, opens / 10));
  print("daemon, unprotected, read-only", measure(open, ro, opens));
  print("daemon, unprotected, write-intent", measure(open, wr, opens));
  ::kill(client, SIGTERM);
  ::waitpid(client, nullptr, 0);
  host.stop();
  fs::remove_all(base);
  return 0;
}
