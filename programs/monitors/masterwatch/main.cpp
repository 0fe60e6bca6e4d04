// masterwatch: starts the master's program again when the master disappears.
#include "process_monitor.h"

int main(int argc, char** argv) {
  return vorn::helper::run_helper(
      argc, argv, [] { return std::make_shared<vorn::masterwatch::CProcessMonitor>(); }, "vorn,pm", true);
}
