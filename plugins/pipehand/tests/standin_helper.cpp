// A stand-in for a helper program (masterwatch, eventglass, sysglean,
// shellsift, by the name it is started under): it records how it was
// started, connects to the master with the ipc client, says the hello of its
// kind and exits on the exit message. What it receives is recorded too.
//
//   <name> --remote=ADDR --port=PORT [--prefix=P] [--hello=CODE] [--claim-pid=PID]
//
// Records go to $VORN_STANDIN_DIR (the program's directory without it):
// <name>.starts gets "pid<TAB>arg<TAB>arg..." per start, <name>.msgs
// "pid code size" per message received. Without a master for 30 seconds it
// ends, so that no stand-in outlives a test.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_link.h"
#include "pipehand_codes.h"
#include "pipehand_messages.h"

namespace fs = std::filesystem;
using namespace vorn::pipehand;

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_exit = false;
bool g_connected = false;

void append(const fs::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string option(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind(prefix, 0) == 0) return std::string(argv[i]).substr(prefix.size());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::absolute(argv[0]);
  const std::string name = self.filename().string();
  const char* env_dir = std::getenv("VORN_STANDIN_DIR");
  const fs::path dir = env_dir ? fs::path(env_dir) : self.parent_path();
  const std::string pid = std::to_string(::getpid());

  std::string start = pid;
  for (int i = 1; i < argc; ++i) start += std::string("\t") + argv[i];
  append(dir / (name + ".starts"), start);

  static const std::map<std::string, IpcCmd> kHello = {{"masterwatch", IpcCmd::hello_watchdog},
                                                       {"eventglass", IpcCmd::hello_event_monitor},
                                                       {"sysglean", IpcCmd::hello_os_info},
                                                       {"shellsift", IpcCmd::hello_scanner}};
  std::uint32_t hello = kHello.count(name) ? code(kHello.at(name)) : 0;
  if (!option(argc, argv, "hello").empty())
    hello = static_cast<std::uint32_t>(std::stoul(option(argc, argv, "hello")));
  std::uint64_t claimed = static_cast<std::uint64_t>(::getpid());
  if (!option(argc, argv, "claim-pid").empty()) claimed = std::stoull(option(argc, argv, "claim-pid"));
  const std::string port = option(argc, argv, "port");
  if (port.empty() || hello == 0) return 2;

  vorn::ipc::LinkOptions o;
  o.address = option(argc, argv, "remote").empty() ? "127.0.0.1" : option(argc, argv, "remote");
  o.port = static_cast<std::uint16_t>(std::stoul(port));
  o.settings.reconnect_ms = 50;
  o.on_receive = [dir, name, pid](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
    append(dir / (name + ".msgs"), pid + " " + std::to_string(p.ipc_recv_para_cmd()) + " " +
                                       std::to_string(p.ipc_recv_para_payload()->cbuf_size()));
    if (p.ipc_recv_para_cmd() == code(IpcCmd::exit)) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_exit = true;
      g_cv.notify_all();
    }
    return nullptr;
  };
  o.on_connect = [hello, claimed](const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& p) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_connected = !p.ipc_conn_para_is_disconnect();
      g_cv.notify_all();
    }
    if (p.ipc_conn_para_is_disconnect()) return;
    Bytes b = hello == code(IpcCmd::hello_os_info) ? encode_os_info_hello({claimed, 8ull << 30, 4})
                                                   : encode_hello(claimed);
    try {
      p.ipc_conn_para_link()->ipc_link_send(hello, b.data(), static_cast<std::uint32_t>(b.size()));
    } catch (const std::exception&) {
    }
  };
  auto link = vorn::ipc::make_link(std::move(o));

  std::unique_lock<std::mutex> lock(g_mutex);
  for (;;) {
    if (g_exit) break;
    const bool woken = g_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_exit || g_connected; });
    if (!woken) break;  // no master for 30 seconds
    g_cv.wait(lock, [] { return g_exit || !g_connected; });
  }
  lock.unlock();
  link->ipc_link_close();
  // The link's threads may still be running: end without destructors.
  ::_exit(0);
}
