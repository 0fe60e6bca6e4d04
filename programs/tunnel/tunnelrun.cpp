// tunnelrun: the net data redirector as a console program. It runs until a
// logged-in master sends the exit command, or until SIGINT or SIGTERM asks
// for the same orderly stop (a second signal ends it at once).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "redirector_kernel.h"
#include "vorn/text.h"

namespace {

// Signals are taken by one thread of their own, so that no thread of the
// engine or the plug-ins is ever interrupted by them.
void watch_stop_signals(std::weak_ptr<CNetDataRedirectorKernel> engine, sigset_t set) {
  std::thread([engine, set] {
    bool asked = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (asked) {
        std::fflush(nullptr);
        std::_Exit(0);
      }
      asked = true;
      if (auto e = engine.lock()) e->request_exit();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::wstring> words;
  for (int i = 0; i < argc; ++i) words.push_back(vorn::from_utf8(argv[i]));
  std::vector<const wchar_t*> args;
  for (auto& w : words) args.push_back(w.c_str());

  if (const int status = CNetDataRedirectorKernel::check_command_line(static_cast<std::uint32_t>(args.size()),
                                                                      args.data());
      status >= 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  std::string message;
  int status = 1;
  try {
    auto engine = std::make_shared<CNetDataRedirectorKernel>();
    watch_stop_signals(engine, set);
    status = engine->program_main(static_cast<std::uint32_t>(args.size()), args.data());
  } catch (const std::exception& e) {
    message = std::string("[alert,STDE] info=") + e.what();
  } catch (...) {
    message = "[alert,OTHE]";
  }
  if (!message.empty()) std::cout << message << std::endl;
  // Threads of the links may still run: leave without tearing down under them.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
