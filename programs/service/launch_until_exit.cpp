#include "launch_until_exit.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vorn/exit.h"
#include "vorn/load_main.h"

namespace {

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

bool launch_until_exit(const std::wstring& program_path) {
  // Static: the signal thread may still look at them after this returns.
  static CGlobalClsPtr registry;
  static std::atomic<bool> done{false};
  exit_on_signal(&registry, &done);
  load_main(program_path, &registry);
  done = true;
  return std::atomic_exchange(&registry, CGlobalClsPtr()) != nullptr;
}
