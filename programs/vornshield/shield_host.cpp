#include "shield_host.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>

namespace vorn::shield {

using namespace vorn::drv;

std::uint32_t running_os_version() {
  utsname u{};
  unsigned major = 0, minor = 0;
  if (::uname(&u) == 0) std::sscanf(u.release, "%u.%u", &major, &minor);
  return os_version_code(major, minor, false);
}

CShieldHost::CShieldHost(ShieldOptions options) : options_(std::move(options)) {
  log_ = std::make_unique<CShieldLog>(options_.log_file);
  DriverEnv env;
  env.clock = options_.clock;
  env.debug_out = [log = log_.get()](const std::string& report) { log->raw(report); };
  env.process_lookup = [](std::uint64_t pid) {
    struct stat st;
    std::string dir = "/proc/" + std::to_string(pid);
    return pid != 0 && ::stat(dir.c_str(), &st) == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  };
  env.driver_version = kDriverVersionLinux;
  env.os_version = running_os_version();
  sim_ = std::make_unique<CFilterSim>(std::move(env));
  server_ = std::make_unique<CPortServer>(*sim_, options_.clock, options_.socket_path);
}

CShieldHost::~CShieldHost() {
  stop();
}

void CShieldHost::start() {
  const std::uint32_t os = sim_->core().env().os_version;
  log_->line("vornshield starting, OS version code=" + std::to_string(os) + " (" + os_version_name(os) + ")");
  server_->start();
  log_->line("Port " + std::string(kPortName) + " on " + options_.socket_path.string());
  if (options_.fanotify) {
    fanotify_ = std::make_unique<CFanotifyBackend>(
        *sim_, [log = log_.get()](const std::string& t) { log->line(t); }, options_.fanotify_options);
    fanotify_->start();
  }
  if (options_.process_events) {
    proc_ = std::make_unique<CProcEvents>(*sim_, [log = log_.get()](const std::string& t) { log->line(t); });
    proc_->start();
  }
}

void CShieldHost::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (proc_) proc_->stop();
  if (fanotify_) fanotify_->stop();
  server_->stop();
  sim_->unload(true);
  log_->line("vornshield stopped.");
}

}  // namespace vorn::shield
