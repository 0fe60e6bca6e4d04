#include "launch_until_exit.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "vorn/exit.h"
#include "vorn/load_main.h"
#include "vorn/proc_file.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace {

// An upgrade finished at this start may have replaced this very program: the
// new one runs in its place, with the same arguments, so that no old code
// runs beside the new set.
void run_again_if_replaced(const std::wstring& program_path) {
  const std::string file = vorn::to_utf8(program_path);
  struct stat running {};
  struct stat installed {};
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(file.c_str(), &installed) != 0) return;
  if (running.st_dev == installed.st_dev && running.st_ino == installed.st_ino) return;
  std::vector<std::string> args;
  std::istringstream cmdline(vorn::proc_text("/proc/self/cmdline"));
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  if (args.empty()) return;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::cerr << "[Upgrade] This program was replaced by the upgrade: the new one is started in its place."
            << std::endl;
  std::cout.flush();
  ::execv(file.c_str(), argv.data());
  std::cerr << "[Upgrade] The new program " << file << " could not be started (" << std::strerror(errno)
            << "); the old one goes on." << std::endl;
}

// A signal that arrives during start-up waits until main has handed back the
// registry; done tells that the product has ended already.
void exit_on_signal(CGlobalClsPtr* holder, std::atomic<bool>* done) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, holder, done] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    while (!done->load()) {
      if (auto registry = std::atomic_load(holder)) {
        if (auto exit_obj = registry->get_exit()) exit_obj->request_exit(5);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
}

}  // namespace

void finish_upgrade_then_run_new_self(const std::wstring& program_path) {
  if (!resume_interrupted_upgrade(program_dir_of(program_path)).empty()) run_again_if_replaced(program_path);
}

bool launch_until_exit(const std::wstring& program_path) {
  // Before any thread starts or signal is blocked: both would outlive an exec.
  finish_upgrade_then_run_new_self(program_path);
  // Static: the signal thread may still look at them after this returns.
  static CGlobalClsPtr registry;
  static std::atomic<bool> done{false};
  exit_on_signal(&registry, &done);
  load_main(program_path, &registry);
  done = true;
  return std::atomic_exchange(&registry, CGlobalClsPtr()) != nullptr;
}
