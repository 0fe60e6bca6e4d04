#include "shield_host.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <string>

#include "thread_guard.h"

namespace vorn::shield {

using namespace vorn::drv;

namespace {
// The running kernel as it names itself.
std::string kernel_text() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux (unknown release)";
  return std::string(u.sysname) + " " + u.release;
}
}  // namespace

CShieldHost::CShieldHost(ShieldOptions options) : options_(std::move(options)) {
  log_ = std::make_unique<CShieldLog>(options_.log_file, options_.log_rotation);
  DriverEnv env;
  env.clock = options_.clock;
  env.debug_out = [log = log_.get()](const std::string& report) { log->raw(report); };
  env.process_lookup = [](std::uint64_t pid) {
    struct stat st;
    std::string dir = "/proc/" + std::to_string(pid);
    return pid != 0 && ::stat(dir.c_str(), &st) == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  };
  env.driver_version = kDriverVersionLinux;
  // A Linux kernel's numbers are no Windows version: the code of a current system.
  env.os_version = kOsVersionLinux;
  driver_ = std::make_unique<CFilterDriver>(std::move(env));
  server_ = std::make_unique<CPortServer>(*driver_, options_.clock, options_.socket_path);
}

CShieldHost::~CShieldHost() {
  stop();
}

void CShieldHost::start() {
  // What a thread meets and goes on after is in the daemon's log.
  set_fault_log([log = log_.get()](const std::string& t) { log->line(t); });
  log_->line("vornshield starting on " + kernel_text() + " (OS version code " +
             std::to_string(driver_->core().env().os_version) + ": the checks of current systems apply)");
  if (options_.net) {
    // Before the port: a client's first command finds the table followed.
    net_ = std::make_unique<CNetShield>(
        *driver_, [log = log_.get()](const std::string& t) { log->line(t); }, options_.net_options);
    net_->start();
  }
  if (options_.client_programs) {
    std::string names;
    for (const auto& p : *options_.client_programs) names += (names.empty() ? "" : ", ") + p.string();
    server_->admit_only(*options_.client_programs,
                        [log = log_.get()](const std::string& t) { log->line(t); });
    log_->line("Port clients: processes of root running " + (names.empty() ? std::string("(none)") : names));
  }
  server_->start();
  log_->line("Port " + std::string(kPortName) + " on " + options_.socket_path.string());
  if (options_.fanotify) {
    fanotify_ = std::make_unique<CFanotifyBackend>(
        *driver_, [log = log_.get()](const std::string& t) { log->line(t); }, options_.fanotify_options);
    fanotify_->start();
  }
  if (options_.mount_guard) {
    auto* fanotify = fanotify_.get();
    mount_guard_ = std::make_unique<CMountGuard>(
        *driver_, [log = log_.get()](const std::string& t) { log->line(t); },
        [fanotify] {
          if (fanotify) fanotify->remark_soon();
        },
        options_.mount_options);
    if (!mount_guard_->start()) mount_guard_.reset();
  }
  if (options_.process_events) {
    CProcEvents::ExitListener on_exit;
    if (fanotify_)
      on_exit = [f = fanotify_.get()](int tid, int tgid, int parent) { f->process_ended(tid, tgid, parent); };
    proc_ = std::make_unique<CProcEvents>(
        *driver_, [log = log_.get()](const std::string& t) { log->line(t); }, std::move(on_exit));
    // Process facts are kept only while the connector tells of every exit.
    if (proc_->start() && fanotify_) fanotify_->keep_process_facts(true);
  }
}

void CShieldHost::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (fanotify_) fanotify_->keep_process_facts(false);
  if (proc_) proc_->stop();
  if (fanotify_) fanotify_->stop();
  // After the port: a question to client 1 it waits on ends with the link.
  server_->stop();
  if (mount_guard_) mount_guard_->stop();
  // The unload blocks every packet of modes 2 and 4 until the table goes.
  driver_->unload(true);
  if (net_) net_->stop();
  log_->line("vornshield stopped.");
  set_fault_log(nullptr);
}

}  // namespace vorn::shield
