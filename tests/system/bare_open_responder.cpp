// The plainest fanotify permission responder, the floor an open of a
// protected file is measured against: one content-class group, an open
// permission mark on every directory of a tree, each event allowed at once
// from one thread. Prints "ready" once the marks are in place; ends on
// SIGTERM or SIGINT. Needs root.
//   bare_open_responder <directory>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop(int) {
  g_stop = 1;
}

bool mark(int group, const fs::path& dir) {
  if (fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) == 0)
    return true;
  std::fprintf(stderr, "bare_open_responder: cannot mark %s: %s\n", dir.c_str(), std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_open_responder <directory>\n");
    return 2;
  }
  const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (group < 0) {
    std::fprintf(stderr, "bare_open_responder: fanotify_init: %s\n", std::strerror(errno));
    return 1;
  }
  std::error_code ec;
  if (!mark(group, argv[1])) return 1;
  for (auto it = fs::recursive_directory_iterator(argv[1], ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec) && !mark(group, it->path())) return 1;
  if (ec) {
    std::fprintf(stderr, "bare_open_responder: cannot walk %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  alignas(fanotify_event_metadata) char buf[8192];
  while (!g_stop) {
    pollfd p{group, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(group, buf, sizeof buf);
    if (n <= 0) continue;
    for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
         md = FAN_EVENT_NEXT(md, n)) {
      if (md->fd < 0) continue;
      if (md->mask & FAN_OPEN_PERM) {
        fanotify_response r{md->fd, FAN_ALLOW};
        (void)!::write(group, &r, sizeof r);
      }
      ::close(md->fd);
    }
  }
  ::close(group);
  return 0;
}
