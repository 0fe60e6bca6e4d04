/*
 * Turns the first SIGINT or SIGTERM into one exit request, looking for the registry every 100 ms
 * until it is there or done is set. Both pointers must outlive the detached thread.
 */
#include "exit_on_signal.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "vorn/exit.h"

void exit_on_signal(CGlobalClsPtr* holder, std::atomic<bool>* done) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started later inherit this mask, which leaves the signals to sigwait.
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
