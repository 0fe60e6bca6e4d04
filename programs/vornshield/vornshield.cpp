// The driver stand-in: hosts the driver's logic and plays the kernel's part.
//   vornshield [--on-full-queue=A] [--on-stuck-verdict=A] [--on-lost-link=A]
//              [--on-decision-error=A] [--net-namespace=FILE] [--listen-cgroup=DIR]
//              [--client=PROGRAM]... [--silence-line-every=S]
//                        runs until SIGTERM or SIGINT (from a process not the
//                        product's own, once the clients let the unload); A is open, closed or
//                        no-client (the driver's no-client verdict, the default);
//                        the net table goes into the network namespace FILE
//                        (default: the daemon's), the listen checks decide for
//                        the processes of the cgroup-v2 directory DIR (default:
//                        the whole hierarchy); the port admits the product's
//                        programs beside this one (deskhand, vorn_svc,
//                        vornlaunch) and each PROGRAM
//   vornshield install   records the driver service "vornshield" for the
//                        service manager (its program: this file)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "fltport/port_frame.h"
#include "shield_host.h"
#include "shield_log.h"
#include "unload_guard.h"
#include "vorn/command_line.h"
#include "vorn/marks_sysctl.h"
#include "vorn/real_clock.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

namespace {

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

int install() {
  using namespace winsys;
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::cerr << "vornshield: no service manager, error " << GetLastError() << "\n";
    return 1;
  }
  ServiceRecord r;
  r.name = L"vornshield";
  r.type = SERVICE_KERNEL_DRIVER;
  r.start_type = SERVICE_AUTO_START;
  r.executable = vorn::from_fs_path(program_dir() / "vornshield");
  SC_HANDLE service = CreateService(manager, r, SERVICE_ALL_ACCESS);
  int rc = 0;
  if (!service && GetLastError() != ERROR_SERVICE_EXISTS) {
    std::cerr << "vornshield: cannot record the service, error " << GetLastError() << "\n";
    rc = 1;
  }
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const char usage[] =
      "usage: vornshield [install] | [--on-full-queue=A] [--on-stuck-verdict=A] [--on-lost-link=A] "
      "[--on-decision-error=A] [--net-namespace=FILE] [--listen-cgroup=DIR] [--client=PROGRAM]... "
      "[--silence-line-every=S]\n"
      "  A: open, closed or no-client\n"
      "  FILE: the network namespace the net table goes into (default: this process's)\n"
      "  DIR: the cgroup-v2 directory whose processes the listen checks decide for (default: the root)\n"
      "  PROGRAM: a further program whose processes may connect to the driver's port\n"
      "  S: how often vornshield.log tells again that host A leaves opens unanswered, while it\n"
      "     lasts (seconds, default 60)\n";
  if (vorn::command_line::asks_help(argc, argv)) return vorn::command_line::print_help(usage);
  if (argc > 1 && std::strcmp(argv[1], "install") == 0) {
    if (argc > 2) return vorn::command_line::usage_error("vornshield", "install takes no arguments", usage);
    return install();
  }
  vorn::shield::FailureActions failure;
  vorn::shield::NetShieldOptions net;
  // The port's clients are the product's own programs: the hosts' masters.
  std::vector<std::filesystem::path> clients;
  std::chrono::seconds silence_every{60};
  for (const char* name : {"deskhand", "vorn_svc", "vornlaunch"}) clients.push_back(program_dir() / name);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value_of = [&](std::string_view option) -> std::optional<std::string> {
      if (arg.substr(0, option.size()) != option || arg.size() == option.size()) return std::nullopt;
      return std::string(arg.substr(option.size()));
    };
    std::error_code ec;
    if (auto file = value_of("--net-namespace=")) {
      if (!std::filesystem::exists(*file, ec))
        return vorn::command_line::usage_error("vornshield", "no network namespace file " + *file, usage);
      net.net_namespace = *file;
    } else if (auto dir = value_of("--listen-cgroup=")) {
      if (!std::filesystem::is_directory(*dir, ec))
        return vorn::command_line::usage_error("vornshield", "no cgroup directory " + *dir, usage);
      net.listen_cgroup = *dir;
    } else if (auto program = value_of("--client=")) {
      clients.push_back(std::filesystem::absolute(*program));
    } else if (auto every = value_of("--silence-line-every=")) {
      char* end = nullptr;
      const long seconds = std::strtol(every->c_str(), &end, 10);
      if (*end != '\0' || seconds < 1 || seconds > 86400)
        return vorn::command_line::usage_error("vornshield", "--silence-line-every takes 1 to 86400 seconds", usage);
      silence_every = std::chrono::seconds(seconds);
    } else if (!vorn::shield::apply_failure_option(failure, argv[i])) {
      return vorn::command_line::usage_error("vornshield", std::string("bad argument ") + argv[i], usage);
    }
  }
  // The stop signals are taken by this thread alone.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    vorn::shield::ShieldOptions options;
    options.socket_path = fltport::socket_path(winsys::state_dir(), vorn::drv::kPortName);
    options.log_file = program_dir() / "log" / "vornshield.log";
    options.log_rotation = vorn::log_rotation_of(program_dir());
    options.clock = std::make_shared<CRealClock>();
    options.fanotify = true;
    options.mount_guard = true;
    options.fanotify_options.failure = failure;
    options.fanotify_options.silence_every = silence_every;
    options.fanotify_options.registry_dir = (winsys::state_dir() / "registry").string();
    // What `vornservice status` reads of the marks that failed.
    options.fanotify_options.marks_state_file = (program_dir() / "log" / "marks.status").string();
    // Where the install left its own sysctl file, the marks' limit is raised as the trees need.
    options.fanotify_options.marks_sysctl_file = vorn::marks_sysctl_file(program_dir()).string();
    options.net = true;
    net.table_name = vorn::shield::net_table_name(winsys::state_dir());
    options.net_options = net;
    options.client_programs = clients;
    vorn::shield::CShieldHost host(options);
    host.start();
    for (;;) {
      siginfo_t info{};
      if (sigwaitinfo(&stop_signals, &info) < 0) continue;
      const std::string name = info.si_signo == SIGINT ? "SIGINT" : "SIGTERM";
      if (vorn::shield::stop_allowed(host.driver(), info, program_dir())) {
        host.log().line("Stop on " + name + ".");
        break;
      }
      // The driver's unload guard: refused, it goes on as if nothing came.
      host.log().line("Stop on " + name + " from pid " + std::to_string(info.si_pid) + " (uid " +
                      std::to_string(info.si_uid) + ") refused: a client refused the unload.");
    }
    host.stop();
  } catch (const std::exception& e) {
    std::cerr << "vornshield: " << e.what() << "\n";
    // Its output may go to a full disk (the service manager's state
    // directory): the log beside the program says it as well.
    vorn::shield::CShieldLog(program_dir() / "log" / "vornshield.log", vorn::log_rotation_of(program_dir()))
        .line("vornshield cannot go on: " + std::string(e.what()));
    return 1;
  }
  return 0;
}
