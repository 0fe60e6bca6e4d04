// Connects to a driver port's socket as client 2 and says whether it was
// admitted: exit status 0 when the connect result is success, 1 when it is
// another status (printed), 2 when no result came. With --churn, it instead
// loads and unloads library in a thread without end, having written a line
// once it does: a process whose loader's list keeps changing. With --wait,
// it connects only once a byte (or the end) comes on its standard input.
// With --hold, it stays connected once admitted and then, for each byte on
// its standard input, does one thing an admitted client must not: 'm' maps
// file for execution; 'p' maps it readable, then makes that executable; 'o'
// has a thread started before the connect map it; 't' starts a thread that
// maps it at the next 'n'; 'u' moves into a mount namespace of its own; 'x'
// runs /bin/sleep in its place, the connection kept. Each but 'x' and 't' is
// answered with a line: "ok", or what failed.
//   port_knock <socket path> [--wait]
//   port_knock <socket path> --hold <file>
//   port_knock --churn <library>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "driver/port_codec.h"
#include "fltport/port_frame.h"

namespace {

const char* held_file = nullptr;

void answer(const char* failed) {
  if (failed)
    std::printf("%s: %s\n", failed, std::strerror(errno));
  else
    std::printf("ok\n");
  std::fflush(stdout);
}

// Maps held_file, executable at once or made so afterwards.
void map_code(bool later) {
  const int fd = ::open(held_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return answer("open");
  void* at = ::mmap(nullptr, 4096, later ? PROT_READ : PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (at == MAP_FAILED) return answer("mmap");
  if (later && ::mprotect(at, 4096, PROT_READ | PROT_EXEC) != 0) return answer("mprotect");
  answer(nullptr);
}

// A thread that maps held_file once a byte comes on its pipe.
std::thread mapper(int* go) {
  if (::pipe2(go, O_CLOEXEC) != 0) go[0] = go[1] = -1;
  return std::thread([r = go[0]] {
    char c;
    if (::read(r, &c, 1) == 1) map_code(false);
  });
}

int before[2], after[2];
std::thread started_before, started_after;

void hold(int fd) {
  for (char c; ::read(0, &c, 1) == 1;) {
    switch (c) {
      case 'm':
        map_code(false);
        break;
      case 'p':
        map_code(true);
        break;
      case 'o':
        (void)!::write(before[1], "g", 1);
        break;
      case 't':
        started_after = mapper(after);
        break;
      case 'n':
        (void)!::write(after[1], "g", 1);
        break;
      case 'u':
        answer(::unshare(CLONE_NEWNS) == 0 ? nullptr : "unshare");
        break;
      case 'x': {
        ::fcntl(fd, F_SETFD, 0);
        char* args[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
        ::execv(args[0], args);
        answer("exec");
        break;
      }
    }
  }
  ::_exit(0);
}

}  // namespace

// No exit handlers on any way out: a preload that took itself out of the
// loader's list leaves its count wrong for the loader's own, which then
// aborts the exit (status 127).
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--churn") == 0) {
    std::thread([library = argv[2]] {
      for (;;)
        if (void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL)) ::dlclose(handle);
    }).detach();
    std::printf("churning\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  const bool wait = argc == 3 && std::strcmp(argv[2], "--wait") == 0;
  if (argc == 4 && std::strcmp(argv[2], "--hold") == 0) held_file = argv[3];
  if ((argc != 2 && !wait && !held_file) || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "usage: port_knock <socket path> [--wait | --hold <file>]\n");
    ::_exit(2);
  }
  char go;
  if (wait) (void)!::read(0, &go, 1);
  if (held_file) started_before = mapper(before);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, argv[1]);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("port_knock: connect");
    ::_exit(2);
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  vorn::drv::ConnectContext context;
  context.client_type = 2;
  const auto body = vorn::drv::encode_connect_context(context);
  fltport::FrameHeader h;
  h.kind = fltport::FRAME_CONNECT;
  fltport::Bytes reply;
  // A refusal may come and the port close before the context is written:
  // the result is read whether the write went through or not.
  fltport::write_frame(fd, h, body.data(), body.size());
  if (!fltport::read_frame(fd, h, reply) || h.kind != fltport::FRAME_CONNECT_RESULT) {
    std::fprintf(stderr, "port_knock: no connect result\n");
    ::_exit(2);
  }
  std::printf("0x%08X\n", h.status);
  std::fflush(stdout);
  if (held_file && h.status == 0) hold(fd);
  ::_exit(h.status == 0 ? 0 : 1);
}
