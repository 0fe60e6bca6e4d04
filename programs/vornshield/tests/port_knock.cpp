// Connects to a driver port's socket as client 2 and says whether it was
// admitted: exit status 0 when the connect result is success, 1 when it is
// another status (printed), 2 when no result came. With --churn, it instead
// loads and unloads library in a thread without end, having written a line
// once it does: a process whose loader's list keeps changing. With --wait,
// it connects only once a byte (or the end) comes on its standard input.
//   port_knock <socket path> [--wait]
//   port_knock --churn <library>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "driver/port_codec.h"
#include "fltport/port_frame.h"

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
  if ((argc != 2 && !wait) || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "usage: port_knock <socket path> [--wait]\n");
    ::_exit(2);
  }
  char go;
  if (wait) (void)!::read(0, &go, 1);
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
  ::_exit(h.status == 0 ? 0 : 1);
}
