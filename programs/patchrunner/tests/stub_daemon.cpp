// Stands in for the daemon vornshield in tests of the upgrade's driver step:
// notes its start and its end (with its process id) in the file named by
// VORN_STUB_RECORD and runs until SIGTERM or SIGINT (a service stop).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {
void note(const char* what) {
  if (const char* file = std::getenv("VORN_STUB_RECORD"))
    std::ofstream(file, std::ios::app) << what << " " << ::getpid() << "\n";
}
}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  note("started");
  int sig = 0;
  sigwait(&stop, &sig);
  note("stopped");
  return 0;
}
