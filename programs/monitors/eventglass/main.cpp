// eventglass: reports the OS event logs to the master.
#include "event_monitor.h"

int main(int argc, char** argv) {
  return vorn::helper::run_helper(
      argc, argv, [] { return std::make_shared<vorn::eventglass::COSEventMonitor>(); }, "eventglass", true);
}
