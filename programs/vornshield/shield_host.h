#pragma once
// The daemon's parts put together: the driver, the port socket, the file
// side, the mount guard, the network side, the process events and the log.
// Tests run it in their own process with a driven clock.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "driver/filter_driver.h"
#include "fanotify_backend.h"
#include "mount_guard.h"
#include "net_shield.h"
#include "port_server.h"
#include "proc_events.h"
#include "shield_log.h"

namespace vorn::shield {

struct ShieldOptions {
  std::filesystem::path socket_path;
  std::filesystem::path log_file;
  LogRotation log_rotation;
  CClockPtr clock;
  bool process_events = true;
  // Refuse live through fanotify (when the kernel lets us).
  bool fanotify = false;
  FanotifyOptions fanotify_options;
  // Mounts over the protected directories told to client 1 and taken off
  // when it refuses them.
  bool mount_guard = false;
  CMountGuard::Options mount_options;
  // The network side: the product's nftables table and the listen checks.
  bool net = false;
  NetShieldOptions net_options;
  // The programs whose processes may connect to the port (set by the
  // program: the installation's own); unset: any process of root.
  std::optional<std::vector<std::filesystem::path>> client_programs;
};

class CShieldHost {
 public:
  explicit CShieldHost(ShieldOptions options);
  ~CShieldHost();
  // Creates the port and starts the process events; throws when the port
  // cannot be created.
  void start();
  // Closes the port and unloads the driver (mandatory).
  void stop();
  drv::CFilterDriver& driver() { return *driver_; }
  CPortServer& server() { return *server_; }
  CShieldLog& log() { return *log_; }
  // Null when fanotify was not asked for.
  CFanotifyBackend* fanotify() { return fanotify_.get(); }
  // Null when not asked for or when mounts cannot be watched.
  CMountGuard* mount_guard() { return mount_guard_.get(); }
  // Null when the network side was not asked for.
  CNetShield* net() { return net_.get(); }

 private:
  ShieldOptions options_;
  std::unique_ptr<CShieldLog> log_;
  std::unique_ptr<drv::CFilterDriver> driver_;
  std::unique_ptr<CPortServer> server_;
  std::unique_ptr<CProcEvents> proc_;
  std::unique_ptr<CFanotifyBackend> fanotify_;
  std::unique_ptr<CMountGuard> mount_guard_;
  std::unique_ptr<CNetShield> net_;
  bool stopped_ = false;
};

}  // namespace vorn::shield
