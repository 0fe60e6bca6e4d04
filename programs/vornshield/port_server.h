#pragma once
// The driver's communication port as a Unix stream socket: mode 0600, only
// the clients its admission lets in (uid 0, checked with SO_PEERCRED on
// accept, and the installation's own programs when they are named); at most
// two connections.
// Commands run on the connection's reader thread, as on the filter manager's
// message thread; events wait for their replies on the driver's clock.
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_admission.h"
#include "driver/filter_driver.h"
#include "wake_pipe.h"

namespace vorn::shield {

class CPortServer {
 public:
  CPortServer(drv::CFilterDriver& driver, CClockPtr clock, std::filesystem::path socket_path);
  ~CPortServer();
  // Binds and listens; throws std::system_error when the socket cannot be made.
  void start();
  // Closes the socket and every connection, and joins the threads.
  void stop();
  const std::filesystem::path& path() const { return path_; }
  int connections() const;
  // Before start: see CClientAdmission::admit_only.
  void admit_only(std::vector<std::filesystem::path> programs, std::function<void(const std::string&)> log) {
    admission_.admit_only(std::move(programs), std::move(log));
  }
  // Sees every command message as it arrives (a trace of the port).
  void set_command_tap(std::function<void(const drv::Bytes&)> tap) {
    std::lock_guard<std::mutex> lock(mutex_);
    tap_ = std::move(tap);
  }

 private:
  class Connection;
  void accept_loop();
  void serve(const std::shared_ptr<Connection>& c, const std::shared_ptr<std::atomic<bool>>& done);
  // The connect and then every frame of the connection; cookie and connected once it connected.
  void serve_frames(const std::shared_ptr<Connection>& c, std::uint32_t& cookie, bool& connected);
  // How long a write to a client may take: the driver's reply time-out.
  std::chrono::milliseconds reply_limit();

  drv::CFilterDriver& driver_;
  CClockPtr clock_;
  std::filesystem::path path_;
  int listen_fd_ = -1;
  CWakePipe wake_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  CClientAdmission admission_;
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<Connection>> live_;
  std::function<void(const drv::Bytes&)> tap_;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::vector<Worker> threads_;
};

}  // namespace vorn::shield
